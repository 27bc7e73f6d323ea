// Property lists, XML and binary, through the platform's reader: from memory
// and from a file (as bundles read their Info.plist). What is read must
// write back as XML and read back equal.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "platform/CoreFoundation.h"

namespace {

std::string gPath;

void release(CFTypeRef object) {
  if (object) CFRelease(object);
}

// The XML text of a value, or "" when the writer refuses it. Compared as
// text, so that NaN reads back as equal to itself.
std::string xmlOf(CFPropertyListRef list) {
  CFDataRef xml = CFPropertyListCreateXMLData(nullptr, list);
  if (!xml) return "";
  std::string text(reinterpret_cast<const char*>(CFDataGetBytePtr(xml)), static_cast<std::size_t>(CFDataGetLength(xml)));
  CFRelease(xml);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::setUp();
  gPath = fuzz::scratchFile("input.plist");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CFDataRef bytes = CFDataCreate(nullptr, data, static_cast<CFIndex>(size));
  CFStringRef error = nullptr;
  CFPropertyListRef list = CFPropertyListCreateFromXMLData(nullptr, bytes, kCFPropertyListImmutable, &error);
  CFRelease(bytes);
  // Exactly one of a value and a reason.
  if (!list == !error) std::abort();
  release(error);

  fuzz::writeFile(gPath, data, size);
  CFStringRef fileError = nullptr;
  CFPropertyListRef fromFile = CFPropertyListCreateFromXMLFile(gPath.c_str(), &fileError);
  if (!fromFile == !fileError) std::abort();
  release(fileError);
  // The file reader and the memory reader agree.
  if (!list != !fromFile) std::abort();
  if (!list) return 0;
  const std::string text = xmlOf(list);
  if (xmlOf(fromFile) != text) std::abort();
  CFRelease(fromFile);

  // Written back, it reads back the same. Values that XML cannot carry (a
  // zero byte in a string) are refused by the writer, never written wrong.
  if (!text.empty()) {
    CFDataRef xml = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(text.data()), static_cast<CFIndex>(text.size()));
    CFStringRef againError = nullptr;
    CFPropertyListRef again = CFPropertyListCreateFromXMLData(nullptr, xml, kCFPropertyListImmutable, &againError);
    CFRelease(xml);
    if (!again || xmlOf(again) != text) std::abort();
    CFRelease(again);
    release(againError);
  }
  CFRelease(list);
  return 0;
}
