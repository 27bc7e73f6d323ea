/*
 * Reads and edits preset dictionaries through CoreFoundation and turns them into XML property
 * lists. Strings are converted to UTF-8 and walked one character at a time by decodeAt, whose
 * result is tested against the XML character range. On export, presetXml works on its own copy: it
 * mends the name first, then searches the whole dictionary recursively, and serialises when that
 * search finds nothing. The other public functions read, replace or resolve the IR path, or test a
 * text; no state is kept between calls.
 */
#include "hosts/client/PresetState.h"

#include <cstdio>
#include <vector>

#include "effect/CathedrixProperties.h"

namespace cathedrix {

namespace {

// One character of UTF-8 text: its code point, or -1 for a byte that does
// not start a well-formed sequence (overlong forms and surrogates included).
struct Decoded {
  long codePoint;
  std::size_t length;
};

// `at` must be below text.size(). The lead byte gives the length, and each following byte adds six
// bits: C3 A9 starts with 3, then becomes 3 << 6 | 0x29 = 0xE9 with length 2.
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
  // `smallest` catches overlong forms: C0 80 decodes to 0, below 0x80, so a zero cannot hide in
  // two bytes.
  if (codePoint < smallest || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return {-1, 1};
  return {codePoint, length};
}

// The characters XML 1.0 documents may hold, even as references.
bool xmlHolds(long c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

std::string utf8Of(CFStringRef string) {
  const CFIndex length = CFStringGetUTF8Length(string);
  // The extra byte is room for the terminator CFStringGetCString writes; the explicit length below
  // keeps zeros inside the string, so the XML check can see them.
  std::vector<char> text(static_cast<std::size_t>(length) + 1, '\0');
  if (!CFStringGetCString(string, text.data(), static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8)) return "";
  return std::string(text.data(), static_cast<std::size_t>(length));
}

// `text` with every character XML cannot hold replaced by U+FFFD.
std::string holdableByXml(const std::string& text) {
  std::string result;
  for (std::size_t at = 0; at < text.size();) {
    const Decoded c = decodeAt(text, at);
    // Malformed bytes are replaced one by one: the cut-off pair E2 82 yields two replacement
    // characters. Text XML can hold comes out byte for byte unchanged.
    if (c.codePoint >= 0 && xmlHolds(c.codePoint))
      result.append(text, at, c.length);
    else
      result += "\xEF\xBF\xBD";
    at += c.length;
  }
  return result;
}

// Where a string anywhere in `value` holds a character XML cannot hold, as
// "the IR path holds U+0001, which an XML property list cannot hold"; ""
// when none does. `what` names the value.
std::string findUnholdable(CFTypeRef value, const std::string& what) {
  // Recurses through arrays and dictionaries and stops at the first problem. Values of other
  // types, such as numbers, fall through to "".
  const CFTypeID type = CFGetTypeID(value);
  if (type == CFStringGetTypeID()) {
    const std::string character = characterXmlCannotHold(utf8Of(static_cast<CFStringRef>(value)));
    if (!character.empty()) return what + " holds " + character + ", which an XML property list cannot hold";
  } else if (type == CFArrayGetTypeID()) {
    const auto array = static_cast<CFArrayRef>(value);
    for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
      std::string problem = findUnholdable(CFArrayGetValueAtIndex(array, i), what);
      if (!problem.empty()) return problem;
    }
  } else if (type == CFDictionaryGetTypeID()) {
    const auto dictionary = static_cast<CFDictionaryRef>(value);
    const auto count = static_cast<std::size_t>(CFDictionaryGetCount(dictionary));
    std::vector<const void*> keys(count), values(count);
    CFDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
    for (std::size_t i = 0; i < count; ++i) {
      const std::string key =
          CFGetTypeID(keys[i]) == CFStringGetTypeID() ? utf8Of(static_cast<CFStringRef>(keys[i])) : "";
      // The key is tested before its value, so by the time its text is quoted in a message it
      // holds nothing XML would refuse.
      std::string problem = findUnholdable(keys[i], "a key");
      if (problem.empty())
        problem = findUnholdable(values[i], key == kCathedrixPresetKeyIRFilename ? "the IR path"
                                                                                : "the value of '" + key + "'");
      if (!problem.empty()) return problem;
    }
  }
  return "";
}

}  // namespace

std::string characterXmlCannotHold(const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const Decoded c = decodeAt(text, at);
    if (c.codePoint < 0) return "a byte that is not UTF-8";
    if (!xmlHolds(c.codePoint)) {
      char name[32];
      std::snprintf(name, sizeof name, "U+%04lX", static_cast<unsigned long>(c.codePoint));
      return name;
    }
    at += c.length;
  }
  return "";
}

