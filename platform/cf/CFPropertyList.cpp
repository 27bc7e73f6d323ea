// Property lists in XML (and binary, for reading) through libplist.
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include "platform/CoreFoundation.h"
#include "platform/internal/CFObject.h"
#include "platform/internal/PropertyListScan.h"
#include "support/LogSink.h"

namespace {

// Deeper trees are refused rather than risking the stack (ScanPropertyList
// keeps them from libplist in the first place).
constexpr int kMaxDepth = kCFPropertyListMaxDepth;
// Larger files are refused: state files and Info.plists are small.
constexpr off_t kMaxFileSize = 64 * 1024 * 1024;

CFStringRef MakeMessage(const std::string& text) {
  return CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
}

// The string is newly created, so a caller that passes errorString has to release it.
void SetError(CFStringRef* errorString, const std::string& text) {
  if (errorString) *errorString = MakeMessage(text);
}

// libplist tree -> our objects. NULL for anything we do not keep (dates, uids)
// or too deep; containers skip such entries.
CFTypeRef FromPlist(plist_t node, int depth) {
  // The top value has depth 0, and a value at exactly kMaxDepth is still accepted.
  if (!node || depth > kMaxDepth) return nullptr;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return value ? kCFBooleanTrue : kCFBooleanFalse;
    }
    case PLIST_UINT: {
      uint64_t raw = 0;
      plist_get_uint_val(node, &raw);
      // libplist keeps negative integers in two's complement.
      SInt64 value = static_cast<SInt64>(raw);
      // The cast keeps the bits: raw 0xFFFFFFFFFFFFFFFF arrives here as -1.
      return CFNumberCreate(nullptr, kCFNumberSInt64Type, &value);
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      return CFNumberCreate(nullptr, kCFNumberFloat64Type, &value);
    }
    case PLIST_STRING: {
      // Not plist_get_string_val: it aborts the process on a string holding
      // a zero character (the scan refuses those first).
      uint64_t length = 0;
      // Points into the node itself, so it is not freed here and is gone once the tree is.
      const char* text = plist_get_string_ptr(node, &length);
      if (text && std::memchr(text, 0, static_cast<std::size_t>(length))) return nullptr;
      return CFStringCreateWithCString(nullptr, text ? text : "", kCFStringEncodingUTF8);
    }
    case PLIST_DATA: {
      char* bytes = nullptr;
      uint64_t length = 0;
      // Hands out a copy of the bytes, which is why they are freed after the data object is made.
      plist_get_data_val(node, &bytes, &length);
      CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes), static_cast<CFIndex>(length));
      std::free(bytes);
      return data;
    }
    case PLIST_ARRAY: {
      CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
      plist_array_iter iter = nullptr;
      plist_array_new_iter(node, &iter);
      if (!iter) return array;
      for (;;) {
        plist_t child = nullptr;
        plist_array_next_item(node, iter, &child);
        if (!child) break;
        CFTypeRef item = FromPlist(child, depth + 1);
        // A dropped entry leaves no gap: 1, a date, 2 becomes an array of 1 and 2, so later
        // indexes differ from the file.
        if (item) CFArrayAppendValue(array, item);
        // The array's callbacks retain what is appended, so our own reference has to go.
        CFRelease(item);
      }
      std::free(iter);
      return array;
    }
    case PLIST_DICT: {
      CFMutableDictionaryRef dict = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                              &kCFTypeDictionaryValueCallBacks);
      plist_dict_iter iter = nullptr;
      plist_dict_new_iter(node, &iter);
      if (!iter) return dict;
      // One entry per key, checked in linear time (libplist already keeps
      // one value per key; this holds whatever it hands over).
      std::unordered_set<std::string> seen;
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        // The key is a copy to be freed on each round; the value still belongs to the tree.
        plist_dict_next_item(node, iter, &key, &value);
        if (!key) break;
        // The first entry for a key wins. A key is marked as seen even when its value is then
        // dropped, so a later repeat does not take its place.
        CFTypeRef item = seen.insert(key).second ? FromPlist(value, depth + 1) : nullptr;
        if (item) {
          CFStringRef keyString = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
          cathedrix::cf::DictionaryAppendUnchecked(dict, keyString, item);
          CFRelease(keyString);
          CFRelease(item);
        }
        std::free(key);
      }
      std::free(iter);
      return dict;
    }
    default:
      return nullptr;
  }
}

