/*
 * Passes float samples between processes through named shared-memory objects, with a line of text
 * telling the other side what to open. publish() copies the samples into a fresh object, drops the
 * one before it and returns the line; read() parses that line, maps the object and copies the
 * samples out. The samples travel as raw floats without a header, so the count in the line is what
 * read() checks the object's size against.
 */
#include "hosts/lv2/SharedWaveform.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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
    if (pid <= 0 || !end || *end != '.') continue;
    // Signal 0 delivers nothing and only tests whether the process exists. ESRCH alone means it
    // has gone; EPERM means it lives under another user, so its object stays.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
      ::shm_unlink((std::string("/") + entry->d_name).c_str());
  }
  ::closedir(folder);
}

}  // namespace

SharedWaveform::~SharedWaveform() {
  if (!current_.empty()) ::shm_unlink(current_.c_str());
}

std::string SharedWaveform::publish(const std::vector<float>& samples, std::uint32_t channels, float seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (generation_ == 0) RemoveObjectsOfGoneProcesses();
  char name[96];
  // The process id must come first after the prefix, followed by a dot, since
  // RemoveObjectsOfGoneProcesses parses it there. The address and the generation keep instances
  // and successive reports apart.
  std::snprintf(name, sizeof name, "/cathedrix-ir.%ld.%p.%llu", static_cast<long>(::getpid()),
                static_cast<void*>(this), static_cast<unsigned long long>(++generation_));
  const std::size_t bytes = samples.size() * sizeof(float);
  bool made = false;
  const int fd = ::shm_open(name, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    made = true;
    std::size_t done = 0;
    const auto* data = reinterpret_cast<const char*>(samples.data());
    while (made && done < bytes) {
      const ssize_t n = ::write(fd, data + done, bytes - done);
      if (n <= 0) made = false;
      else done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (!made) ::shm_unlink(name);
  }
  // Unlinking takes away only the name: an editor that already has the old object open or mapped
  // can still finish reading it. This happens even when the new object could not be made.
  if (!current_.empty()) ::shm_unlink(current_.c_str());
  current_ = made ? name : "";
  std::ostringstream line;
  line.precision(9);
  line << channels << ' ' << seconds << ' ' << samples.size() << ' ' << current_;
  return line.str();
}

bool SharedWaveform::read(const std::string& line, Parsed* out) {
  std::istringstream in(line);
  std::size_t count = 0;
  std::string name;
  *out = Parsed{};
  if (!(in >> out->channels >> out->seconds >> count)) return false;
  // A line without a usable name counts as read only when it announces no samples, so "2 1.5 0 "
  // succeeds and "2 1.5 100 " fails.
  if (!(in >> name) || name.rfind("/cathedrix-ir.", 0) != 0 || name.find('/', 1) != std::string::npos)
    return count == 0;
  const int fd = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  struct stat info;
  const bool sized = ::fstat(fd, &info) == 0 && static_cast<std::size_t>(info.st_size) == count * sizeof(float);
  // Mapping zero bytes is an error, so an empty object skips the map and still succeeds below.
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
