#include "hosts/files/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "hosts/files/FileIdentity.h"
#include "hosts/files/Interruption.h"
#include "hosts/files/RunError.h"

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

// The temporary file's name: ".NAME.part-XXXXXX" beside the final file,
// with NAME shortened (at a character boundary) when the whole would pass
// the folder's limit on name length.
std::string temporaryPattern(const std::string& finalPath) {
  const std::string folder = folderOf(finalPath);
  std::string name = nameOf(finalPath);
  long limit = pathconf(folder.c_str(), _PC_NAME_MAX);
  if (limit <= 0) limit = NAME_MAX;
  static constexpr const char kSuffix[] = ".part-XXXXXX";
  const std::size_t extra = 1 + sizeof kSuffix - 1;
  const std::size_t room = static_cast<std::size_t>(limit) > extra ? static_cast<std::size_t>(limit) - extra : 0;
  if (name.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;  // inside a UTF-8 sequence
    name.resize(cut);
  }
  return folder + "/." + name + kSuffix;
}

}  // namespace

AtomicFile::AtomicFile(std::string target) : target_(std::move(target)) {
  if (target_.empty() || target_.back() == '/') throw RunError(target_ + ": not a file name");
  finalPath_ = followLinks(target_);
  struct stat existing {};
  const bool exists = stat(finalPath_.c_str(), &existing) == 0;
  if (!exists && errno != ENOENT) throw RunError(target_ + ": cannot write: " + std::strerror(errno));
  if (exists && S_ISDIR(existing.st_mode)) throw RunError(target_ + ": cannot write: it is a folder");

  if (exists && !S_ISREG(existing.st_mode)) {
    // Opening a FIFO waits for its reader.
    BlockingWait wait;
    fd_ = open(finalPath_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) throw RunError(target_ + ": cannot write: " + std::strerror(errno));
    temporary_ = finalPath_;
    direct_ = true;
    return;
  }

  std::string pattern = temporaryPattern(finalPath_);
  fd_ = mkstemp(pattern.data());
  if (fd_ < 0) throw RunError(target_ + ": cannot write: " + std::strerror(errno));
  temporary_ = pattern;
  rememberPath(temporary_);

  if (exists) {
    // The owner first: changing it may clear set-id bits. Who may not set
    // it keeps their own.
    if (existing.st_uid != geteuid() || existing.st_gid != getegid()) {
      [[maybe_unused]] const int ignored = fchown(fd_, existing.st_uid, existing.st_gid);
    }
    fchmod(fd_, existing.st_mode & 07777);
  } else {
    // mkstemp makes the file private; give it the permissions a new file gets.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd_, 0666 & ~mask);
  }
}

AtomicFile::~AtomicFile() {
  discard();
}

int AtomicFile::releaseDescriptor() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void AtomicFile::commit() {
  if (done_) throw RunError(target_ + ": written twice");
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (direct_) {
    done_ = true;
    return;
  }
  if (rename(temporary_.c_str(), finalPath_.c_str()) != 0) {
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
  if (!done_ && !temporary_.empty() && !direct_) {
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
