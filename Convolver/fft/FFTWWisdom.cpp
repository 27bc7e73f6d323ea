#include "Convolver/fft/FFTWWisdom.h"

#include <fcntl.h>
#include <fftw3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "support/LogSink.h"

namespace Convolver {
namespace fftw {

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// One line per process for each kind of failure: a machine whose cache
// cannot be written would otherwise log after every size it measures.
std::atomic<bool> readFailureLogged{false};
std::atomic<bool> writeFailureLogged{false};

std::string reason(int error) { return std::error_code(error, std::generic_category()).message(); }

constexpr const char* kNotKept = " (the sizes measured are not kept)";

void logOnce(std::atomic<bool>& logged, const std::string& what) {
  if (logged.exchange(true)) return;
  LogSink::Line(LogSink::Stream::Err) << "FFT: " << what;
}

}  // namespace

std::string wisdomFilePath() {
  const std::string given = environment("CATHEDRIX_FFTW_WISDOM");
  if (!given.empty()) return given;
  // XDG wants an absolute path; a relative one counts as not set.
  const std::string cache = environment("XDG_CACHE_HOME");
  if (!cache.empty() && cache[0] == '/') return cache + "/cathedrix/fftw-wisdom";
  const std::string home = environment("HOME");
  if (!home.empty()) return home + "/.cache/cathedrix/fftw-wisdom";
  return "";
}

std::string machineWisdomFilePath() {
  if (const char* given = std::getenv("CATHEDRIX_FFTW_MACHINE_WISDOM")) return given;
#ifdef CATHEDRIX_MACHINE_WISDOM
  return CATHEDRIX_MACHINE_WISDOM;
#else
  return "";
#endif
}

Measuring measuringMode() {
  const std::string mode = environment("CATHEDRIX_FFTW_MEASURE");
  if (mode == "0") return Measuring::Off;
  if (mode == "now") return Measuring::AtOnce;
  return Measuring::WithinShare;
}

bool idlePriorityMeasuring() {
  const std::string mode = environment("CATHEDRIX_FFTW_MEASURE");
  return mode != "normal" && mode != "now";
}

void importWisdomFile(const std::string& path) {
  if (path.empty()) return;
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (!file) {
    const int error = errno;
    if (error != ENOENT)
      logOnce(readFailureLogged,
              "cannot read the FFTW wisdom " + path + ": " + reason(error) + " (sizes without wisdom get measured)");
    return;
  }
  // FFTW reads the whole file before it takes any of it: a file it cannot
  // parse (another program's, or one of another precision) changes nothing.
  const bool imported = fftwf_import_wisdom_from_file(file) != 0;
  std::fclose(file);
  if (!imported)
    logOnce(readFailureLogged, "ignoring " + path + ", which is not FFTW single-precision wisdom" +
                                   " (sizes without wisdom get measured)");
}

bool writeWisdomFile(const std::string& path, const std::string& text) {
  if (path.empty()) return false;
  const std::filesystem::path target(path);
  std::error_code error;
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), error);
  if (error) {
    logOnce(writeFailureLogged,
            "cannot make the folder of the FFTW wisdom " + path + ": " + error.message() + kNotKept);
    return false;
  }
  std::string pattern = path + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    logOnce(writeFailureLogged, "cannot write the FFTW wisdom " + path + ": " + reason(error) + kNotKept);
    return false;
  }
  const char* data = text.data();
  std::size_t left = text.size();
  int failure = 0;
  while (left > 0 && failure == 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written > 0) {
      data += written;
      left -= static_cast<std::size_t>(written);
    } else if (written < 0 && errno != EINTR) {
      failure = errno;
    }
  }
  // mkstemp makes the file readable by its owner only; wisdom is no secret,
  // and a file named by CATHEDRIX_FFTW_WISDOM may be shared.
  if (failure == 0 && ::fchmod(fd, 0644) != 0) failure = errno;
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure == 0 && std::rename(name.data(), path.c_str()) != 0) failure = errno;
  if (failure != 0) {
    ::unlink(name.data());
    logOnce(writeFailureLogged, "cannot write the FFTW wisdom " + path + ": " + reason(failure) + kNotKept);
    return false;
  }
  return true;
}

}  // namespace fftw
}  // namespace Convolver
