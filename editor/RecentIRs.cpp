#include "editor/RecentIRs.h"

#include <algorithm>

namespace cathedrix::editor {

namespace {

// The last `depth` folders of path's folder ("b/c" for "/a/b/c/x.wav" at
// depth 2), or the whole folder when it has no more.
std::string FolderTail(const std::string& path, std::size_t depth) {
  const std::size_t end = path.rfind('/');
  if (end == std::string::npos) return ".";
  if (end == 0) return "/";
  std::size_t begin = end;
  for (std::size_t level = 0; level < depth; ++level) {
    begin = path.rfind('/', begin - 1);
    if (begin == std::string::npos || begin == 0) return path.substr(0, end);
  }
  return path.substr(begin + 1, end - begin - 1);
}

}  // namespace

std::string RecentIRs::fileName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void RecentIRs::add(const std::string& path) {
  if (path.empty()) return;
  paths_.erase(std::remove(paths_.begin(), paths_.end(), path), paths_.end());
  paths_.insert(paths_.begin(), path);
  if (paths_.size() > kCapacity) paths_.resize(kCapacity);
}

std::vector<std::string> RecentIRs::titles() const {
  std::vector<std::string> titles;
  for (const std::string& path : paths_) titles.push_back(fileName(path));
  // Entries sharing a name get ever longer folder tails until they differ
  // (the list holds distinct paths, so the whole folder always does).
  for (std::size_t depth = 1; depth <= 64; ++depth) {
    bool clash = false;
    std::vector<std::string> next = titles;
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      for (std::size_t j = 0; j < paths_.size(); ++j) {
        if (i == j || titles[i] != titles[j]) continue;
        clash = true;
        next[i] = fileName(paths_[i]) + " (" + FolderTail(paths_[i], depth) + ")";
      }
    }
    if (!clash) break;
    titles = next;
  }
  return titles;
}

}  // namespace cathedrix::editor
