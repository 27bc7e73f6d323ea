// A file that appears under its name only once it is complete: everything is
// written to a temporary file beside the target, which commit() renames over
// it. Until then an existing file of that name stays untouched, and a run that
// fails or is interrupted leaves nothing behind.
//
// Replacing keeps what the old file had beyond its content: its permission
// bits (and owner, where the process may set it). A symbolic link is
// followed: the file it leads to is replaced and the link stays. A target
// that is neither a plain file nor a folder (a device such as /dev/null, a
// FIFO) is written into directly, never replaced.
#pragma once

#include <string>

namespace render {

class AtomicFile {
 public:
  // Creates the temporary file. Throws RunError naming `target` when its
  // folder cannot take it.
  explicit AtomicFile(std::string target);
  ~AtomicFile();  // removes the temporary file unless committed
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // The name as given, for messages.
  const std::string& target() const { return target_; }
  // Where to write: the temporary file (the target itself for a device).
  const std::string& temporaryPath() const { return temporary_; }

  // The open descriptor of the temporary file; whoever takes it closes it.
  int releaseDescriptor();

  // Renames the temporary file over the target. Throws RunError.
  void commit();

  // Removes the temporary file now (also done by the destructor).
  void discard();

 private:
  std::string target_;
  std::string finalPath_;  // the target with its links followed
  std::string temporary_;
  int fd_ = -1;
  bool direct_ = false;  // writing into a device or FIFO: nothing to rename
  bool done_ = false;
};

// Paths of temporary files that still exist, so that a signal handler can
// remove them before the process ends. Async-signal-safe.
void removeTemporaryFilesFromSignalHandler();

}  // namespace render
