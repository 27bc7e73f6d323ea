#include "hosts/lv2/SharedWaveform.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>

namespace cathedrix_lv2 {

SharedWaveform::~SharedWaveform() {
  if (!current_.empty()) ::shm_unlink(current_.c_str());
}

std::string SharedWaveform::publish(const std::vector<float>& samples, std::uint32_t channels, float seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  char name[96];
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
  if (!(in >> name) || name.rfind("/cathedrix-ir.", 0) != 0 || name.find('/', 1) != std::string::npos)
    return count == 0;
  const int fd = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  struct stat info;
  const bool sized = ::fstat(fd, &info) == 0 && static_cast<std::size_t>(info.st_size) == count * sizeof(float);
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
