// Test files written by libsndfile (or sox) into a private folder that is
// removed afterwards, and the reference decode of such a file.
#pragma once

#include <sndfile.h>

#include <string>
#include <vector>

#include "platform/CoreFoundation.h"
#include "tests/support/TestFiles.h"

namespace audiofile_test {

// A fresh folder under TMPDIR, removed with all it holds when the object
// goes.
class TempDir : public testsupport::TempDir {
 public:
  TempDir() : testsupport::TempDir("cathedrix-audiofile") {}
};

// Interleaved frames: a sine of its own frequency per channel plus a little
// deterministic noise, peak below 0.9.
std::vector<float> testSignal(int channels, int frames, int sampleRate);

// Writes interleaved samples with libsndfile in the given format; false on failure.
bool writeSoundFile(const std::string& path, int format, int channels, int sampleRate,
                    const std::vector<float>& interleaved);

// What libsndfile itself decodes from path, interleaved; empty on failure.
struct Decoded {
  int channels = 0;
  int sampleRate = 0;
  std::vector<float> interleaved;
  long frames() const { return channels ? static_cast<long>(interleaved.size()) / channels : 0; }
};
Decoded decodeWithSndfile(const std::string& path);

// libsoxr's one-shot conversion of interleaved input at very high quality,
// interleaved output.
std::vector<float> resampleOneShot(const std::vector<float>& interleaved, int channels, double fromRate,
                                   double toRate);

using testsupport::readBytes;
using testsupport::writeBytes;

// A URL for a path; released with the object.
class Url {
 public:
  explicit Url(const std::string& path);
  ~Url();
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;
  CFURLRef get() const { return url_; }

 private:
  CFURLRef url_;
};

// True when the sox command line tool can be run.
bool haveSox();

}  // namespace audiofile_test
