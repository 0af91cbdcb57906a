#include "simulator/parameters.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <utility>

#include "simulator/diagnostics.h"

namespace simulator {

namespace {

// One value is parsed and the rest of the file is left unread; a missing file is an empty
// stream, which the library reports as a parse error.
nlohmann::json readJson(const std::string& file) {
  std::ifstream stream(file, std::ios::binary);
  nlohmann::json j;
  stream >> j;
  return j;
}

// Mutable indexing on purpose: a missing key reads as null and fails the conversion with the
// library's type error, and a null document behaves as an empty object.
void read(nlohmann::json& j, const char* key, double& field) { field = j[key].get<double>(); }
void read(nlohmann::json& j, const char* key, std::string& field) {
  field = j[key].get<std::string>();
}

}  // namespace

PathToJson::PathToJson(std::string simulation_path_, std::string model_path_,
                       std::string track_path_, std::string sensor_path_,
                       std::string controller_path_, std::string slam_path_)
    : simulation_path(std::move(simulation_path_)),
      model_path(std::move(model_path_)),
      track_path(std::move(track_path_)),
      sensor_path(std::move(sensor_path_)),
      controller_path(std::move(controller_path_)),
      slam_path(std::move(slam_path_)) {}

PathToJson::PathToJson(const std::string& file) {
  nlohmann::json j = readJson(file);
  read(j, "simulation_path", simulation_path);
  read(j, "model_path", model_path);
  read(j, "track_path", track_path);
  read(j, "sensor_path", sensor_path);
  read(j, "controller_path", controller_path);
  read(j, "slam_path", slam_path);
}

SimulationParam::SimulationParam() { printDiagnostic("Default initialization of params"); }

SimulationParam::SimulationParam(const std::string& file) {
  nlohmann::json j = readJson(file);
  read(j, "Ts", Ts);
  read(j, "dS", dS);
  read(j, "ExtS", ExtS);
  read(j, "g", g);
  read(j, "R_in", R_in);
  read(j, "R_out", R_out);
  read(j, "max_dist_proj", max_dist_proj);
  read(j, "E_long", E_long);
  read(j, "E_eps", E_eps);
  read(j, "maxAlpha", maxAlpha);
  read(j, "initial_velocity", initial_velocity);
  read(j, "s_trust_region", s_trust_region);
  read(j, "vx_zero", vx_zero);
}

ModelParam::ModelParam() { printDiagnostic("Default initialization of model params"); }

ModelParam::ModelParam(const std::string& file) {
  nlohmann::json j = readJson(file);
  read(j, "ModelType", ModelType);
  read(j, "Cm1", Cm1);
  read(j, "Cm2", Cm2);
  read(j, "Cr0", Cr0);
  read(j, "Cr1", Cr1);
  read(j, "Cr2", Cr2);
  read(j, "Br", Br);
  read(j, "Cr", Cr);
  read(j, "Dr", Dr);
  read(j, "Bf", Bf);
  read(j, "Cf", Cf);
  read(j, "Df", Df);
  read(j, "m", m);
  read(j, "Iz", Iz);
  read(j, "lf", lf);
  read(j, "lr", lr);
  read(j, "car_l", car_l);
  read(j, "car_w", car_w);
}

SensorParam::SensorParam() { printDiagnostic("Default initialization of params"); }

SensorParam::SensorParam(const std::string& file) {
  nlohmann::json j = readJson(file);
  read(j, "noise_x", noise_x);
  read(j, "noise_y", noise_y);
  read(j, "noise_phi", noise_phi);
  read(j, "noise_vx", noise_vx);
  read(j, "noise_vy", noise_vy);
  read(j, "noise_r", noise_r);
  read(j, "cone_range", cone_range);
  read(j, "noise_cone_x", noise_cone_x);
  read(j, "noise_cone_y", noise_cone_y);
  read(j, "wrong_color_probability", wrong_color_probability);
}

}  // namespace simulator
