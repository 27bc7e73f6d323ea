// The value tree and property-list files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/CoreFoundation.h"
#include "tests/support/TestFiles.h"

namespace {

// A scratch folder removed at the end of each test.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = testsupport::temporaryPattern("cathedrix-cf");
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

CFStringRef Str(const char* text) { return CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8); }

std::string Utf8(CFStringRef string) {
  const char* p = CFStringGetCStringPtr(string, kCFStringEncodingUTF8);
  return p ? std::string(p, static_cast<std::size_t>(CFStringGetUTF8Length(string))) : std::string("<null>");
}

// "Kathédrale ☃ 𝄞": two-, three- and four-byte sequences.
const char kNonAscii[] = "Kath\xC3\xA9" "drale \xE2\x98\x83 \xF0\x9D\x84\x9E";

}  // namespace

TEST(CoreFoundation, StringsKeepTheirBytesAndCountUtf16Units) {
  CFStringRef s = Str(kNonAscii);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(CFGetTypeID(s), CFStringGetTypeID());
  EXPECT_EQ(CFStringGetUTF8Length(s), static_cast<CFIndex>(sizeof kNonAscii - 1));
  EXPECT_EQ(CFStringGetLength(s), 15);  // the clef takes two UTF-16 units
  EXPECT_EQ(Utf8(s), kNonAscii);

  char exact[sizeof kNonAscii];
  EXPECT_TRUE(CFStringGetCString(s, exact, sizeof exact, kCFStringEncodingUTF8));
  EXPECT_STREQ(exact, kNonAscii);
  char small[sizeof kNonAscii - 1];
  EXPECT_FALSE(CFStringGetCString(s, small, sizeof small, kCFStringEncodingUTF8));
  EXPECT_EQ(small[0], 0);
  EXPECT_FALSE(CFStringGetCString(s, exact, sizeof exact, kCFStringEncodingASCII));
  EXPECT_EQ(CFStringGetCStringPtr(s, kCFStringEncodingASCII), nullptr);

  CFStringRef latin = CFStringCreateWithCString(nullptr, "caf\xE9", kCFStringEncodingISOLatin1);
  EXPECT_EQ(Utf8(latin), "caf\xC3\xA9");
  char back[8];
  EXPECT_TRUE(CFStringGetCString(latin, back, sizeof back, kCFStringEncodingISOLatin1));
  EXPECT_STREQ(back, "caf\xE9");
  CFRelease(latin);
  CFRelease(s);

  // Constant strings are shared and immortal.
  EXPECT_EQ(CFSTR("name"), CFSTR("name"));
  CFRelease(CFSTR("name"));
  EXPECT_EQ(Utf8(CFSTR("name")), "name");

  // Hostile arguments answer quietly.
  EXPECT_EQ(CFStringCreateWithCString(nullptr, nullptr, kCFStringEncodingUTF8), nullptr);
  EXPECT_FALSE(CFStringGetCString(nullptr, back, sizeof back, kCFStringEncodingUTF8));
  EXPECT_FALSE(CFStringGetCString(CFSTR("x"), nullptr, 0, kCFStringEncodingUTF8));
  EXPECT_EQ(CFStringGetLength(nullptr), 0);
  EXPECT_EQ(CFGetTypeID(nullptr), 0u);
  int notAnObject = 7;
  EXPECT_EQ(CFGetTypeID(&notAnObject), 0u);
  CFRelease(nullptr);
}

