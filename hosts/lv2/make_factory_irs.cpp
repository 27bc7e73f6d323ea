// Writes the factory impulse responses of cathedrix.lv2 into a folder:
// a small room, a concert hall, a plate and a spring, stereo, 32-bit float
// WAVE at 48 kHz. Fixed seeds and plain arithmetic, no PEAK chunk (it holds
// the time of writing): every build writes the same bytes.
//
//   cathedrix-lv2-factory-irs FOLDER
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "hosts/lv2/FactoryContent.h"

namespace {

using Channels = std::vector<std::vector<float>>;
constexpr double kPi = 3.14159265358979323846;
constexpr double kRate = cathedrix_lv2::kFactoryRate;

// splitmix64: the same numbers on every machine and library.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  double uniform() {  // [-1, 1)
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) / 4503599627370496.0 - 1.0;
  }

 private:
  std::uint64_t state_;
};

// Noise under an exponential decay reaching -60 dB at rt60 seconds, through
// a one-pole low-pass whose cut-off falls from `brightHz` to `darkHz` over
// the decay (air and walls absorb highs first).
std::vector<float> decayingNoise(std::uint64_t seed, double seconds, double rt60, double brightHz, double darkHz,
                                 double onset) {
  Random random(seed);
  const std::size_t n = static_cast<std::size_t>(seconds * kRate);
  std::vector<float> out(n);
  double state = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double progress = t / seconds;
    const double cutoff = brightHz * std::pow(darkHz / brightHz, progress);
    const double a = std::exp(-2.0 * kPi * cutoff / kRate);
    state = (1.0 - a) * random.uniform() + a * state;
    const double envelope = std::pow(10.0, -3.0 * t / rt60) * (onset > 0 ? 1.0 - std::exp(-t / onset) : 1.0);
    out[i] = static_cast<float>(state * envelope);
  }
  return out;
}

// Sparse early reflections: impulses of falling height at fixed-seed times.
void addReflections(std::vector<float>& out, std::uint64_t seed, int count, double firstMs, double spanMs,
                    double height) {
  Random random(seed);
  for (int k = 0; k < count; ++k) {
    const double at = firstMs + spanMs * (0.5 + 0.5 * random.uniform()) * (k + 1) / count;
    const std::size_t i = static_cast<std::size_t>(at * 1e-3 * kRate);
    if (i < out.size()) out[i] += static_cast<float>(height * (1.0 - 0.7 * k / count) * (random.uniform() > 0 ? 1 : -1));
  }
}

Channels room() {
  Channels ir;
  for (int c = 0; c < 2; ++c) {
    std::vector<float> x = decayingNoise(101 + c, 0.7, 0.45, 9000, 2500, 0.002);
    addReflections(x, 111 + c, 12, 2.0, 25.0, 0.6);
    x[0] += 1.0f;
    ir.push_back(x);
  }
  return ir;
}

Channels hall() {
  Channels ir;
  for (int c = 0; c < 2; ++c) {
    std::vector<float> x = decayingNoise(201 + c, 3.2, 2.4, 6000, 900, 0.06);
    addReflections(x, 211 + c, 20, 12.0, 90.0, 0.35);
    x[0] += 0.8f;
    ir.push_back(x);
  }
  return ir;
}

Channels plate() {
  // Dense at once and bright all through, no early reflections.
  Channels ir;
  for (int c = 0; c < 2; ++c) ir.push_back(decayingNoise(301 + c, 2.2, 1.8, 14000, 8000, 0.0005));
  return ir;
}

Channels spring() {
  // A dispersive chirp (highs arrive first), repeating at the spring's
  // round-trip time with a decay, on a little diffuse noise.
  Channels ir;
  for (int c = 0; c < 2; ++c) {
    std::vector<float> x = decayingNoise(401 + c, 1.8, 1.5, 5000, 2000, 0.01);
    for (float& s : x) s *= 0.25f;
    const double roundTrip = 0.031 + 0.003 * c;
    const double chirp = 0.012;
    for (int echo = 0; echo < 60; ++echo) {
      const double start = 0.004 + echo * roundTrip;
      const double gain = 0.9 * std::pow(10.0, -3.0 * start / 1.5);
      for (std::size_t i = 0; i < static_cast<std::size_t>(chirp * kRate); ++i) {
        const std::size_t at = static_cast<std::size_t>(start * kRate) + i;
        if (at >= x.size()) break;
        const double t = static_cast<double>(i) / kRate;
        // Frequency sweeping down from 4 kHz to 300 Hz across the chirp.
        const double phase = 2.0 * kPi * (4000.0 * t - (3700.0 / (2.0 * chirp)) * t * t);
        const double window = std::sin(kPi * t / chirp);
        x[at] += static_cast<float>(gain * window * std::sin(phase));
      }
    }
    ir.push_back(x);
  }
  return ir;
}

bool write(const std::string& path, const Channels& ir) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(kRate);
  info.channels = static_cast<int>(ir.size());
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file) {
    std::fprintf(stderr, "cathedrix-lv2-factory-irs: cannot write %s: %s\n", path.c_str(), sf_strerror(nullptr));
    return false;
  }
  sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  // Peak at 0.9, so no file clips.
  double peak = 0;
  for (const auto& channel : ir)
    for (float s : channel) peak = std::fmax(peak, std::fabs(s));
  const double scale = peak > 0 ? 0.9 / peak : 1.0;
  const std::size_t frames = ir[0].size();
  std::vector<float> interleaved(frames * ir.size());
  for (std::size_t i = 0; i < frames; ++i)
    for (std::size_t c = 0; c < ir.size(); ++c) interleaved[i * ir.size() + c] = static_cast<float>(ir[c][i] * scale);
  const bool ok = sf_writef_float(file, interleaved.data(), static_cast<sf_count_t>(frames)) ==
                  static_cast<sf_count_t>(frames);
  sf_close(file);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const Channels irs[] = {room(), hall(), plate(), spring()};
  static_assert(sizeof(cathedrix_lv2::kFactoryIRs) / sizeof(cathedrix_lv2::kFactoryIRs[0]) == 4,
                "one generator per factory IR");
  for (int i = 0; i < 4; ++i)
    if (!write(folder + "/" + cathedrix_lv2::kFactoryIRs[i].id + ".wav", irs[i])) return 1;
  return 0;
}
