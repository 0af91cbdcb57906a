#include "simulator/model_registry.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "simulator/bicycle_model.h"
#include "simulator/four_wheel_model.h"

namespace simulator {

namespace {

template <typename Model>
std::shared_ptr<ModelBase> make(double Ts, const ModelParam& param) {
  return std::make_shared<Model>(Ts, param);
}

// The built-in models: one line each.
std::vector<ModelInfo> builtIn() {
  return {
      {"bicycle",
       {"D", "Delta"},
       {{"D", "", 1.0}, {"Delta", "max_steer", 1.0}},
       false,
       make<BicycleModel>},
      // A quarter of the single-track drive Cm1 per wheel.
      {"four_wheel",
       {"Delta", "l_f", "r_f", "l_r", "r_r"},
       {{"Delta", "max_steer", 1.0},
        {"l_f", "Cm1", 0.25},
        {"r_f", "Cm1", 0.25},
        {"l_r", "Cm1", 0.25},
        {"r_r", "Cm1", 0.25}},
       true,
       make<FourWheelModel>},
  };
}

// Registration happens rarely and lookups once per simulator built, so one lock suffices.
std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}

std::vector<ModelInfo>& registry() {
  static std::vector<ModelInfo> r = builtIn();
  return r;
}

}  // namespace

std::vector<ModelInfo> models() {
  const std::lock_guard<std::mutex> lock(registryMutex());
  return registry();
}

std::optional<ModelInfo> findModel(const std::string& name) {
  const std::lock_guard<std::mutex> lock(registryMutex());
  for (const ModelInfo& info : registry()) {
    if (info.name == name) return info;
  }
  return std::nullopt;
}

namespace {

// Adds `info` unless its name is taken; false if it is.
bool addModel(ModelInfo info) {
  if (info.name.empty()) throw std::invalid_argument("a model needs a name");
  if (!info.make) throw std::invalid_argument("model \"" + info.name + "\" has no factory");
  const std::lock_guard<std::mutex> lock(registryMutex());
  for (const ModelInfo& known : registry()) {
    if (known.name == info.name) return false;
  }
  registry().push_back(std::move(info));
  return true;
}

}  // namespace

void registerModel(ModelInfo info) {
  const std::string name = info.name;
  if (!addModel(std::move(info))) {
    throw std::invalid_argument("a model called \"" + name + "\" is registered already");
  }
}

ModelRegistration::ModelRegistration(ModelInfo info) { addModel(std::move(info)); }

void requireKnownModel(const ModelParam& p, const std::string& source) {
  const std::vector<ModelInfo> known = models();
  std::string expected;
  for (std::size_t k = 0; k < known.size(); ++k) {
    if (known[k].name == p.ModelType) return;
    if (k > 0) expected += k + 1 == known.size() ? " or " : ", ";
    expected += "\"" + known[k].name + "\"";
  }
  // An integrator without a model could only fail later, far from the faulty file.
  const std::invalid_argument refused("unknown ModelType \"" + p.ModelType + "\" in model file \"" +
                                      source + "\": expected " + expected);
  throw ParameterError(
      "model", source, Fault::kValue, "ModelType",
      nlohmann::json(p.ModelType).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
      refused.what(), std::make_exception_ptr(refused));
}

}  // namespace simulator