// Our objects -> libplist tree; NULL (and *why) for anything that is not a
// property list.
plist_t ToPlist(CFTypeRef object, int depth, std::string* why) {
  // Also ends the recursion for a container that holds itself.
  if (depth > kMaxDepth) {
    *why = "nested too deeply";
    return nullptr;
  }
  const CFTypeID type = CFGetTypeID(object);
  if (type == CFBooleanGetTypeID()) return plist_new_bool(CFBooleanGetValue(static_cast<CFBooleanRef>(object)));
  if (type == CFNumberGetTypeID()) {
    auto number = static_cast<CFNumberRef>(object);
    if (CFNumberIsFloatType(number)) {
      double value = 0;
      CFNumberGetValue(number, kCFNumberFloat64Type, &value);
      return plist_new_real(value);
    }
    SInt64 value = 0;
    CFNumberGetValue(number, kCFNumberSInt64Type, &value);
    // Negative numbers go out in two's complement, the pattern FromPlist() casts back.
    return plist_new_uint(static_cast<uint64_t>(value));
  }
  if (type == CFStringGetTypeID()) {
    auto string = static_cast<CFStringRef>(object);
    if (std::memchr(string->bytes, 0, static_cast<std::size_t>(string->byteLength))) {
      *why = "a string holds a zero byte";
      return nullptr;
    }
    // Reads up to the terminator, so a zero byte inside would cut the text short; the test above
    // refuses such strings.
    return plist_new_string(string->bytes);
  }
  if (type == CFDataGetTypeID()) {
    auto data = static_cast<CFDataRef>(object);
    return plist_new_data(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                          static_cast<uint64_t>(CFDataGetLength(data)));
  }
  if (type == CFArrayGetTypeID()) {
    auto array = static_cast<CFArrayRef>(object);
    plist_t node = plist_new_array();
    for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
      plist_t item = ToPlist(CFArrayGetValueAtIndex(array, i), depth + 1, why);
      // One value that cannot be converted fails the whole tree, where FromPlist() would skip it.
      // Each level frees its own unfinished node on the way out.
      if (!item) {
        plist_free(node);
        return nullptr;
      }
      // The node now owns the item, so freeing the node later frees the item with it.
      plist_array_append_item(node, item);
    }
    return node;
  }
  if (type == CFDictionaryGetTypeID()) {
    auto dict = static_cast<CFDictionaryRef>(object);
    plist_t node = plist_new_dict();
    for (CFIndex i = 0; i < dict->count; ++i) {
      // libplist keys are plain C strings, so a number or other object cannot serve as a key.
      if (CFGetTypeID(dict->keys[i]) != CFStringGetTypeID()) {
        *why = "a dictionary key is not a string";
        plist_free(node);
        return nullptr;
      }
      plist_t item = ToPlist(dict->values[i], depth + 1, why);
      if (!item) {
        plist_free(node);
        return nullptr;
      }
      plist_dict_set_item(node, static_cast<CFStringRef>(dict->keys[i])->bytes, item);
    }
    return node;
  }
  *why = "a value is not a property-list type";
  return nullptr;
}

CFPropertyListRef ParseMemory(const char* bytes, std::size_t length, CFStringRef* errorString) {
  if (length == 0) {
    SetError(errorString, "empty property list");
    return nullptr;
  }
  if (length > static_cast<std::size_t>(kMaxFileSize)) {
    SetError(errorString, "property list too large");
    return nullptr;
  }
  plist_t root = nullptr;
  // The limit above, 67108864 bytes, fits easily in 32 bits, so the cast loses nothing.
  const auto size = static_cast<uint32_t>(length);
  const bool binary = plist_is_binary(bytes, size);
  // Has to run before the parser. The depth test in FromPlist() comes after libplist has built the
  // tree, too late to spare libplist the deep nesting. An empty answer means go on.
  const std::string refused = cathedrix::cf::ScanPropertyList(bytes, length, binary);
  if (!refused.empty()) {
    SetError(errorString, refused);
    return nullptr;
  }
  if (binary)
    plist_from_bin(bytes, size, &root);
  else
    plist_from_xml(bytes, size, &root);
  if (!root) {
    SetError(errorString, "not a property list");
    return nullptr;
  }
  // The result is made of our own objects, so the tree can be freed at once.
  CFPropertyListRef result = FromPlist(root, 0);
  plist_free(root);
  // Reached for a file that is well formed but has, for example, a lone date at the top.
  if (!result) SetError(errorString, "property list holds no value we keep");
  return result;
}

}  // namespace

