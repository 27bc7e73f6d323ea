/*
 * Finds an impulse response again after its file was moved or renamed. findIR gathers the regular
 * files below each given folder through collect, then tries those with the wanted name and, if a
 * fingerprint is known, other audio files too. fingerprintOf decodes a file to its end, so the
 * search orders and limits its candidates before calling it. Nothing found is kept between calls.
 */
#include "hosts/files/IRLocator.h"

#include <dirent.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace cathedrix_lv2 {

namespace {

// How far the search goes, so a restore never walks a whole disk.
constexpr int kMaxDepth = 3;
// Counted afresh for each folder handed to findIR, with its subfolders included.
constexpr std::size_t kMaxEntries = 5000;
// Limits only the search under other names; files with the wanted name are not counted.
constexpr std::size_t kMaxFingerprinted = 200;

bool isFolder(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool looksLikeAudio(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot + 1);
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
  // above 127 can be as plain char.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static const std::set<std::string> known = {"wav", "wave", "aif", "aiff", "aifc", "caf", "flac", "ogg",
                                              "sdir", "w64", "rf64", "au", "snd"};
  return known.count(ext) > 0;
}

// The given folder is depth 0, so files up to three folders below it are found. An unreadable
// folder adds nothing and does not stop the search.
void collect(const std::string& folder, int depth, std::vector<std::string>& files, std::size_t& seen) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::string> subfolders;
  while (dirent* entry = readdir(dir)) {
    // `seen` is shared by the whole recursion: once it passes the limit, each folder still waiting
    // stops at its first entry.
    if (++seen > kMaxEntries) break;
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    // stat follows links, so a linked folder is entered as well; the depth limit ends a loop of
    // links.
    if (isFolder(path)) {
      if (depth < kMaxDepth && name[0] != '.') subfolders.push_back(path);
    } else if (isRegularFile(path)) {
      files.push_back(path);
    }
  }
  // Closed before the recursion, so that only one folder is open at a time.
  closedir(dir);
  // readdir promises no order; sorting settles which subfolders are searched first and use up the
  // entry limit.
  std::sort(subfolders.begin(), subfolders.end());
  for (const std::string& sub : subfolders) collect(sub, depth + 1, files, seen);
}

}  // namespace

bool isRegularFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string baseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string userImpulseFolder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored and HOME is used instead.
  if (data && *data == '/') return std::string(data) + "/cathedrix/impulses";
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home) + "/.local/share/cathedrix/impulses";
  return "";
}

std::string fingerprintOf(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) return "";
  std::uint64_t hash = 1469598103934665603ull;
  std::vector<float> block(4096 * static_cast<std::size_t>(std::max(info.channels, 1)));
  sf_count_t frames = 0;
  for (;;) {
    const sf_count_t got = sf_readf_float(file, block.data(), 4096);
    if (got <= 0) break;
    frames += got;
    const auto* bytes = reinterpret_cast<const unsigned char*>(block.data());
    // Only the part just filled is hashed: a last block of 1000 stereo frames gives 8000 bytes of
    // the buffer.
    const std::size_t count = static_cast<std::size_t>(got) * static_cast<std::size_t>(info.channels) * sizeof(float);
    for (std::size_t i = 0; i < count; ++i) {
      hash ^= bytes[i];
      hash *= 1099511628211ull;
    }
  }
  sf_close(file);
  char text[96];
  // One second of stereo at 48 kHz starts with "48000x2:", followed by 16 hex digits. The sample
  // rate itself is not part of the text.
  std::snprintf(text, sizeof text, "%lldx%d:%016llx", static_cast<long long>(frames), info.channels,
                static_cast<unsigned long long>(hash));
  return text;
}

std::string findIR(const std::vector<std::string>& folders, const std::string& name, const std::string& fingerprint) {
  std::vector<std::string> files;
  std::set<std::string> visited;
  for (const std::string& folder : folders) {
    // A folder listed twice under the same spelling is searched once. The order of the list is the
    // order of preference.
    if (folder.empty() || !visited.insert(folder).second) continue;
    std::size_t seen = 0;
    collect(folder, 0, files, seen);
  }
  // Same name first: the likeliest match and the cheapest to check.
  std::string sameNameOnly;
  for (const std::string& file : files) {
    if (baseName(file) != name) continue;
    if (fingerprint.empty()) {
      if (sameNameOnly.empty()) sameNameOnly = file;
      continue;
    }
    if (fingerprintOf(file) == fingerprint) return file;
  }
  // Beyond this point the fingerprint is not empty, so the "" of an unreadable file cannot match
  // it.
  if (fingerprint.empty()) return sameNameOnly;
  // Renamed: the same content under another name.
  std::size_t checked = 0;
  for (const std::string& file : files) {
    // Files with the wanted name were already fingerprinted above.
    if (baseName(file) == name || !looksLikeAudio(baseName(file))) continue;
    if (++checked > kMaxFingerprinted) break;
    if (fingerprintOf(file) == fingerprint) return file;
  }
  return "";
}

}  // namespace cathedrix_lv2
