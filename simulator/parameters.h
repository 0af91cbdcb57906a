#pragma once

#include <string>

namespace simulator {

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
  /// Reads all ten keys. @throws nlohmann::json::exception on any reading error.
  explicit SensorParam(const std::string& file);
};

}  // namespace simulator
