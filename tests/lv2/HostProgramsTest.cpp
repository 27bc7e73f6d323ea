// The plug-in in real hosts that set control values only, run as users run
// them: ffmpeg's lv2 filter (its output through a pipe on standard output,
// so a line printed there would corrupt the audio), ecasound and PipeWire
// render a factory IR chosen by the Impulse port, and Audacity applies a
// factory preset from the effect's Presets menu. The output is the reference
// convolution of that IR, level-matched (with the preset's dry signal beside
// it, for Audacity), with the residual at least 90 dB below the peak. A new
// instance with no choice plays the hall.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "effect/ResponseShape.h"
#include "hosts/lv2/FactoryContent.h"
#include "hosts/lv2/PluginURIs.h"
#include "tests/lv2/OfflineHost.h"
#include "tests/lv2/PluginSignals.h"

namespace lv2test {
namespace {

const double kResidual = std::pow(10.0, -90.0 / 20.0);

enum class Program { Ffmpeg, Ecasound, PipeWire, Audacity };

struct HostCase {
  const char* name;
  Program program;
  unsigned channels;
  double rate;
  int impulse;  // -1: none given (a new instance's own)
  int block;    // ecasound's -b
  const char* preset = nullptr;  // Audacity's: the factory preset's label
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

bool installed(const char* program) {
  return std::system((std::string("command -v ") + program + " > /dev/null 2>&1").c_str()) == 0;
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string lv2Folder() {
  std::string folder = bundlePath();
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  return folder.substr(0, folder.rfind('/'));
}

// Raw interleaved 32-bit floats back into channels.
Signal deinterleave(const std::string& bytes, unsigned channels) {
  const std::size_t frames = bytes.size() / (sizeof(float) * channels);
  Signal out(channels, std::vector<float>(frames));
  const auto* samples = reinterpret_cast<const float*>(bytes.data());
  for (std::size_t j = 0; j < frames; ++j)
    for (unsigned c = 0; c < channels; ++c) out[c][j] = samples[j * channels + c];
  return out;
}

Signal readWave(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) return {};
  std::vector<float> interleaved(static_cast<std::size_t>(info.frames) * info.channels);
  sf_readf_float(file, interleaved.data(), info.frames);
  sf_close(file);
  std::string bytes(reinterpret_cast<const char*>(interleaved.data()), interleaved.size() * sizeof(float));
  return deinterleave(bytes, static_cast<unsigned>(info.channels));
}

// A preset's output is its dry signal and its wet one in proportions of the
// effect's mix: both are fitted (least squares over every channel), and the
// residual is what neither explains.
Match compareMixed(const Signal& actual, const Signal& dry, const std::vector<std::vector<double>>& wet) {
  double dd = 0, dw = 0, ww = 0, ad = 0, aw = 0;
  for (std::size_t c = 0; c < actual.size(); ++c)
    for (std::size_t j = 0; j < actual[c].size() && j < wet[c].size(); ++j) {
      const double d = j < dry[c].size() ? dry[c][j] : 0.0, w = wet[c][j], a = actual[c][j];
      dd += d * d, dw += d * w, ww += w * w, ad += a * d, aw += a * w;
    }
  Match m;
  const double det = dd * ww - dw * dw;
  if (det <= 0) return m;
  const double dryScale = (ad * ww - aw * dw) / det;
  m.scale = (aw * dd - ad * dw) / det;
  for (std::size_t c = 0; c < actual.size(); ++c)
    for (std::size_t j = 0; j < actual[c].size(); ++j) {
      const double d = j < dry[c].size() ? dry[c][j] : 0.0, w = j < wet[c].size() ? wet[c][j] : 0.0;
      m.peak = std::max(m.peak, std::fabs(double(actual[c][j])));
      m.error = std::max(m.error, std::fabs(actual[c][j] - dryScale * d - m.scale * w));
    }
  return m;
}

// The wet signal as a factory preset's wet path shapes it (pre-delay in
// whole samples, Butterworth low and high cuts from the cookbook, then the
// width), in double precision.
void shapeAsPreset(std::vector<std::vector<double>>& wet, const cathedrix_lv2::FactoryIR& preset, double rate) {
  const double pi = 3.14159265358979323846, q = 1 / std::sqrt(2.0);
  auto run = [](std::vector<double>& x, const double b[3], const double a[3]) {
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (double& v : x) {
      const double y = (b[0] * v + b[1] * x1 + b[2] * x2 - a[1] * y1 - a[2] * y2) / a[0];
      x2 = x1, x1 = v, y2 = y1, y1 = y;
      v = y;
    }
  };
  const std::size_t taps = static_cast<std::size_t>(std::lround(preset.preDelayMs * rate / 1000));
  for (auto& channel : wet) {
    channel.insert(channel.begin(), taps, 0.0);
    channel.resize(channel.size() - taps);
    for (int cut = 0; cut < 2; ++cut) {
      const double hz = cut == 0 ? preset.lowCutHz : preset.highCutHz;
      if (cut == 0 ? hz <= 20.0 : (hz >= 20000.0 || hz >= 0.45 * rate)) continue;
      const double w0 = 2 * pi * hz / rate, cw = std::cos(w0), alpha = std::sin(w0) / (2 * q);
      const double a[3] = {1 + alpha, -2 * cw, 1 - alpha};
      const double low[3] = {(1 + cw) / 2, -(1 + cw), (1 + cw) / 2}, high[3] = {(1 - cw) / 2, 1 - cw, (1 - cw) / 2};
      run(channel, cut == 0 ? low : high, a);
    }
  }
  const double w = preset.widthPercent / 100.0;
  if (wet.size() == 2)
    for (std::size_t j = 0; j < wet[0].size(); ++j) {
      const double mid = (wet[0][j] + wet[1][j]) / 2, side = (wet[0][j] - wet[1][j]) / 2;
      wet[0][j] = mid + w * side;
      wet[1][j] = mid - w * side;
    }
}

// The first frame of a recording that is not silent.
std::size_t firstSound(const Signal& recording) {
  std::size_t first = recording[0].size();
  for (const auto& channel : recording)
    for (std::size_t j = 0; j < channel.size() && j < first; ++j)
      if (channel[j] != 0.0f) first = j;
  return first;
}

class HostPrograms : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostPrograms, RenderTheFactoryIRExactly) {
  const HostCase& c = GetParam();
  if (CATHEDRIX_TEST_SANITIZED) GTEST_SKIP() << "a plug-in built with sanitizers cannot load into a system program";
  const char* program = c.program == Program::Ffmpeg     ? "ffmpeg"
                        : c.program == Program::Ecasound ? "ecasound"
                        : c.program == Program::Audacity ? "audacity"
                                                         : "pw-play";
  ASSERT_TRUE(installed(program)) << program << " is missing: scripts/setup.sh installs it";