TEST(CoreFoundation, NumbersConvertAndSayWhenTheyLoseTheValue) {
  const SInt32 i32 = -70000;
  CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &i32);
  SInt64 i64 = 0;
  EXPECT_TRUE(CFNumberGetValue(n, kCFNumberSInt64Type, &i64));
  EXPECT_EQ(i64, -70000);
  SInt16 i16 = 0;
  EXPECT_FALSE(CFNumberGetValue(n, kCFNumberSInt16Type, &i16));
  EXPECT_EQ(i16, -32768);
  Float64 f64 = 0;
  EXPECT_TRUE(CFNumberGetValue(n, kCFNumberFloat64Type, &f64));
  EXPECT_EQ(f64, -70000.0);
  EXPECT_FALSE(CFNumberIsFloatType(n));
  CFRelease(n);

  const Float32 f = 0.25f;
  n = CFNumberCreate(nullptr, kCFNumberFloat32Type, &f);
  SInt32 truncated = 9;
  EXPECT_FALSE(CFNumberGetValue(n, kCFNumberSInt32Type, &truncated));
  EXPECT_EQ(truncated, 0);
  Float32 same = 0;
  EXPECT_TRUE(CFNumberGetValue(n, kCFNumberFloat32Type, &same));
  EXPECT_EQ(same, 0.25f);
  EXPECT_TRUE(CFNumberIsFloatType(n));
  CFRelease(n);

  const Float64 nan = std::nan("");
  n = CFNumberCreate(nullptr, kCFNumberFloat64Type, &nan);
  EXPECT_FALSE(CFNumberGetValue(n, kCFNumberSInt32Type, &truncated));
  CFRelease(n);
  EXPECT_EQ(CFNumberCreate(nullptr, kCFNumberSInt32Type, nullptr), nullptr);
  EXPECT_EQ(CFNumberCreate(nullptr, static_cast<CFNumberType>(99), &i32), nullptr);
}

TEST(CoreFoundation, ContainersRetainWhatTheyHoldAndCompareByValue) {
  CFStringRef value = Str("value");
  CFMutableDictionaryRef dict =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(dict, CFSTR("key"), value);
  EXPECT_EQ(CFGetRetainCount(value), 2);
  // A key made elsewhere with the same text finds the same entry.
  CFStringRef key = Str("key");
  EXPECT_EQ(CFDictionaryGetValue(dict, key), value);
  CFStringRef other = Str("other");
  CFDictionarySetValue(dict, key, other);
  EXPECT_EQ(CFDictionaryGetCount(dict), 1);
  EXPECT_EQ(CFGetRetainCount(value), 1);
  EXPECT_EQ(CFDictionaryGetValue(dict, CFSTR("key")), other);
  CFDictionarySetValue(dict, nullptr, other);
  CFDictionarySetValue(dict, CFSTR("none"), nullptr);
  EXPECT_EQ(CFDictionaryGetCount(dict), 1);

  CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  for (int i = 0; i < 100; ++i) CFArrayAppendValue(array, value);
  EXPECT_EQ(CFArrayGetCount(array), 100);
  EXPECT_EQ(CFGetRetainCount(value), 101);
  EXPECT_EQ(CFArrayGetValueAtIndex(array, 100), nullptr);
  EXPECT_EQ(CFArrayGetValueAtIndex(array, -1), nullptr);
  CFArrayRemoveValueAtIndex(array, 0);
  EXPECT_EQ(CFGetRetainCount(value), 100);
  CFDictionarySetValue(dict, CFSTR("list"), array);
  CFRelease(array);

  CFMutableDictionaryRef copy = CFDictionaryCreateMutableCopy(nullptr, 0, dict);
  EXPECT_TRUE(CFEqual(copy, dict));
  CFDictionaryRemoveValue(copy, CFSTR("list"));
  EXPECT_FALSE(CFEqual(copy, dict));
  CFRelease(copy);

  CFRelease(dict);  // releases the array, and with it 99 references to value
  EXPECT_EQ(CFGetRetainCount(value), 1);
  CFRelease(value);
  CFRelease(other);
  CFRelease(key);

  // Immutable containers refuse changes.
  const void* items[] = {CFSTR("a")};
  CFArrayRef fixed = CFArrayCreate(nullptr, items, 1, &kCFTypeArrayCallBacks);
  CFArrayAppendValue(const_cast<CFMutableArrayRef>(fixed), CFSTR("b"));
  EXPECT_EQ(CFArrayGetCount(fixed), 1);
  CFRelease(fixed);
}

