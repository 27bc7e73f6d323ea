// A file that appears under its name only once it is complete: everything is
// written to a temporary file beside the target, which commit() renames over
// it. Until then an existing file of that name stays untouched, and a run that
// fails or is interrupted leaves nothing behind.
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

  const std::string& target() const { return target_; }
  const std::string& temporaryPath() const { return temporary_; }

  // The open descriptor of the temporary file; whoever takes it closes it.
  int releaseDescriptor();

  // Renames the temporary file over the target. Throws RunError.
  void commit();

  // Removes the temporary file now (also done by the destructor).
  void discard();

 private:
  std::string target_;
  std::string temporary_;
  int fd_ = -1;
  bool done_ = false;
};

// Paths of temporary files that still exist, so that a signal handler can
// remove them before the process ends. Async-signal-safe.
void removeTemporaryFilesFromSignalHandler();

}  // namespace render