  const int choice = c.impulse < 0 ? cathedrix_lv2::kDefaultImpulse : c.impulse;
  Signal ir = readAtRate(bundlePath() + "/impulses/" + cathedrix_lv2::kFactoryIRs[choice - 1].id + ".wav", c.rate);
  // A factory preset also sets the response's shape that suits its IR: the
  // reference IR is shaped the same way (the shaping itself has its oracle
  // in the effect's tests; here it is whether the host applied the preset).
  if (c.preset)
    for (const cathedrix_lv2::FactoryIR& factory : cathedrix_lv2::kFactoryIRs)
      if (std::string(factory.label) == c.preset) {
        ResponseShape shape;
        shape.startMs = factory.startMs, shape.lengthPercent = factory.lengthPercent;
        shape.stretchPercent = factory.stretchPercent, shape.decayPercent = factory.decayPercent;
        ir = response_shape::shape(ir, c.rate, shape);
      }
  // The input and the whole tail: these hosts stop with their input.
  Signal input = makeNoise(c.channels, static_cast<std::size_t>(0.1 * c.rate), 11);
  for (auto& channel : input) channel.resize(channel.size() + ir[0].size() + 64, 0.0f);
  TempDir dir;
  const std::string in = dir.file("in.wav"), out = dir.file("out.wav"), raw = dir.file("out.raw"),
                    err = dir.file("stderr.txt");
  writeSoundFile(in, c.rate, input);

