/*
 * Passes a block of floats to another process through a sealed memory file and one short line of
 * text. publish() fills the file, keeps its descriptor in current_ and returns the line; read()
 * parses such a line, checks what its name links to and copies the samples out of a mapping. The
 * name resolves only while the descriptor is open, so a line serves until the next publish() or
 * the destructor closes its file.
 */
#include "hosts/lv2/SharedWaveform.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace cathedrix_lv2 {

namespace {

constexpr const char* kPrefix = "cathedrix-ir.";

// Objects a host that was killed could not remove: those whose process id
// names no process any more (shared memory objects are files of /dev/shm).
void RemoveObjectsOfGoneProcesses() {
  DIR* folder = ::opendir("/dev/shm");
  if (!folder) return;
  const std::size_t prefix = std::strlen(kPrefix);
  while (const dirent* entry = ::readdir(folder)) {
    if (std::strncmp(entry->d_name, kPrefix, prefix) != 0) continue;
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name + prefix, &end, 10);
    // "cathedrix-ir.812.3" gives 812 with `end` on the second dot. Zero and negative numbers must
    // go, because kill() takes those for process groups.
    if (pid <= 0 || !end || *end != '.') continue;
    // Signal 0 only tests for existence. A live process of another user fails with EPERM, so ESRCH
    // alone counts as gone.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
      ::shm_unlink((std::string("/") + entry->d_name).c_str());
  }
  ::closedir(folder);
}

// "/proc/PID/fd/N" with both numbers in digits, nothing else.
bool IsProcessFileName(const std::string& name) {
  static const std::string kProc = "/proc/";
  if (name.rfind(kProc, 0) != 0) return false;
  std::size_t at = kProc.size(), digits = 0;
  while (at < name.size() && std::isdigit(static_cast<unsigned char>(name[at]))) ++at, ++digits;
  // For "/proc/812" the rest is empty, which compares unequal.
  if (digits == 0 || name.compare(at, 4, "/fd/") != 0) return false;
  at += 4;
  digits = 0;
  while (at < name.size() && std::isdigit(static_cast<unsigned char>(name[at]))) ++at, ++digits;
  // "/proc/812/fd/37" passes; "/proc/self/fd/3" and "/proc/812/fd/37/x" do not.
  return digits > 0 && at == name.size();
}

constexpr const char* kMemoryFileName = "cathedrix-ir";

}  // namespace

SharedWaveform::~SharedWaveform() {
  if (current_ >= 0) ::close(current_);
}

std::string SharedWaveform::publish(const std::vector<float>& samples, std::uint32_t channels, float seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (generation_++ == 0) RemoveObjectsOfGoneProcesses();
  const std::size_t bytes = samples.size() * sizeof(float);
  // Without MFD_ALLOW_SEALING the seals below would be refused.
  int fd = ::memfd_create(kMemoryFileName, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd >= 0) {
    bool made = true;
    std::size_t done = 0;
    const auto* data = reinterpret_cast<const char*>(samples.data());
    // write() may take fewer bytes than asked, hence the loop; with no samples it is skipped and
    // an empty file is published.
    while (made && done < bytes) {
      const ssize_t n = ::write(fd, data + done, bytes - done);
      if (n <= 0) made = false;
      else done += static_cast<std::size_t>(n);
    }
    // Readers see exactly these samples, whatever happens to this process.
    if (made) ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    if (!made) {
      ::close(fd);
      fd = -1;
    }
  }
  // Closed only after the new file exists, so the two descriptors, and the names made from them,
  // differ.
  if (current_ >= 0) ::close(current_);
  current_ = fd;
  std::ostringstream line;
  // Nine significant digits bring any float back exactly.
  line.precision(9);
  line << channels << ' ' << seconds << ' ' << samples.size() << ' ';
  if (fd >= 0) line << "/proc/" << ::getpid() << "/fd/" << fd;
  return line.str();
}

bool SharedWaveform::read(const std::string& line, Parsed* out) {
  std::istringstream in(line);
  std::size_t count = 0;
  std::string name;
  *out = Parsed{};
  if (!(in >> out->channels >> out->seconds >> count)) return false;
  // Without a usable name only a count of 0 is a success.
  if (!(in >> name) || !IsProcessFileName(name)) return count == 0;
  // Only a memory file of ours: the link of an open memfd reads
  // "/memfd:NAME (deleted)".
  char target[64] = {};
  const ssize_t length = ::readlink(name.c_str(), target, sizeof target - 1);
  // The closing space keeps longer names that merely begin alike from matching.
  const std::string expected = std::string("/memfd:") + kMemoryFileName + " ";
  if (length <= 0 || std::string(target, static_cast<std::size_t>(length)).rfind(expected, 0) != 0) return false;
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info;
  const bool sized = ::fstat(fd, &info) == 0 && static_cast<std::size_t>(info.st_size) == count * sizeof(float);
  // mmap() refuses a length of 0.
  if (sized && count) {
    void* map = ::mmap(nullptr, count * sizeof(float), PROT_READ, MAP_PRIVATE, fd, 0);
    if (map != MAP_FAILED) {
      out->samples.assign(static_cast<const float*>(map), static_cast<const float*>(map) + count);
      ::munmap(map, count * sizeof(float));
    }
  }
  ::close(fd);
  return sized && out->samples.size() == count;
}

}  // namespace cathedrix_lv2
