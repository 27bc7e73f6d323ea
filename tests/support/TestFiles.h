// Files for tests: private temporary folders under TMPDIR, sound files
// written with libsndfile, and raw bytes. One copy for every suite.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// The folder temporary files go in: $TMPDIR, else /tmp.
std::string temporaryFolder();

// A mkdtemp/mkstemp pattern "<temporary folder>/<prefix>-XXXXXX".
std::string temporaryPattern(const std::string& prefix);

// A fresh folder in the temporary folder, removed with all it holds when the
// object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "cathedrix-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes a sound file (format: SF_FORMAT_* major | subtype); channels[c][i]
// is sample i of channel c. Integer formats take the floats at full scale.
// False (with the reason on standard error) when libsndfile refuses.
bool writeSoundFile(const std::string& path, int format, double sampleRate,
                    const std::vector<std::vector<float>>& channels);

void writeBytes(const std::string& path, const std::vector<unsigned char>& bytes);
std::vector<unsigned char> readBytes(const std::string& path);

}  // namespace testsupport
