/*
 * Writes a file through a hidden temporary beside its target and lets commit() rename it into
 * place. The constructor creates the temporary and notes its path in a fixed table, which the
 * signal handler walks to unlink what is left. commit() and discard() both free that table entry
 * and set done_, so the destructor's discard() then finds nothing to remove.
 */
#include "hosts/render/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "hosts/render/RenderOptions.h"

namespace render {

namespace {

// A few fixed slots of temporary paths for the signal handler; the renderer
// has at most three temporary files at once (output, picture, preset).
constexpr std::size_t kSlots = 8;
constexpr std::size_t kPathCapacity = 4096;
struct Slot {
  std::atomic<bool> used{false};
  char path[kPathCapacity];
};
std::array<Slot, kSlots> slots;

int rememberPath(const std::string& path) {
  if (path.size() >= kPathCapacity) return -1;
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (!slots[i].used.load()) {
      std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
      // Set after the copy, so a handler that sees the slot used finds a whole path in it.
      slots[i].used.store(true);
      return static_cast<int>(i);
    }
  }
  return -1;
}

void forgetPath(const std::string& path) {
  for (auto& slot : slots)
    if (slot.used.load() && path == slot.path) slot.used.store(false);
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

AtomicFile::AtomicFile(std::string target) : target_(std::move(target)) {
  struct stat info {};
  if (target_.empty() || target_.back() == '/') throw RunError(target_ + ": not a file name");
  if (stat(target_.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
    throw RunError(target_ + ": cannot write: it is a folder");

  // Same folder as the target, so the rename stays on one file system: out/a.wav gives
  // out/.a.wav.part-XXXXXX.
  std::string pattern = folderOf(target_) + "/." + nameOf(target_) + ".part-XXXXXX";
  fd_ = mkstemp(pattern.data());
  if (fd_ < 0) throw RunError(target_ + ": cannot write: " + std::strerror(errno));
  temporary_ = pattern;
  rememberPath(temporary_);

  // mkstemp makes the file private; give it the permissions a new file gets.
  const mode_t mask = umask(0);
  // umask can be read only by setting it, hence the immediate restore; a mask of 022 gives mode
  // 0644.
  umask(mask);
  fchmod(fd_, 0666 & ~mask);
}

AtomicFile::~AtomicFile() {
  discard();
}

int AtomicFile::releaseDescriptor() {
  const int fd = fd_;
  // Forgotten here so that commit() and discard() do not close the caller's descriptor.
  fd_ = -1;
  return fd;
}

void AtomicFile::commit() {
  if (done_) throw RunError(target_ + ": written twice");
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (rename(temporary_.c_str(), target_.c_str()) != 0) {
    // Saved first, because the close and unlink in discard() may change errno.
    const int error = errno;
    discard();
    throw RunError(target_ + ": cannot write: " + std::strerror(error));
  }
  forgetPath(temporary_);
  done_ = true;
}

void AtomicFile::discard() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (!done_ && !temporary_.empty()) {
    unlink(temporary_.c_str());
    forgetPath(temporary_);
    done_ = true;
  }
}

void removeTemporaryFilesFromSignalHandler() {
  for (auto& slot : slots)
    if (slot.used.load()) unlink(slot.path);
}

}  // namespace render
