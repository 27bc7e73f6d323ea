// What the benchmarks in this folder share: the test IR they write (a
// hall-like decaying noise), a scratch folder, the effect opened from the
// build folder, the process's CPU clock and the median of their rounds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cathedrix {
class CathedrixClient;
}

namespace cathedrix_bench {

// CPU time of the whole process (all its threads), in seconds.
double processSeconds();

// Writes a stereo 32-bit float WAV of noise decaying by 60 dB over its
// length (fixed seed); false if it cannot be written.
bool writeHallIR(const std::string& path, double rate, double seconds, std::uint64_t seed = 0x5EED1234ABCDull);

// A new folder under $TMPDIR (or /tmp) named after the program; "" (and a
// message on stderr) if it cannot be made.
std::string makeScratchFolder(const std::string& program);

// The effect from the bundle of the build folder the benchmark runs from;
// null (and a message on stderr) if it cannot be opened.
std::unique_ptr<cathedrix::CathedrixClient> openEffect(const std::string& program);

double median(std::vector<double> values);

}  // namespace cathedrix_bench
