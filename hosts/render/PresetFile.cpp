/*
 * Moves the effect's class-info dictionary between memory and an XML property list, and reads or
 * replaces the IR path inside it. Reading checks that the file's top level is a dictionary.
 * Writing runs in a fixed order: copy the state, repair its name, check the strings in it,
 * serialise it, and only then open and fill the file. The repair and the check share one UTF-8
 * decoder and one test of what XML may hold, so they agree on what is acceptable.
 */
#include "hosts/render/PresetFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "effect/CathedrixProperties.h"
#include "hosts/render/FileIdentity.h"
#include "hosts/render/RenderOptions.h"

namespace render {

CFPropertyListRef readPresetFile(const std::string& path) {
  struct stat info {};
  // Asking stat first gives the system's own reason, such as a missing file; the property list
  // call below reports only a string.
  if (stat(path.c_str(), &info) != 0) throw RunError(path + ": cannot read the preset: " + std::strerror(errno));
  if (S_ISDIR(info.st_mode)) throw RunError(path + ": cannot read the preset: it is a folder");

  CFStringRef error = nullptr;
  CFPropertyListRef list = CFPropertyListCreateFromXMLFile(path.c_str(), &error);
  if (!list) {
    std::string reason = "not a property list";
    if (error) {
      // The direct pointer may be null even for a valid string; the reason then stays the general
      // one.
      if (const char* text = CFStringGetCStringPtr(error, kCFStringEncodingUTF8))
        reason += std::string(" (") + text + ")";
      CFRelease(error);
    }
    throw RunError(path + ": cannot read the preset: " + reason);
  }
  if (error) CFRelease(error);
  // Callers cast the result to a dictionary, so a list with an array or string at its top is
  // released and refused here.
  if (CFGetTypeID(list) != CFDictionaryGetTypeID()) {
    CFRelease(list);
    throw RunError(path + ": not a preset: the property list is not a dictionary");
  }
  return list;
}

namespace {

// One character of UTF-8 text: its code point, or -1 for a byte that does
// not start a well-formed sequence (overlong forms and surrogates included).
struct Decoded {
  long codePoint;
  std::size_t length;
};

// Needs at < text.size(). The lead byte gives the length and the first bits, and each continuation
// byte adds six more: C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9. A malformed sequence returns
// length 1, so that callers always advance and decoding resumes at the very next byte.
Decoded decodeAt(const std::string& text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  std::size_t length;
  long codePoint, smallest;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, codePoint = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, codePoint = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, codePoint = lead & 0x07, smallest = 0x10000;
  } else {
    return {-1, 1};
  }
  if (at + length > text.size()) return {-1, 1};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {-1, 1};
    codePoint = codePoint << 6 | (byte(at + i) & 0x3F);
  }
  // `smallest` rejects overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must
  // reach.
  if (codePoint < smallest || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return {-1, 1};
  return {codePoint, length};
}

// The characters XML 1.0 documents may hold, even as references.
bool xmlHolds(long c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Built with an explicit length, so a zero inside the string survives and the XML check can see
// it. A failed conversion gives "".
std::string utf8Of(CFStringRef string) {
  const CFIndex length = CFStringGetUTF8Length(string);
  std::vector<char> text(static_cast<std::size_t>(length) + 1, '\0');
  if (!CFStringGetCString(string, text.data(), static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8)) return "";
  return std::string(text.data(), static_cast<std::size_t>(length));
}

// `text` with every character XML cannot hold replaced by U+FFFD.
std::string holdableByXml(const std::string& text) {
  std::string result;
  for (std::size_t at = 0; at < text.size();) {
    // Each malformed byte gets a replacement of its own: a text ending in the cut-off sequence E2
    // 82 gains two U+FFFD.
    const Decoded c = decodeAt(text, at);
    if (c.codePoint >= 0 && xmlHolds(c.codePoint))
      result.append(text, at, c.length);
    else
      result += "\xEF\xBF\xBD";
    at += c.length;
  }
  return result;
}

// Throws RunError when a string anywhere in `value` holds a character XML
// cannot hold; `what` names the value for the message.
void requireHoldableByXml(CFTypeRef value, const std::string& what, const std::string& shownPath) {
  // Recurses through arrays and dictionaries. Values of other types, such as numbers and data,
  // pass unchecked because they carry no text. Array elements keep the name of their array in the
  // message.
  const CFTypeID type = CFGetTypeID(value);
  if (type == CFStringGetTypeID()) {
    const std::string character = characterXmlCannotHold(utf8Of(static_cast<CFStringRef>(value)));
    if (!character.empty())
      throw RunError(shownPath + ": cannot save the preset: " + what + " holds " + character +
                     ", which an XML property list cannot hold");
  } else if (type == CFArrayGetTypeID()) {
    const auto array = static_cast<CFArrayRef>(value);
    for (CFIndex i = 0; i < CFArrayGetCount(array); ++i)
      requireHoldableByXml(CFArrayGetValueAtIndex(array, i), what, shownPath);
  } else if (type == CFDictionaryGetTypeID()) {
    const auto dictionary = static_cast<CFDictionaryRef>(value);
    const auto count = static_cast<std::size_t>(CFDictionaryGetCount(dictionary));
    std::vector<const void*> keys(count), values(count);
    CFDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
    for (std::size_t i = 0; i < count; ++i) {
      const std::string key = CFGetTypeID(keys[i]) == CFStringGetTypeID() ? utf8Of(static_cast<CFStringRef>(keys[i])) : "";
      // The key is checked before its value, so a key quoted in a message about the value has
      // already passed.
      requireHoldableByXml(keys[i], "a key", shownPath);
      requireHoldableByXml(values[i], key == kCathedrixPresetKeyIRFilename ? "the IR path" : "the value of '" + key + "'",
                           shownPath);
    }
  }
}

}  // namespace

std::string characterXmlCannotHold(const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const Decoded c = decodeAt(text, at);
    if (c.codePoint < 0) return "a byte that is not UTF-8";
    if (!xmlHolds(c.codePoint)) {
      char name[32];
      // At least four hex digits: 1 prints as U+0001, 0xFFFE as U+FFFE.
      std::snprintf(name, sizeof name, "U+%04lX", static_cast<unsigned long>(c.codePoint));
      return name;
    }
    at += c.length;
  }
  return "";
}

