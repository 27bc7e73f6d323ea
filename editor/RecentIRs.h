// The recent-files list of the editor: full paths, newest first, each at most
// once, at most three, and a title per entry that tells it apart from the
// others (the file name, followed by as much of its folder as needed when two
// entries share a name). The menu shows exactly one item per entry, so the
// chosen item's position is the entry's position. Main thread only.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace cathedrix::editor {

class RecentIRs {
 public:
  static constexpr std::size_t kCapacity = 3;

  // Puts path first (moving it up when it is already listed) and drops the
  // oldest entry beyond the capacity. An empty path changes nothing.
  void add(const std::string& path);

  const std::vector<std::string>& paths() const { return paths_; }
  std::size_t size() const { return paths_.size(); }
  // The path at a menu position, or "" when there is none.
  std::string pathAt(std::size_t index) const { return index < paths_.size() ? paths_[index] : std::string(); }
  // One title per entry, in the list's order, no two alike.
  std::vector<std::string> titles() const;

  // The part of path after its last '/' (the whole path without one).
  static std::string fileName(const std::string& path);

 private:
  std::vector<std::string> paths_;
};

}  // namespace cathedrix::editor
