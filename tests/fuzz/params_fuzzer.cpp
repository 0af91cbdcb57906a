// Every parameter-file reader on arbitrary bytes: each either reads or throws.
#include <cstdint>
#include <exception>

#include "fuzz_file.h"
#include "simulator/parameters.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = writeInput(data, size);
  // Each reader has its own try block, so a throw from one still lets the next read the same
  // bytes. Only exceptions derived from std::exception count as a normal rejection.
  try {
    simulator::SimulationParam p(path);
  } catch (const std::exception&) {
  }
  try {
    simulator::ModelParam p(path);
  } catch (const std::exception&) {
  }
  try {
    simulator::SensorParam p(path);
  } catch (const std::exception&) {
  }
  try {
    simulator::PathToJson p(path);
  } catch (const std::exception&) {
  }
  return 0;
}
