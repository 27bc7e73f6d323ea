/*
 * Helpers that the benchmark programs call around their timed loops: each makes its scratch
 * folder, writes its IR there and then opens the effect. Failures come back as an empty string,
 * false or null, which the caller must check. Removing the folder and its files is also left to
 * the caller.
 */
#include "bench/render/BenchSupport.h"

#include <sndfile.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "hosts/client/CathedrixClient.h"

namespace cathedrix_bench {

// Only the difference of two readings is useful; with several threads busy it can exceed the
// wall-clock time.
double processSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

bool writeHallIR(const std::string& path, double rate, double seconds, std::uint64_t seed) {
  const std::size_t frames = static_cast<std::size_t>(std::llround(rate * seconds));
  std::vector<float> interleaved(2 * frames);
  std::uint64_t state = seed;
  for (std::size_t n = 0; n < frames; ++n) {
    // The gain is 1 at n = 0, about 0.032 (-30 dB) halfway and nears 0.001 at the end.
    const double decay = std::pow(10.0, -3.0 * static_cast<double>(n) / static_cast<double>(frames));
    for (int c = 0; c < 2; ++c) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      // The top 53 bits times 2^-53 give [0, 1), so samples stay within ±0.5.
      const double uniform = static_cast<double>(state >> 11) * (1.0 / 9007199254740992.0);
      interleaved[2 * n + c] = static_cast<float>(0.5 * (2.0 * uniform - 1.0) * decay);
    }
  }
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file) return false;
  const sf_count_t written = sf_writef_float(file, interleaved.data(), static_cast<sf_count_t>(frames));
  sf_close(file);
  return written == static_cast<sf_count_t>(frames);
}

std::string makeScratchFolder(const std::string& program) {
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/cathedrix-" + program + "-XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs the string's own writable buffer.
  if (!mkdtemp(&folder[0])) {
    std::perror((program + ": mkdtemp").c_str());
    return "";
  }
  return folder;
}

std::unique_ptr<cathedrix::CathedrixClient> openEffect(const std::string& program) {
  cathedrix::CathedrixClient::OpenOptions where;
  where.bundleFolder = cathedrix::programFolder() + "/../..";  // the build folder's bundle
  auto opened = cathedrix::CathedrixClient::open(where);
  if (!opened.ok()) {
    std::fprintf(stderr, "%s: cannot open the effect: %s\n", program.c_str(), opened.status.text().c_str());
    return nullptr;
  }
  return std::move(opened.value);
}

// Sorts its own copy, so callers keep their rounds in order; {4, 1, 3, 2} gives 2.5.
double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

}  // namespace cathedrix_bench
