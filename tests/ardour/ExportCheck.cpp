// Checks what a host exported when a free-running impulse generator fed the
// plug-in: the generator's phase is unknown, so each export is folded into
// one period of the impulse train and compared with the IR by circular
// cross-correlation (normalised: 1 is the IR itself, at any gain and shift).
//   ardour_export_check ir PATH FRAMES
//     writes a stereo 48 kHz IR of decaying noise, different per channel
//   ardour_export_check check PERIOD IR EXPORT [EXPORT...]
//     each export's channel c must correlate with IR channel c (and clearly
//     less with the other channel), both channels at the same shift; every
//     further export must be the first one again (same shape and level, any
//     shift). Prints the figures; exits 0 when everything holds.
#include <fftw3.h>
#include <sndfile.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Channels = std::vector<std::vector<double>>;

constexpr double kMatches = 0.95;      // correlation of an export channel with its IR channel
constexpr double kOtherChannel = 0.5;  // ... with the other IR channel (independent noise)
constexpr double kSameExport = 0.999;  // correlation of a second export with the first
constexpr double kSameLevel = 0.01;    // relative level difference between exports

bool readChannels(const std::string& path, Channels* channels) {
  SF_INFO info = {};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), sf_strerror(nullptr));
    return false;
  }
  std::vector<double> interleaved(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
  const sf_count_t read = sf_readf_double(file, interleaved.data(), info.frames);
  sf_close(file);
  channels->assign(static_cast<std::size_t>(info.channels), std::vector<double>(static_cast<std::size_t>(read)));
  for (sf_count_t i = 0; i < read; ++i)
    for (int c = 0; c < info.channels; ++c)
      (*channels)[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)] =
          interleaved[static_cast<std::size_t>(i * info.channels + c)];
  return true;
}

// The signal wrapped onto one period: x[n] summed over n mod period. The
// first period is left out when there are more (a host may start the export
// with the plug-in's state cleared, so its tail from before is missing).
std::vector<double> fold(const std::vector<double>& x, std::size_t period, bool skipFirst) {
  std::vector<double> folded(period, 0.0);
  const std::size_t start = skipFirst && x.size() >= 2 * period ? period : 0;
  for (std::size_t n = start; n < x.size(); ++n) folded[n % period] += x[n];
  return folded;
}

double norm(const std::vector<double>& x) {
  double sum = 0;
  for (double v : x) sum += v * v;
  return std::sqrt(sum);
}

struct Peak {
  double correlation = 0;  // normalised: 1 when b is a shifted, scaled copy of a
  std::size_t shift = 0;   // a[n] ~ b[n - shift]
};

// Circular cross-correlation of two signals of one length, through the FFT.
Peak circularPeak(const std::vector<double>& a, const std::vector<double>& b) {
  const std::size_t n = a.size();
  const std::size_t bins = n / 2 + 1;
  std::vector<double> time(n);
  std::vector<std::complex<double>> spectrumA(bins), spectrumB(bins);
  fftw_plan forward = fftw_plan_dft_r2c_1d(static_cast<int>(n), time.data(),
                                           reinterpret_cast<fftw_complex*>(spectrumA.data()), FFTW_ESTIMATE);
  time = a;
  fftw_execute_dft_r2c(forward, time.data(), reinterpret_cast<fftw_complex*>(spectrumA.data()));
  time = b;
  fftw_execute_dft_r2c(forward, time.data(), reinterpret_cast<fftw_complex*>(spectrumB.data()));
  fftw_destroy_plan(forward);
  for (std::size_t k = 0; k < bins; ++k) spectrumA[k] *= std::conj(spectrumB[k]);
  fftw_plan backward = fftw_plan_dft_c2r_1d(static_cast<int>(n), reinterpret_cast<fftw_complex*>(spectrumA.data()),
                                            time.data(), FFTW_ESTIMATE);
  fftw_execute(backward);
  fftw_destroy_plan(backward);
  Peak peak;
  peak.correlation = -1.0;
  const double scale = static_cast<double>(n) * norm(a) * norm(b);
  if (!(scale > 0)) return Peak{};
  for (std::size_t lag = 0; lag < n; ++lag) {
    const double r = time[lag] / scale;
    if (r > peak.correlation) peak = Peak{r, lag};
  }
  return peak;
}