std::string presetIRFilename(CFPropertyListRef state) {
  if (!state || CFGetTypeID(state) != CFDictionaryGetTypeID()) return "";
  const void* value = CFDictionaryGetValue(static_cast<CFDictionaryRef>(state), CFSTR(kCathedrixPresetKeyIRFilename));
  if (!value || CFGetTypeID(value) != CFStringGetTypeID()) return "";
  return utf8Of(static_cast<CFStringRef>(value)).c_str();  // the effect reads the path up to a zero
}

CFReference presetWithIRFilename(CFPropertyListRef state, const std::string& irPath) {
  // `state` must be a dictionary, as the cast is not tested here. The change goes into a copy, so
  // the caller's preset keeps its path.
  CFMutableDictionaryRef copy = CFDictionaryCreateMutableCopy(nullptr, 0, static_cast<CFDictionaryRef>(state));
  CFReference path(CFStringCreateWithCString(nullptr, irPath.c_str(), kCFStringEncodingUTF8));
  CFDictionarySetValue(copy, CFSTR(kCathedrixPresetKeyIRFilename), path.get());
  return CFReference(copy);
}

std::string resolveBesidePreset(const std::string& irPath, const std::string& presetPath) {
  if (irPath.empty() || irPath[0] == '/') return irPath;
  const std::size_t slash = presetPath.rfind('/');
  if (slash == std::string::npos) return irPath;
  // Keeps the slash: "IRs/a.wav" beside "/p/x.aupreset" gives "/p/IRs/a.wav".
  return presetPath.substr(0, slash + 1) + irPath;
}

PresetXml presetXml(CFPropertyListRef state) {
  PresetXml result;
  if (CFGetTypeID(state) != CFDictionaryGetTypeID()) {
    result.problem = "the effect's state is not a dictionary";
    return result;
  }
  // A shallow copy is enough, because just the top-level name entry is replaced.
  CFMutableDictionaryRef copy = CFDictionaryCreateMutableCopy(nullptr, 0, static_cast<CFDictionaryRef>(state));
  const CFReference owner(copy);
  const void* name = CFDictionaryGetValue(copy, CFSTR("name"));
  if (name && CFGetTypeID(name) == CFStringGetTypeID()) {
    const std::string text = utf8Of(static_cast<CFStringRef>(name));
    const std::string holdable = holdableByXml(text);
    if (holdable != text) {
      // A zero in the name has become U+FFFD by now, so c_str() passes the whole text.
      CFReference replaced(CFStringCreateWithCString(nullptr, holdable.c_str(), kCFStringEncodingUTF8));
      CFDictionarySetValue(copy, CFSTR("name"), replaced.get());
    }
  }
  // Has to follow the name's replacement; before it, one bad character in a label would stop the
  // whole export.
  result.problem = findUnholdable(copy, "the state");
  if (!result.problem.empty()) return result;
  result.data = CFReference(CFPropertyListCreateXMLData(nullptr, copy));
  if (!result.data) result.problem = "the effect's state is not a property list";
  return result;
}

}  // namespace cathedrix
