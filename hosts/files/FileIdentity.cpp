/*
 * Compares the files of a run by device and inode, so that differently spelled paths to one file
 * are caught. refuseOverlappingFiles asks fileIdentity about each path once, then sets each
 * written file against the others. The identities describe the disk at the moment of the stat
 * calls, so the check belongs before the run creates or renames a file.
 */
#include "hosts/files/FileIdentity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "hosts/files/RunError.h"

namespace render {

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

std::string followLinks(const std::string& path) {
  constexpr int kMaxLinks = 40;  // the kernel's own limit
  std::string current = path;
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    struct stat info {};
    if (lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    char target[PATH_MAX];
    const ssize_t length = readlink(current.c_str(), target, sizeof target - 1);
    if (length <= 0) return current;
    // readlink writes no terminating zero, so the string is built from the returned length.
    const std::string next(target, static_cast<std::size_t>(length));
    // A relative target counts from the link's own folder: /a/link holding b/c.wav leads to
    // /a/b/c.wav.
    current = next[0] == '/' ? next : folderOf(current) + "/" + next;
  }
  return current;
}

std::optional<FileIdentity> fileIdentity(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) return FileIdentity{info.st_dev, info.st_ino, ""};
  if (errno != ENOENT) return std::nullopt;
  // A dangling link names the file that writing through it creates.
  const std::string target = followLinks(path);
  if (stat(folderOf(target).c_str(), &info) != 0) return std::nullopt;
  // Two missing files in one folder share device and inode; only the name tells them apart.
  return FileIdentity{info.st_dev, info.st_ino, nameOf(target)};
}

void refuseOverlappingFiles(const std::vector<PlannedFile>& files) {
  std::vector<std::optional<FileIdentity>> identities;
  for (const PlannedFile& file : files) identities.push_back(fileIdentity(file.path));
  for (std::size_t w = 0; w < files.size(); ++w) {
    // A path without an identity is passed over here; opening it later gives the reason.
    if (!files[w].written || !identities[w]) continue;
    for (std::size_t other = 0; other < files.size(); ++other) {
      if (other == w || !identities[other] || !(*identities[w] == *identities[other])) continue;
      // Each pair of written files is reported once, by the later one.
      if (files[other].written && other > w) continue;
      if (!files[w].mayReplace.empty() && files[w].mayReplace == files[other].role) continue;
      throw UsageError(files[w].role + " " + files[w].path + " would overwrite " + files[other].role + " " +
                       files[other].path + " (the same file); choose another name");
    }
  }
}

}  // namespace render
