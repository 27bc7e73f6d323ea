// Writes the noise resources of the effect bundle: pink noise (used to
// measure the gain of every impulse response) and white noise. The content
// is ours and fully deterministic: a fixed-seed generator, double-precision
// arithmetic, and a WAVE file without time-stamped chunks, so every build
// produces the same bytes and gains measured on one build hold on another.
//
//   cathedrix_make_noise pink|white <samples> <output.wav>
//
// One channel of 32-bit float at 48000 Hz, peak-normalised to 0.5.

#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kSampleRate = 48000;
constexpr double kPeak = 0.5;
constexpr std::uint64_t kSeed = 0x43617468656472ULL;

// splitmix64: tiny, fast and identical on every platform (unlike the
// distributions of <random>, whose output the standard leaves open).
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  // Uniform in [-1, 1).
  double next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * (2.0 / 9007199254740992.0) - 1.0;
  }

 private:
  std::uint64_t state_;
};

std::vector<double> whiteNoise(std::size_t count, Random& random) {
  std::vector<double> out(count);
  for (double& v : out) v = random.next();
  return out;
}

// Voss-McCartney: a sum of random rows, row k refreshed every 2^k samples
// (the row of the lowest set bit of the sample index), plus one white row.
// Each octave contributes equal power, which gives the -3 dB/octave slope.
std::vector<double> pinkNoise(std::size_t count, Random& random) {
  constexpr int kRows = 16;
  double rows[kRows];
  double sum = 0.0;
  for (double& r : rows) {
    r = random.next();
    sum += r;
  }
  std::vector<double> out(count);
  for (std::size_t n = 0; n < count; ++n) {
    if (n != 0) {
      int row = 0;
      while (row < kRows - 1 && ((n >> row) & 1u) == 0) ++row;
      sum -= rows[row];
      rows[row] = random.next();
      sum += rows[row];
    }
    out[n] = (sum + random.next()) / (kRows + 1);
  }
  // Remove the small DC offset of this finite stretch.
  double mean = 0.0;
  for (double v : out) mean += v;
  mean /= static_cast<double>(count);
  for (double& v : out) v -= mean;
  return out;
}

bool writeWave(const char* path, const std::vector<double>& signal) {
  double peak = 0.0;
  for (double v : signal) peak = std::fmax(peak, std::fabs(v));
  const double gain = peak > 0.0 ? kPeak / peak : 1.0;
  std::vector<float> samples(signal.size());
  for (std::size_t i = 0; i < signal.size(); ++i) samples[i] = static_cast<float>(signal[i] * gain);

  SF_INFO info;
  std::memset(&info, 0, sizeof info);
  info.samplerate = kSampleRate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path, SFM_WRITE, &info);
  if (file == nullptr) {
    std::fprintf(stderr, "cathedrix_make_noise: cannot create %s: %s\n", path, sf_strerror(nullptr));
    return false;
  }
  // The peak chunk carries a time stamp; leave it out to keep the bytes fixed.
  sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  const sf_count_t written = sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
  const bool ok = written == static_cast<sf_count_t>(samples.size());
  if (!ok) std::fprintf(stderr, "cathedrix_make_noise: short write to %s: %s\n", path, sf_strerror(file));
  if (sf_close(file) != 0) return false;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s pink|white <samples> <output.wav>\n", argv[0]);
    return 2;
  }
  const std::string kind = argv[1];
  char* end = nullptr;
  const unsigned long long count = std::strtoull(argv[2], &end, 10);
  if (end == argv[2] || *end != '\0' || count == 0 || count > 100000000ULL) {
    std::fprintf(stderr, "cathedrix_make_noise: bad sample count '%s'\n", argv[2]);
    return 2;
  }
  Random random(kSeed);
  std::vector<double> signal;
  if (kind == "pink") {
    signal = pinkNoise(count, random);
  } else if (kind == "white") {
    signal = whiteNoise(count, random);
  } else {
    std::fprintf(stderr, "cathedrix_make_noise: unknown noise '%s'\n", argv[1]);
    return 2;
  }
  return writeWave(argv[3], signal) ? 0 : 1;
}
