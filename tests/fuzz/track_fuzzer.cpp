// The track reader on arbitrary bytes, and the cone map and observation of what it accepts.
#include <cstdint>
#include <exception>

#include "fuzz_file.h"
#include "simulator/track.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = writeInput(data, size);
  try {
    simulator::Track track(path);
    (void)track.getTrack();
    (void)track.getAllCones();
    simulator::NoiseEngine engine(1);
    simulator::State state;
    (void)track.getCones(state, 15.0, 0.1, engine);
  } catch (const std::exception&) {
  }
  return 0;
}