  const std::string uri = c.channels == 2 ? CATHEDRIX_LV2_STEREO_URI : CATHEDRIX_LV2_MONO_URI;
  std::ostringstream command;
  command << "LV2_PATH='" << lv2Folder() << "' ";
  Signal output;
  if (c.program == Program::Ffmpeg) {
    // The URI's colon escaped for the filter's option parser.
    std::string escaped = uri;
    escaped.replace(escaped.find(':'), 1, "\\:");
    command << "ffmpeg -nostdin -hide_banner -loglevel error -i '" << in << "' -af \"lv2=p='" << escaped << "':c=";
    if (c.impulse >= 0) command << "impulse=" << c.impulse << "|";
    command << "mix=100\" -f f32le -c:a pcm_f32le - > '" << raw << "' 2> '" << err << "'";
  } else if (c.program == Program::PipeWire) {
    command << "bash '" CATHEDRIX_SOURCE_DIR "/tests/lv2/pipewire_run.sh' '" << lv2Folder() << "' '"
            << CATHEDRIX_SOURCE_DIR "/docs/pipewire/cathedrix-reverb.conf' '" << in << "' '" << out << "' " << choice
            << " 100 > '" << raw << "' 2> '" << err << "'";
  } else if (c.program == Program::Audacity) {
    command << "bash '" CATHEDRIX_SOURCE_DIR "/tests/editor/with_xvfb.sh' bash '" CATHEDRIX_SOURCE_DIR
               "/tests/lv2/audacity_run.sh' '"
            << lv2Folder() << "' " << (c.channels == 2 ? "Cathedrix" : "CathedrixMono") << " '" << c.preset << "' '"
            << in << "' '" << out << "' " << c.channels << " > '" << raw << "' 2> '" << err << "'";
  } else {
    // ecasound's -elv2 takes every control port's value in port order:
    // mix, gain, then the outputs' (peak, latency), then the Impulse, then
    // the wet path's (neutral: pre-delay, width on stereo, low cut, high
    // cut, peak frequency, gain and Q), then the response's shape (neutral:
    // start, length, stretch, decay, reverse); it sets the ports it is not
    // given to 0.
    command << "ecasound -q -z:nodb -b:" << c.block << " -f:f32_le," << c.channels << "," << c.rate << " -i '" << in
            << "' -o '" << out << "' -elv2:" << uri << ",100,0,0,0," << choice << ",0"
            << (c.channels == 2 ? ",100" : "") << ",20,20000,1000,0,1,0,100,100,100,0 > '" << raw << "' 2> '" << err << "'";
  }
  const int status = std::system(command.str().c_str());
  ASSERT_EQ(0, status) << command.str() << "\n" << readText(raw) << readText(err);
  if (c.program == Program::Ffmpeg) {
    // Standard output is the audio, every byte of it.
    const std::string bytes = readText(raw);
    ASSERT_EQ(input[0].size() * c.channels * sizeof(float), bytes.size()) << readText(err);
    output = deinterleave(bytes, c.channels);
  } else {
    output = readWave(out);
  }
  ASSERT_EQ(c.channels, output.size());
  auto expected = expectedWet(input, ir, c.channels);
  // A factory preset sets the wet path that suits its IR too.
  if (c.preset)
    for (const cathedrix_lv2::FactoryIR& factory : cathedrix_lv2::kFactoryIRs)
      if (std::string(factory.label) == c.preset) shapeAsPreset(expected, factory, c.rate);
  if (c.program == Program::PipeWire) {
    // A live graph: the recording starts some quanta before the input.
    Signal heard(expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) heard[k].assign(expected[k].begin(), expected[k].end());
    const std::size_t start = firstSound(output), due = firstSound(heard);
    ASSERT_LT(start, output[0].size());
    ASSERT_GE(start, due);
    for (auto& channel : output)
      channel.erase(channel.begin(), channel.begin() + static_cast<std::ptrdiff_t>(start - due));
  }
  const Match m = c.program == Program::Audacity ? compareMixed(output, input, expected) : compareScaled(output, expected);
  EXPECT_TRUE(m.ok(kResidual)) << m.describe() << "\n" << command.str();
  if (m.peak > 0 && m.error > 0)
    std::printf("%s: residual %.1f dB below the peak\n", c.name, -20.0 * std::log10(m.error / m.peak));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostPrograms,
    ::testing::Values(HostCase{"FfmpegStereo48k", Program::Ffmpeg, 2, 48000, 3, 0},
                      HostCase{"FfmpegStereo44k1", Program::Ffmpeg, 2, 44100, 1, 0},
                      HostCase{"FfmpegMono48k", Program::Ffmpeg, 1, 48000, 4, 0},
                      HostCase{"FfmpegMono44k1", Program::Ffmpeg, 1, 44100, 3, 0},
                      HostCase{"FfmpegNewInstancePlaysTheHall", Program::Ffmpeg, 2, 48000, -1, 0},
                      HostCase{"EcasoundBlocks64", Program::Ecasound, 2, 48000, 3, 64},
                      HostCase{"EcasoundBlocks1024", Program::Ecasound, 2, 44100, 1, 1024},
                      HostCase{"PipeWireFilterChain", Program::PipeWire, 2, 48000, 3, 0},
                      HostCase{"AudacityPresetBrightPlate", Program::Audacity, 2, 48000, 3, 0, "Bright Plate"},
                      HostCase{"AudacityPresetSpringTank", Program::Audacity, 2, 44100, 4, 0, "Spring Tank"}),
    [](const ::testing::TestParamInfo<HostCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lv2test
