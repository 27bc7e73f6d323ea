/*
 * Puts test files on disk and reads them back. TempDir makes its folder from temporaryPattern,
 * which builds on temporaryFolder, and keeps the resulting path until its destructor removes the
 * tree. Sound data comes in per channel and is interleaved before libsndfile writes it.
 */
#include "tests/support/TestFiles.h"

#include <sndfile.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testsupport {

std::string temporaryFolder() {
  const char* folder = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the pattern would start at the root folder.
  return folder && *folder ? folder : "/tmp";
}

std::string temporaryPattern(const std::string& prefix) { return temporaryFolder() + "/" + prefix + "-XXXXXX"; }

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = temporaryPattern(prefix);
  // mkdtemp replaces the X's in place, so pattern must be writable and afterwards holds the real
  // name.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports failures without throwing, as an exception leaving a
  // destructor would end the program.
  std::filesystem::remove_all(path_, ignored);
}

bool writeSoundFile(const std::string& path, int format, double sampleRate,
                    const std::vector<std::vector<float>>& channels) {
  SF_INFO info = {};
  info.samplerate = static_cast<int>(sampleRate);
  info.channels = static_cast<int>(channels.size());
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file) {
    std::fprintf(stderr, "writeSoundFile: %s for %s\n", sf_strerror(nullptr), path.c_str());
    return false;
  }
  // The first channel sets the frame count, so the others must be at least as long.
  const std::size_t frames = channels.empty() ? 0 : channels[0].size();
  std::vector<float> interleaved(frames * channels.size());
  for (std::size_t i = 0; i < frames; ++i)
    for (std::size_t c = 0; c < channels.size(); ++c) interleaved[i * channels.size() + c] = channels[c][i];
  // Integer files keep full scale without clipping surprises.
  sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
  // The call counts frames, not samples, so a short write shows as fewer frames.
  const bool whole = sf_writef_float(file, interleaved.data(), static_cast<sf_count_t>(frames)) ==
                     static_cast<sf_count_t>(frames);
  sf_close(file);
  return whole;
}

void writeBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<unsigned char> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Stream buffer iterators take every byte, whitespace included; a file that can't be opened
  // gives an empty vector.
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace testsupport