// Decaying noise, a different sequence per channel (a fixed seed: the same
// file every run).
int writeIR(const char* path, std::size_t frames) {
  SF_INFO info = {};
  info.samplerate = 48000;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path, SFM_WRITE, &info);
  if (!file) {
    std::fprintf(stderr, "%s: %s\n", path, sf_strerror(nullptr));
    return 2;
  }
  std::uint32_t state = 0x2545F491u;
  auto noise = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<float>(state) / 2147483648.0f - 1.0f;
  };
  std::vector<float> interleaved(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const float envelope = std::exp(-6.0f * static_cast<float>(i) / static_cast<float>(frames));
    interleaved[2 * i] = 0.5f * envelope * noise();
    interleaved[2 * i + 1] = 0.5f * envelope * noise();
  }
  const bool written = sf_writef_float(file, interleaved.data(), static_cast<sf_count_t>(frames)) ==
                       static_cast<sf_count_t>(frames);
  sf_close(file);
  return written ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "ir" && argc == 4) return writeIR(argv[2], std::strtoul(argv[3], nullptr, 10));
  if (mode != "check" || argc < 5) {
    std::fprintf(stderr, "usage: %s ir PATH FRAMES | check PERIOD IR EXPORT [EXPORT...]\n", argv[0]);
    return 2;
  }
  ++argv;
  --argc;
  const std::size_t period = std::strtoul(argv[1], nullptr, 10);
  Channels ir;
  if (period == 0 || !readChannels(argv[2], &ir)) return 2;
  if (ir.size() != 2 || ir[0].size() > period) {
    std::fprintf(stderr, "%s: the IR must be stereo and shorter than the period\n", argv[2]);
    return 2;
  }
  const Channels irFolded = {fold(ir[0], period, false), fold(ir[1], period, false)};

  bool ok = true;
  Channels first;
  for (int e = 3; e < argc; ++e) {
    Channels exported;
    if (!readChannels(argv[e], &exported)) return 2;
    if (exported.size() != 2 || exported[0].size() < 2 * period) {
      std::printf("%s: %zu channels of %zu frames, expected stereo of two periods at least\n", argv[e],
                  exported.size(), exported.empty() ? std::size_t{0} : exported[0].size());
      ok = false;
      continue;
    }
    const Channels folded = {fold(exported[0], period, true), fold(exported[1], period, true)};
    Peak own[2];
    for (std::size_t c = 0; c < 2; ++c) {
      own[c] = circularPeak(folded[c], irFolded[c]);
      const Peak other = circularPeak(folded[c], irFolded[1 - c]);
      std::printf("%s channel %zu: correlation with IR channel %zu %.4f at shift %zu, with the other %.4f\n", argv[e],
                  c, c, own[c].correlation, own[c].shift, other.correlation);
      if (own[c].correlation < kMatches || other.correlation > kOtherChannel) ok = false;
    }
    if (own[0].shift != own[1].shift) {
      std::printf("%s: the channels are shifted differently\n", argv[e]);
      ok = false;
    }
    if (first.empty()) {
      first = folded;
      continue;
    }
    for (std::size_t c = 0; c < 2; ++c) {
      const Peak same = circularPeak(folded[c], first[c]);
      const double level = norm(folded[c]) / norm(first[c]);
      std::printf("%s channel %zu against %s: correlation %.6f, level ratio %.4f\n", argv[e], c, argv[3],
                  same.correlation, level);
      if (same.correlation < kSameExport || std::fabs(level - 1.0) > kSameLevel) ok = false;
    }
  }
  std::printf(ok ? "the exports hold the IR\n" : "FAIL\n");
  return ok ? 0 : 1;
}
