/*
 * Moves a preset between a file on disk and a Core Foundation property list, turning each failure
 * it detects into a RunError whose message starts with a path. Reading checks the path, parses the
 * file and accepts only a dictionary. Writing serialises the whole preset first and touches the
 * file once that has succeeded.
 */
#include "hosts/files/PresetFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "hosts/client/PresetState.h"
#include "hosts/files/RunError.h"

namespace render {

CFPropertyListRef readPresetFile(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) throw RunError(path + ": cannot read the preset: " + std::strerror(errno));
  if (S_ISDIR(info.st_mode)) throw RunError(path + ": cannot read the preset: it is a folder");

  CFStringRef error = nullptr;
  CFPropertyListRef list = CFPropertyListCreateFromXMLFile(path.c_str(), &error);
  if (!list) {
    std::string reason = "not a property list";
    if (error) {
      // CFStringGetCStringPtr may return null for a valid string, so the detail is optional.
      if (const char* text = CFStringGetCStringPtr(error, kCFStringEncodingUTF8))
        reason += std::string(" (") + text + ")";
      CFRelease(error);
    }
    throw RunError(path + ": cannot read the preset: " + reason);
  }
  if (error) CFRelease(error);
  if (CFGetTypeID(list) != CFDictionaryGetTypeID()) {
    CFRelease(list);
    throw RunError(path + ": not a preset: the property list is not a dictionary");
  }
  // Ownership passes to the caller, which has to release the list.
  return list;
}

void writePresetFile(CFPropertyListRef classInfo, const std::string& path, const std::string& shownPath) {
  // Serialised before the open below, because O_TRUNC would empty the file even if the preset then
  // proved unwritable.
  const cathedrix::PresetXml xml = cathedrix::presetXml(classInfo);
  if (!xml.problem.empty()) throw RunError(shownPath + ": cannot save the preset: " + xml.problem);
  const auto data = static_cast<CFDataRef>(xml.data.get());
  // Into the file the caller prepared, so that it keeps the name, the
  // permissions and the place the caller gave it.
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) throw RunError(shownPath + ": cannot write the preset: " + std::strerror(errno));
  const UInt8* bytes = CFDataGetBytePtr(data);
  std::size_t left = static_cast<std::size_t>(CFDataGetLength(data));
  while (left > 0) {
    // write may take fewer bytes than asked: of 1000 it may take 600, and the next turn sends the
    // other 400.
    const ssize_t wrote = write(fd, bytes, left);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      // Saved first, since close may change errno; a write of zero bytes sets none, so it counts
      // as EIO.
      const int error = wrote < 0 ? errno : EIO;
      close(fd);
      throw RunError(shownPath + ": cannot write the preset: " + std::strerror(error));
    }
    bytes += wrote;
    left -= static_cast<std::size_t>(wrote);
  }
  if (close(fd) != 0) throw RunError(shownPath + ": cannot write the preset: " + std::strerror(errno));
}

}  // namespace render
