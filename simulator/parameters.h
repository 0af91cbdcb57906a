#pragma once

#include <exception>
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace simulator {

/// Tag of the record constructors that set the built-in values without announcing them: the
/// readers below start from it and overwrite every field.
struct Blank {};

/// The six configuration file paths, used unchanged.
struct PathToJson {
  std::string simulation_path;
  std::string model_path;
  std::string track_path;
  std::string sensor_path;
  std::string controller_path;
  std::string slam_path;

  PathToJson() = default;
  PathToJson(std::string simulation_path, std::string model_path, std::string track_path,
             std::string sensor_path, std::string controller_path, std::string slam_path);
  /// Reads the six paths from a JSON file.
  /// @throws nlohmann::json::exception when the file is missing, invalid or lacks a key.
  explicit PathToJson(const std::string& file);
};

/// Simulation settings.
struct SimulationParam {
  double Ts = 0.04;    ///< Sample time of one step, s.
  double dS = 0.08;    ///< Spacing of path samples, m.
  double ExtS = 90.0;  ///< Length of the local path, m.
  double g = 0.0;
  double R_in = 0.0;
  double R_out = 0.0;
  double max_dist_proj = 0.0;  ///< Distance that triggers a global projection search, m.
  double E_long = 0.0;
  double E_eps = 0.0;
  double maxAlpha = 0.0;
  double initial_velocity = 0.0;
  double s_trust_region = 0.0;
  double vx_zero = 0.0;

  /// Built-in values; prints "Default initialization of params".
  SimulationParam();
  /// Built-in values, silently.
  explicit SimulationParam(Blank) {}
  /// Reads all thirteen keys. @throws nlohmann::json::exception on any reading error.
  explicit SimulationParam(const std::string& file);
};

/// Vehicle model parameters.
struct ModelParam {
  std::string ModelType;  ///< "bicycle" or "four_wheel".
  double Cm1 = 0.0;       ///< Drive force gain, N.
  double Cm2 = 0.0;       ///< Drive force speed loss, N s/m.
  double Cr0 = 0.0;       ///< Constant rolling resistance, N.
  double Cr1 = 0.0;       ///< Normal load added per (m/s)^2 of vx, N s^2/m^2.
  double Cr2 = 0.0;       ///< Drag coefficient, N s^2/m^2.
  double Br = 0.0;        ///< Rear tyre stiffness factor.
  double Cr = 0.0;        ///< Rear tyre shape factor.
  double Dr = 0.0;        ///< Rear tyre peak factor.
  double Bf = 0.0;        ///< Front tyre stiffness factor.
  double Cf = 0.0;        ///< Front tyre shape factor.
  double Df = 0.0;        ///< Front tyre peak factor.
  double m = 0.0;         ///< Mass, kg.
  double Iz = 0.0;        ///< Yaw moment of inertia, kg m^2.
  double lf = 0.0;        ///< Centre of gravity to front axle, m.
  double lr = 0.0;        ///< Centre of gravity to rear axle, m.
  double car_l = 0.0;     ///< Length, m.
  double car_w = 0.0;     ///< Width, m.

  /// Empty model type; prints "Default initialization of model params".
  ModelParam();
  /// Empty model type, silently.
  explicit ModelParam(Blank) {}
  /// Reads all eighteen keys. @throws nlohmann::json::exception on any reading error.
  explicit ModelParam(const std::string& file);
};

/// Sensor noise settings; every default is 0.
struct SensorParam {
  double noise_x = 0.0;
  double noise_y = 0.0;
  double noise_phi = 0.0;
  double noise_vx = 0.0;
  double noise_vy = 0.0;
  double noise_r = 0.0;
  double cone_range = 0.0;  ///< Range of the cone sensor, m.
  double noise_cone_x = 0.0;
  double noise_cone_y = 0.0;
  double wrong_color_probability = 0.0;

  /// All zero; prints "Default initialization of params".
  SensorParam();
  /// All zero, silently.
  explicit SensorParam(Blank) {}
  /// Reads all ten keys. @throws nlohmann::json::exception on any reading error.
  explicit SensorParam(const std::string& file);
};

/// The ten arrays of a track file: centre, inner and outer lines and the cone map, world
/// frame, m.
struct TrackMap {
  std::vector<double> X, Y, X_i, Y_i, X_o, Y_o, X_Red, Y_Red, X_Blue, Y_Blue;
};

/// Everything a `Simulator` is built from, read once.
struct SimulatorSetup {
  SimulationParam simulation{Blank{}};
  ModelParam model{Blank{}};
  SensorParam sensor{Blank{}};
  TrackMap track;
  /// Where each part came from, for messages: the file path, or a name such as "<model>".
  std::string simulation_source, model_source, track_source, sensor_source;
};

/// The keys of each kind of file ("paths", "simulation", "model", "sensor", "track"), in the
/// order they are read. The one list of them: the readers and the companion use it.
const std::vector<std::pair<std::string, std::vector<std::string>>>& parameterKeys();

/// The keys of one kind of file. @throws std::invalid_argument for an unknown kind.
const std::vector<std::string>& parameterKeys(const std::string& kind);

/// Why a parameter file or document was refused, and where.
enum class Fault {
  kUnopened,  ///< The file cannot be opened.
  kSyntax,    ///< Not JSON, or its top level is not an object.
  kKey,       ///< Unknown key (strict reading only).
  kValue,     ///< The value of `key` is missing, of the wrong type or refused.
  kContent,   ///< Each value reads, but together they are refused (e.g. a short Y array).
};

/// A refused parameter file or document: the kind of file, its source (path), the key and
/// the value involved. `what()` is the message of `cause()` when there is one (the JSON
/// library's error, or the std::invalid_argument the core raised for the content), so callers
/// that report it keep those messages.
class ParameterError : public std::invalid_argument {
 public:
  ParameterError(std::string kind, std::string source, Fault fault, std::string key,
                 std::string value, const std::string& message, std::exception_ptr cause);

  const std::string& kind() const noexcept { return kind_; }
  const std::string& source() const noexcept { return source_; }
  Fault fault() const noexcept { return fault_; }
  /// The key involved; empty when the fault is not in one key.
  const std::string& key() const noexcept { return key_; }
  /// The offending value as short JSON text; empty when there is none.
  const std::string& value() const noexcept { return value_; }
  /// The exception the failure raised before it was given its place; null for faults found by
  /// the strict reading, which have no other form.
  std::exception_ptr cause() const noexcept { return cause_; }
  /// Throws `cause()` when there is one, this error otherwise.
  [[noreturn]] void rethrowCause() const;

 private:
  std::string kind_;
  std::string source_;
  Fault fault_;
  std::string key_;
  std::string value_;
  std::exception_ptr cause_;
};

/// How a document is read. Files keep their long-standing rules: unknown keys are ignored and
/// every value is taken as the JSON library converts it. Strict reading (documents built in
/// memory) also refuses unknown keys, non-finite numbers and booleans given as numbers.
enum class Reading { kFile, kStrict };

/// One reader per kind of file. Each fills its record from the top-level object `doc`, key by
/// key in the order of `parameterKeys(kind)`, without changing it. `source` names the document
/// in errors.
/// @throws ParameterError naming the key (and the value) at fault.
PathToJson readPaths(const nlohmann::json& doc, const std::string& source, Reading reading);
SimulationParam readSimulation(const nlohmann::json& doc, const std::string& source,
                               Reading reading);
ModelParam readModel(const nlohmann::json& doc, const std::string& source, Reading reading);
SensorParam readSensor(const nlohmann::json& doc, const std::string& source, Reading reading);
TrackMap readTrack(const nlohmann::json& doc, const std::string& source, Reading reading);
/// Refuses a Y array shorter than its X array (the Y key at fault, fault kContent).
void requireCovered(const TrackMap& track, const std::string& source);

/// Parses the one JSON value at the start of `file` (the rest is not read).
/// @throws ParameterError (fault kUnopened or kSyntax) of the given kind.
nlohmann::json readJsonFile(const std::string& kind, const std::string& file);

/// Reads the simulation, sensor, model and track files that `paths` names, each once, in this
/// order. @throws ParameterError for the first fault.
SimulatorSetup readSetup(const PathToJson& paths);

}  // namespace simulator