void writePresetFile(CFPropertyListRef classInfo, const std::string& path, const std::string& shownPath) {
  if (CFGetTypeID(classInfo) != CFDictionaryGetTypeID())
    throw RunError(shownPath + ": cannot save the preset: the effect's state is not a dictionary");
  // The name only labels the preset: what XML cannot hold of it is replaced.
  CFMutableDictionaryRef state = CFDictionaryCreateMutableCopy(nullptr, 0, static_cast<CFDictionaryRef>(classInfo));
  // Releases the copy on every way out, the throws included. Working on a copy leaves the caller's
  // dictionary with its original name.
  const CFHolder owner(state);
  const void* name = CFDictionaryGetValue(state, CFSTR("name"));
  if (name && CFGetTypeID(name) == CFStringGetTypeID()) {
    const std::string text = utf8Of(static_cast<CFStringRef>(name));
    const std::string holdable = holdableByXml(text);
    if (holdable != text) {
      CFHolder replaced(CFStringCreateWithCString(nullptr, holdable.c_str(), kCFStringEncodingUTF8));
      CFDictionarySetValue(state, CFSTR("name"), replaced.get());
    }
  }
  // Runs after the name was repaired, so the name no longer fails here while any other string
  // still can.
  requireHoldableByXml(state, "the state", shownPath);

  CFHolder xml(CFPropertyListCreateXMLData(nullptr, state));
  if (!xml.get()) throw RunError(shownPath + ": cannot write the preset: the effect's state is not a property list");
  const auto data = static_cast<CFDataRef>(xml.get());
  // Into the file the caller prepared, so that it keeps the name, the
  // permissions and the place the caller gave it.
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) throw RunError(shownPath + ": cannot write the preset: " + std::strerror(errno));
  const UInt8* bytes = CFDataGetBytePtr(data);
  std::size_t left = static_cast<std::size_t>(CFDataGetLength(data));
  // write may take fewer bytes than asked, so the loop goes on from where it stopped. An
  // interrupted call is retried, and a result of 0 counts as an I/O error, since retrying it could
  // loop forever.
  while (left > 0) {
    const ssize_t wrote = write(fd, bytes, left);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      // Saved before close, which may overwrite errno.
      const int error = wrote < 0 ? errno : EIO;
      close(fd);
      throw RunError(shownPath + ": cannot write the preset: " + std::strerror(error));
    }
    bytes += wrote;
    left -= static_cast<std::size_t>(wrote);
  }
  // Some file systems report a failed write only at close, so its result decides success too.
  if (close(fd) != 0) throw RunError(shownPath + ": cannot write the preset: " + std::strerror(errno));
}

std::string presetIRFilename(CFPropertyListRef classInfo) {
  // A null or non-dictionary state, a missing key and a value that is not a string all read as "no
  // IR named".
  if (!classInfo || CFGetTypeID(classInfo) != CFDictionaryGetTypeID()) return "";
  const void* value =
      CFDictionaryGetValue(static_cast<CFDictionaryRef>(classInfo), CFSTR(kCathedrixPresetKeyIRFilename));
  if (!value || CFGetTypeID(value) != CFStringGetTypeID()) return "";
  return utf8Of(static_cast<CFStringRef>(value)).c_str();  // the effect reads the path up to a zero
}

CFPropertyListRef presetWithIRFilename(CFPropertyListRef classInfo, const std::string& irPath) {
  // Casts without checking, so classInfo must be a dictionary; a non-empty result from
  // presetIRFilename proves that.
  CFMutableDictionaryRef copy = CFDictionaryCreateMutableCopy(nullptr, 0, static_cast<CFDictionaryRef>(classInfo));
  CFHolder path(CFStringCreateWithCString(nullptr, irPath.c_str(), kCFStringEncodingUTF8));
  CFDictionarySetValue(copy, CFSTR(kCathedrixPresetKeyIRFilename), path.get());
  return copy;
}

std::string resolveBesidePreset(const std::string& irPath, const std::string& presetPath) {
  // An empty path stays empty, so that "no IR" does not turn into the preset's folder. With
  // folderOf giving /p, irs/a.wav becomes /p/irs/a.wav. A relative preset folder gives a result
  // that is still relative, which is why RenderJob passes it through absolutePath.
  if (irPath.empty() || irPath[0] == '/') return irPath;
  return folderOf(presetPath) + "/" + irPath;
}

}  // namespace render
