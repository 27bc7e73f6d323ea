// What the renderer's end-to-end tests share: running the built program as a
// user would, scratch folders, sound files written and read with libsndfile,
// and a double-precision direct convolution as the reference.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace rendertest {

using Channels = std::vector<std::vector<float>>;

struct RunResult {
  int exitCode = -1;  // 128 + signal when the program was killed
  std::string out;    // standard output
  std::string err;    // standard error
};

// Runs cathedrix-render with the arguments; extraEnvironment entries are
// "NAME=value". The call fails the test when the program does not end within
// timeoutSeconds.
RunResult runRenderer(const std::vector<std::string>& args, const std::vector<std::string>& extraEnvironment = {},
                      double timeoutSeconds = 120.0);

// Runs the renderer with its standard error on a pseudo-terminal; `err`
// receives what the terminal showed.
RunResult runRendererOnTerminal(const std::vector<std::string>& args, double timeoutSeconds = 120.0);

// The same for a copy of the program elsewhere.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& extraEnvironment = {}, double timeoutSeconds = 120.0);
std::string rendererPath();

// Starts the renderer without waiting (for the interruption tests); its
// standard error goes to errorFile.
int startRenderer(const std::vector<std::string>& args, const std::string& errorFile = "/dev/null");
int waitForExit(int pid, double timeoutSeconds);

// A fresh folder, removed with everything in it when the object goes.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  std::string path(const std::string& name) const { return folder_ + "/" + name; }
  const std::string& folder() const { return folder_; }
  std::vector<std::string> entries() const;  // names in the folder
  static std::vector<std::string> entriesOf(const std::string& folder);

 private:
  std::string folder_;
};

struct Sound {
  Channels channels;
  double rate = 0.0;
  int format = 0;  // libsndfile format word
  std::size_t frames() const { return channels.empty() ? 0 : channels[0].size(); }
};

// Writes a file; format is a libsndfile format word (default WAV float).
void writeSound(const std::string& path, const Channels& channels, double rate, int format = 0);
Sound readSound(const std::string& path);
// The file as the effect reads it: converted by the platform's audio-file
// service to 32-bit float at `rate`.
Channels readConverted(const std::string& path, double rate);

// The bytes of a FLAC file with the total length in its header cleared, as
// a streaming encoder leaves it.
std::string withoutFlacLength(std::string flacBytes);

std::string readText(const std::string& path);
void writeText(const std::string& path, const std::string& text);
bool exists(const std::string& path);

// Test signals from fixed seeds.
std::vector<float> noise(std::size_t frames, std::uint64_t seed, float level = 0.5f);
// A decaying noise response, like a small room.
std::vector<float> decayingNoise(std::size_t frames, std::uint64_t seed, double decaySeconds, double rate);
std::vector<float> impulse(std::size_t frames, std::size_t at = 0, float value = 1.0f);

// sum_k x[k] h[n - k] in double precision, full length x + h - 1.
std::vector<double> convolve(const std::vector<float>& x, const std::vector<float>& h);
std::vector<double> add(const std::vector<double>& a, const std::vector<double>& b);

// The factor k that makes k * reference closest to actual (least squares over
// every channel together), and the largest remaining error relative to the
// peak of k * reference.
struct Fit {
  double factor = 0.0;
  double relativeError = 0.0;
};
Fit fitOneFactor(const std::vector<std::vector<double>>& reference, const Channels& actual);

constexpr double kRate = 48000.0;

// A scratch folder with a short stereo input, a stereo IR and an OUTPUT that
// already exists (all at kRate), so that each failure can show it left OUTPUT alone.
class RenderFiles : public ::testing::Test {
 protected:
  void SetUp() override;
  std::string input() const { return scratch.path("in.wav"); }
  std::string ir() const { return scratch.path("hall.wav"); }
  std::string output() const { return scratch.path("out.wav"); }

  // OUTPUT, the input and the IR still hold what they held, and no other
  // file appeared.
  void expectNothingWritten();

  static constexpr const char* kPrevious = "the previous output";
  ScratchFolder scratch;
  std::vector<std::string> before_;
  std::string inputBytes_, irBytes_;
};

}  // namespace rendertest