TEST(CoreFoundation, DataAndUrlsHoldTheirBytes) {
  const UInt8 bytes[] = {0, 1, 2, 255};
  CFDataRef data = CFDataCreate(nullptr, bytes, 4);
  ASSERT_EQ(CFDataGetLength(data), 4);
  EXPECT_EQ(CFDataGetBytePtr(data)[3], 255);
  CFRelease(data);
  EXPECT_EQ(CFDataCreate(nullptr, nullptr, 4), nullptr);

  const std::string path = std::string("/tmp/") + kNonAscii + "/file.wav";
  CFURLRef url = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path.data()),
                                                         static_cast<CFIndex>(path.size()), false);
  UInt8 buffer[256];
  ASSERT_TRUE(CFURLGetFileSystemRepresentation(url, true, buffer, sizeof buffer));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer)), path);
  EXPECT_FALSE(CFURLGetFileSystemRepresentation(url, true, buffer, static_cast<CFIndex>(path.size())));
  CFStringRef copied = CFURLCopyPath(url);
  EXPECT_EQ(Utf8(copied), path);
  CFRelease(copied);
  CFRelease(url);

  CFURLRef dir = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>("/tmp/x.bundle"), 13, true);
  CFStringRef dirPath = CFURLCopyPath(dir);
  EXPECT_EQ(Utf8(dirPath), "/tmp/x.bundle/");
  CFRelease(dirPath);
  CFRelease(dir);
}

TEST(PropertyList, XmlFileRoundTripKeepsEveryValue) {
  TempFolder folder;
  CFMutableDictionaryRef dict =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFStringRef name = Str(kNonAscii);
  CFDictionarySetValue(dict, CFSTR("name"), name);
  // Markup characters in a string and in a key.
  CFDictionarySetValue(dict, CFSTR("<&key>"), CFSTR("a < b & c > d"));
  const SInt32 negative = -1;
  CFNumberRef minusOne = CFNumberCreate(nullptr, kCFNumberSInt32Type, &negative);
  CFDictionarySetValue(dict, CFSTR("version"), minusOne);
  const SInt32 code = static_cast<SInt32>(CATHEDRIX_FOURCC("aufx"));
  CFNumberRef type = CFNumberCreate(nullptr, kCFNumberSInt32Type, &code);
  CFDictionarySetValue(dict, CFSTR("type"), type);
  const Float64 real = 0.1;
  CFNumberRef tenth = CFNumberCreate(nullptr, kCFNumberFloat64Type, &real);
  CFDictionarySetValue(dict, CFSTR("real"), tenth);
  UInt8 bytes[256];
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<UInt8>(i);
  CFDataRef data = CFDataCreate(nullptr, bytes, sizeof bytes);
  CFDictionarySetValue(dict, CFSTR("data"), data);
  CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  CFArrayAppendValue(array, kCFBooleanTrue);
  CFArrayAppendValue(array, kCFBooleanFalse);
  CFArrayAppendValue(array, CFSTR(""));
  CFDictionarySetValue(dict, CFSTR("list"), array);

  const std::string path = folder.File(std::string(kNonAscii) + ".aupreset");
  ASSERT_EQ(CFPropertyListWriteToXMLFile(dict, path.c_str()), noErr);
  CFStringRef error = nullptr;
  CFPropertyListRef back = CFPropertyListCreateFromXMLFile(path.c_str(), &error);
  ASSERT_NE(back, nullptr) << Utf8(error);
  EXPECT_TRUE(CFEqual(back, dict));
  auto backDict = static_cast<CFDictionaryRef>(back);
  EXPECT_EQ(Utf8(static_cast<CFStringRef>(CFDictionaryGetValue(backDict, CFSTR("name")))), kNonAscii);
  SInt32 readBack = 0;
  CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(backDict, CFSTR("version"))), kCFNumberSInt32Type,
                   &readBack);
  EXPECT_EQ(readBack, -1);
  CFBooleanRef first = static_cast<CFBooleanRef>(
      CFArrayGetValueAtIndex(static_cast<CFArrayRef>(CFDictionaryGetValue(backDict, CFSTR("list"))), 0));
  EXPECT_TRUE(CFBooleanGetValue(first));

  // The in-memory form reads back the same.
  CFDataRef xml = CFPropertyListCreateXMLData(nullptr, dict);
  ASSERT_NE(xml, nullptr);
  CFPropertyListRef fromData = CFPropertyListCreateFromXMLData(nullptr, xml, kCFPropertyListImmutable, nullptr);
  EXPECT_TRUE(CFEqual(fromData, dict));

  for (CFTypeRef object : {static_cast<CFTypeRef>(fromData), static_cast<CFTypeRef>(xml), back,
                           static_cast<CFTypeRef>(dict), static_cast<CFTypeRef>(name), static_cast<CFTypeRef>(minusOne),
                           static_cast<CFTypeRef>(type), static_cast<CFTypeRef>(tenth), static_cast<CFTypeRef>(data),
                           static_cast<CFTypeRef>(array)})
    CFRelease(object);
}

