// Which file a path names, by identity rather than by spelling: two paths
// name the same file when they lead to the same device and inode, whatever
// links, "..", "." or hard links lie between. The renderer uses it to refuse
// a run that would write over a file it reads, or write one file twice.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace render {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  // Empty for a file that exists. For one that does not exist yet: the name
  // it will get, and device and inode are those of its folder.
  std::string newName;
  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && newName == other.newName;
  }
};

// The identity of the file `path` names (a file that exists, or one that
// writing to `path` would create); nullopt when there is none (its folder
// is missing, a loop of links, no permission).
std::optional<FileIdentity> fileIdentity(const std::string& path);

// Follows symbolic links at the end of `path` (each relative to its own
// folder) to the path a writer should create or replace; `path` itself when
// it is no link. A loop or a too long chain ends at a link, whose use then
// fails with the system's own reason.
std::string followLinks(const std::string& path);

std::string folderOf(const std::string& path);  // "." for a bare name
std::string nameOf(const std::string& path);

// One file the run will read or write, named as the user named it.
struct PlannedFile {
  std::string role;  // "INPUT", "OUTPUT", "the IR", "--plot", ...
  std::string path;
  bool written = false;
  // The role of a file read that this one may replace (the preset read and
  // the one saved may be the same file: the settings are updated in place).
  std::string mayReplace;

  static PlannedFile read(std::string role, std::string path) { return {std::move(role), std::move(path), false, {}}; }
  static PlannedFile write(std::string role, std::string path, std::string mayReplace = {}) {
    return {std::move(role), std::move(path), true, std::move(mayReplace)};
  }
};

// Throws UsageError when a file to be written is the same file as another
// one of the list, read or written, e.g. "OUTPUT b.wav would overwrite INPUT
// a.wav (the same file); choose another name".
void refuseOverlappingFiles(const std::vector<PlannedFile>& files);

}  // namespace render
