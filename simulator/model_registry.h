#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "simulator/model_base.h"
#include "simulator/parameters.h"

namespace simulator {

/// One component of a policy's action in [-1, 1]: the `Input` field it drives and its scale,
/// `factor` times the quantity `scale_by` names: "" (1), "max_steer" (the environment's
/// steering limit, rad) or a key of the model file (e.g. "Cm1").
struct ActionField {
  std::string input;
  std::string scale_by;
  double factor = 1.0;
};

/// A vehicle model as the rest of the system knows it.
struct ModelInfo {
  std::string name;                 ///< The model file's ModelType.
  std::vector<std::string> inputs;  ///< The `Input` fields the model reads, in `Input` order.
  std::vector<ActionField> action;  ///< A policy's action, component by component.
  bool announce = false;            ///< Prints "model type: <name>" when built.
  std::function<std::shared_ptr<ModelBase>(double Ts, const ModelParam& param)> make;
};

/// Every model, the built-in ones first, then those registered, in registration order.
std::vector<ModelInfo> models();

/// The model called `name`, if there is one.
std::optional<ModelInfo> findModel(const std::string& name);

/// Adds a model (a test's, or an extension's) after the built-in ones.
/// @throws std::invalid_argument for an empty or taken name, or no factory.
void registerModel(ModelInfo info);

/// Registers a model when the program or library holding this object is loaded, so that a model
/// kept outside the core (the tests' models) needs one line at namespace scope of its source:
/// `const ModelRegistration kRegistered{{"name", ...}};`. A name registered already is left as it
/// is: the same model reached twice in one process (two extensions sharing one registry) is one
/// model, and a load must not end the process.
/// @throws std::invalid_argument for an empty name or no factory.
struct ModelRegistration {
  explicit ModelRegistration(ModelInfo info);
};

/// Refuses a ModelType that names no model (the key "ModelType" at fault).
/// @throws ParameterError, a std::invalid_argument.
void requireKnownModel(const ModelParam& model, const std::string& source);

}  // namespace simulator