extern "C" {

CFPropertyListRef CFPropertyListCreateFromXMLFile(const char* path, CFStringRef* errorString) {
  // Cleared first, so that after a success the caller finds null and not a leftover pointer.
  if (errorString) *errorString = nullptr;
  if (!path) {
    SetError(errorString, "no path");
    return nullptr;
  }
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetError(errorString, std::string("cannot open: ") + std::strerror(errno));
    return nullptr;
  }
  struct stat info;
  // Asks the open descriptor, not the path, so type and size belong to the file being read even if
  // the path is replaced meanwhile. A folder opens for reading without an error and is refused
  // here.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    SetError(errorString, "not a regular file");
    return nullptr;
  }
  // Tested before the buffer is allocated. A file of exactly 64 MiB passes.
  if (info.st_size > kMaxFileSize) {
    ::close(fd);
    SetError(errorString, "property list too large");
    return nullptr;
  }
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    // One read may return less than asked for, so each round goes on from where the last one
    // ended.
    const ssize_t got = ::read(fd, &bytes[done], bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  ::close(fd);
  // If the file shrank after fstat, fewer bytes arrive than the buffer holds. Cutting the unread
  // tail keeps its zero bytes from the parser.
  bytes.resize(done);
  return ParseMemory(bytes.data(), bytes.size(), errorString);
}

CFDataRef CFPropertyListCreateXMLData(CFAllocatorRef, CFPropertyListRef plist) {
  std::string why;
  plist_t root = ToPlist(plist, 0, &why);
  if (!root) {
    LogSink::Line(LogSink::Stream::Err) << "CFPropertyListCreateXMLData(): " << why;
    return nullptr;
  }
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(root, &xml, &length);
  plist_free(root);
  if (!xml) return nullptr;
  CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(xml), static_cast<CFIndex>(length));
  // libplist allocated this text, so it goes back through libplist's own function, after the data
  // object has been made from it.
  plist_to_xml_free(xml);
  return data;
}

CFPropertyListRef CFPropertyListCreateFromXMLData(CFAllocatorRef, CFDataRef xmlData, CFOptionFlags,
                                                  CFStringRef* errorString) {
  if (errorString) *errorString = nullptr;
  if (CFGetTypeID(xmlData) != CFDataGetTypeID()) {
    SetError(errorString, "no data");
    return nullptr;
  }
  // Accepts binary lists as well, since ParseMemory() tells the formats apart by their content.
  // The options argument is ignored.
  return ParseMemory(reinterpret_cast<const char*>(CFDataGetBytePtr(xmlData)),
                     static_cast<std::size_t>(CFDataGetLength(xmlData)), errorString);
}

// Returns paramErr for a missing path or a value that cannot be stored, memFullErr when no XML
// comes back, and fnfErr when the file cannot be written.
OSStatus CFPropertyListWriteToXMLFile(CFPropertyListRef plist, const char* path) {
  if (!path || !*path) return paramErr;
  std::string why;
  plist_t root = ToPlist(plist, 0, &why);
  if (!root) {
    LogSink::Line(LogSink::Stream::Err) << "CFPropertyListWriteToXMLFile(): " << why;
    return paramErr;
  }
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(root, &xml, &length);
  plist_free(root);
  if (!xml) return memFullErr;

  // Written beside the target and renamed over it, so a failure never leaves
  // a half-written file in place.
  std::string temporary = std::string(path) + ".XXXXXX";
  // Replaces the X's in place, so temporary holds the real name from here on. The file sits in the
  // target's folder because rename cannot cross file systems. It starts out readable by its owner
  // alone, hence the fchmod below.
  const int fd = ::mkstemp(&temporary[0]);
  if (fd < 0) {
    plist_to_xml_free(xml);
    return fnfErr;
  }
  ::fchmod(fd, 0644);
  std::size_t done = 0;
  bool ok = true;
  while (done < length) {
    // A write may take fewer bytes than offered; the loop sends the rest from done onward. An
    // interrupted call is simply repeated.
    const ssize_t wrote = ::write(fd, xml + done, length - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(wrote);
  }
  plist_to_xml_free(xml);
  // Some file systems report a failed write only at close, so this result counts before the
  // rename.
  if (::close(fd) != 0) ok = false;
  // Runs only after a complete write and a clean close. Readers of path see either the old file or
  // the new one.
  if (ok && ::rename(temporary.c_str(), path) != 0) ok = false;
  // On failure the temporary file is removed and the target keeps its former content.
  if (!ok) {
    ::unlink(temporary.c_str());
    LogSink::Line(LogSink::Stream::Err) << "CFPropertyListWriteToXMLFile(): cannot write " << path;
    return fnfErr;
  }
  return noErr;
}

}  // extern "C"
