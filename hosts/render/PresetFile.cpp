#include "hosts/render/PresetFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "effect/CathedrixProperties.h"
#include "hosts/render/RenderOptions.h"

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
  return list;
}

void writePresetFile(CFPropertyListRef classInfo, const std::string& path, const std::string& shownPath) {
  CFHolder xml(CFPropertyListCreateXMLData(nullptr, classInfo));
  if (!xml.get()) throw RunError(shownPath + ": cannot write the preset: the effect's state is not a property list");
  const auto data = static_cast<CFDataRef>(xml.get());
  // Into the file the caller prepared, so that it keeps the name, the
  // permissions and the place the caller gave it.
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) throw RunError(shownPath + ": cannot write the preset: " + std::strerror(errno));
  const UInt8* bytes = CFDataGetBytePtr(data);
  std::size_t left = static_cast<std::size_t>(CFDataGetLength(data));
  while (left > 0) {
    const ssize_t wrote = write(fd, bytes, left);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      const int error = wrote < 0 ? errno : EIO;
      close(fd);
      throw RunError(shownPath + ": cannot write the preset: " + std::strerror(error));
    }
    bytes += wrote;
    left -= static_cast<std::size_t>(wrote);
  }
  if (close(fd) != 0) throw RunError(shownPath + ": cannot write the preset: " + std::strerror(errno));
}

std::string presetIRFilename(CFPropertyListRef classInfo) {
  if (!classInfo || CFGetTypeID(classInfo) != CFDictionaryGetTypeID()) return "";
  const void* value =
      CFDictionaryGetValue(static_cast<CFDictionaryRef>(classInfo), CFSTR(kCathedrixPresetKeyIRFilename));
  if (!value || CFGetTypeID(value) != CFStringGetTypeID()) return "";
  const auto string = static_cast<CFStringRef>(value);
  const CFIndex length = CFStringGetUTF8Length(string);
  std::vector<char> text(static_cast<std::size_t>(length) + 1, '\0');
  if (!CFStringGetCString(string, text.data(), static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8)) return "";
  return text.data();
}

}  // namespace render
