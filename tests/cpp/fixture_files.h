#pragma once

// Fixture files for the tests and the benchmarks (no test framework here): a temporary
// directory to write them into, and the model file of a small race car.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <system_error>

#include "simulator/parameters.h"

namespace velora_test {

/// A fresh temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "velora_test_XXXXXX").string();
    char* made = ::mkdtemp(templ.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  /// Writes `content` to `name` inside the directory and returns the full path.
  std::string write(const std::string& name, const std::string& content) const {
    const std::string file = (path_ / name).string();
    std::ofstream out(file, std::ios::binary);
    out << content;
    return file;
  }
  std::string path(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

/// A small race car; both tyres have positive factors, so positive slip gives positive force.
namespace race_car {
constexpr double Cm1 = 2000, Cm2 = 5, Cr0 = 50, Cr1 = 0.5, Cr2 = 0.8;
constexpr double Br = 11, Cr = 1.3, Dr = 1.1, Bf = 10, Cf = 1.4, Df = 1.2;
constexpr double m = 200, Iz = 100, lf = 0.8, lr = 0.7, car_l = 2.5, car_w = 1.4;

inline std::string modelJson(const std::string& type) {
  nlohmann::json j = {
      {"ModelType", type}, {"Cm1", Cm1},     {"Cm2", Cm2},    {"Cr0", Cr0}, {"Cr1", Cr1},
      {"Cr2", Cr2},        {"Br", Br},       {"Cr", Cr},      {"Dr", Dr},   {"Bf", Bf},
      {"Cf", Cf},          {"Df", Df},       {"m", m},        {"Iz", Iz},   {"lf", lf},
      {"lr", lr},          {"car_l", car_l}, {"car_w", car_w}};
  return j.dump();
}

/// Paths naming only the race car's model file of `type`, written into `dir`.
inline simulator::PathToJson pathsWithModel(const TempDir& dir, const std::string& type) {
  simulator::PathToJson paths;
  paths.model_path = dir.write("model_" + type + ".json", modelJson(type));
  return paths;
}
}  // namespace race_car

}  // namespace velora_test