TEST(PropertyList, BrokenFilesGiveAnErrorAndNoValue) {
  TempFolder folder;
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += "<array>";
  for (int i = 0; i < 2000; ++i) deep += "</array>";
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"random bytes", std::string("\x01\xff\x7f garbage \x00\x80", 14)},
      {"truncated", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><str"},
      {"mismatched tags", "<plist version=\"1.0\"><dict><key>a</key><string>x</integer></dict></plist>"},
      {"deep nesting", "<plist version=\"1.0\">" + deep + "</plist>"},
      {"binary header only", "bplist00"},
  };
  for (const auto& c : cases) {
    const std::string path = folder.File("broken.plist");
    WriteFile(path, c.bytes);
    CFStringRef error = nullptr;
    CFPropertyListRef value = CFPropertyListCreateFromXMLFile(path.c_str(), &error);
    // Deep nesting may parse; whatever comes back is a whole value or nothing.
    if (value) {
      EXPECT_STREQ(c.what, "deep nesting");
      CFRelease(value);
    } else {
      EXPECT_NE(error, nullptr) << c.what;
    }
    CFRelease(error);
  }
  CFStringRef error = nullptr;
  EXPECT_EQ(CFPropertyListCreateFromXMLFile(folder.File("missing.plist").c_str(), &error), nullptr);
  EXPECT_NE(error, nullptr);
  CFRelease(error);
  EXPECT_EQ(CFPropertyListCreateFromXMLFile(folder.path().c_str(), nullptr), nullptr);
  EXPECT_EQ(CFPropertyListCreateFromXMLFile(nullptr, nullptr), nullptr);
}

TEST(PropertyList, AHundredThousandKeyDictionaryLoads) {
  TempFolder folder;
  std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>";
  for (int i = 0; i < 100000; ++i) xml += "<key>k" + std::to_string(i) + "</key><integer>" + std::to_string(i) + "</integer>";
  // A duplicate key leaves one entry (the parser keeps the later value).
  xml += "<key>k7</key><integer>-7</integer></dict></plist>";
  const std::string path = folder.File("huge.plist");
  WriteFile(path, xml);
  CFPropertyListRef value = CFPropertyListCreateFromXMLFile(path.c_str(), nullptr);
  ASSERT_EQ(CFGetTypeID(value), CFDictionaryGetTypeID());
  auto dict = static_cast<CFDictionaryRef>(value);
  EXPECT_EQ(CFDictionaryGetCount(dict), 100000);
  SInt32 seven = 0;
  CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(dict, CFSTR("k7"))), kCFNumberSInt32Type, &seven);
  EXPECT_EQ(seven, -7);
  CFRelease(value);
}

TEST(PropertyList, WritingRefusesWhatIsNoPropertyListAndUnwritablePlaces) {
  TempFolder folder;
  CFURLRef url = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>("/x"), 2, false);
  CFMutableDictionaryRef dict =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(dict, CFSTR("url"), url);
  const std::string path = folder.File("state.plist");
  EXPECT_EQ(CFPropertyListWriteToXMLFile(dict, path.c_str()), paramErr);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  CFDictionaryRemoveValue(dict, CFSTR("url"));
  EXPECT_EQ(CFPropertyListWriteToXMLFile(dict, folder.File("no/such/folder/state.plist").c_str()), fnfErr);
  EXPECT_EQ(CFPropertyListWriteToXMLFile(nullptr, path.c_str()), paramErr);
  // A failed write leaves an existing file as it was.
  ASSERT_EQ(CFPropertyListWriteToXMLFile(dict, path.c_str()), noErr);
  CFDictionarySetValue(dict, CFSTR("url"), url);
  EXPECT_EQ(CFPropertyListWriteToXMLFile(dict, path.c_str()), paramErr);
  CFPropertyListRef back = CFPropertyListCreateFromXMLFile(path.c_str(), nullptr);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(CFDictionaryGetCount(static_cast<CFDictionaryRef>(back)), 0);
  CFRelease(back);
  CFRelease(dict);
  CFRelease(url);
}
