// The value tree and property-list files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/CoreFoundation.h"
#include "tests/support/TestFiles.h"

namespace {

// A scratch folder removed at the end of each test.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp writes the final name into this buffer, so it cannot be a constant.
    std::string pattern = testsupport::temporaryPattern("cathedrix-cf");
    path_ = ::mkdtemp(pattern.data());
  }
  // The single quotes keep the path one word for the shell.
  ~TempFolder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  // Only joins the names; nothing is created, so a test can also ask for the path of a missing
  // file.
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Binary mode and the string's own length carry zero bytes through unchanged. An existing file is
// replaced, and the stream closes on return, so the file can be read straight away.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

CFStringRef Str(const char* text) { return CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8); }

// Takes the length from the string instead of stopping at a zero byte. A string without a UTF-8
// pointer reads as "<null>", so the result can go straight into a failure message.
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
  // sizeof counts the terminating zero, hence the minus one: 21 - 1 = 20 bytes of UTF-8.
  EXPECT_EQ(CFStringGetUTF8Length(s), static_cast<CFIndex>(sizeof kNonAscii - 1));
  // 4 + 1 + 5 letters, a space, the snowman, a space and 2 units for the clef make 15.
  EXPECT_EQ(CFStringGetLength(s), 15);  // the clef takes two UTF-16 units
  EXPECT_EQ(Utf8(s), kNonAscii);

  // 21 bytes, just enough for the 20 bytes of text and the terminator.
  char exact[sizeof kNonAscii];
  EXPECT_TRUE(CFStringGetCString(s, exact, sizeof exact, kCFStringEncodingUTF8));
  EXPECT_STREQ(exact, kNonAscii);
  // One byte too few. The call must fail and leave an empty string behind, not a cut one that
  // could end in the middle of a character.
  char small[sizeof kNonAscii - 1];
  EXPECT_FALSE(CFStringGetCString(s, small, sizeof small, kCFStringEncodingUTF8));
  EXPECT_EQ(small[0], 0);
  // The buffer is large enough here; the call fails because the text has characters that ASCII
  // cannot express.
  EXPECT_FALSE(CFStringGetCString(s, exact, sizeof exact, kCFStringEncodingASCII));
  EXPECT_EQ(CFStringGetCStringPtr(s, kCFStringEncodingASCII), nullptr);

  // The single Latin-1 byte E9 becomes the two UTF-8 bytes C3 A9 on the way in, and one byte again
  // when read back as Latin-1 below.
  CFStringRef latin = CFStringCreateWithCString(nullptr, "caf\xE9", kCFStringEncodingISOLatin1);
  EXPECT_EQ(Utf8(latin), "caf\xC3\xA9");
  char back[8];
  EXPECT_TRUE(CFStringGetCString(latin, back, sizeof back, kCFStringEncodingISOLatin1));
  EXPECT_STREQ(back, "caf\xE9");
  CFRelease(latin);
  CFRelease(s);

  // Constant strings are shared and immortal.
  EXPECT_EQ(CFSTR("name"), CFSTR("name"));
  // Releasing a constant string must not free it; the next line still reads it.
  CFRelease(CFSTR("name"));
  EXPECT_EQ(Utf8(CFSTR("name")), "name");

  // Hostile arguments answer quietly.
  EXPECT_EQ(CFStringCreateWithCString(nullptr, nullptr, kCFStringEncodingUTF8), nullptr);
  EXPECT_FALSE(CFStringGetCString(nullptr, back, sizeof back, kCFStringEncodingUTF8));
  EXPECT_FALSE(CFStringGetCString(CFSTR("x"), nullptr, 0, kCFStringEncodingUTF8));
  EXPECT_EQ(CFStringGetLength(nullptr), 0);
  EXPECT_EQ(CFGetTypeID(nullptr), 0u);
  // The address of a plain int stands for a pointer that is no object at all. It has to give type
  // 0, the same answer as null.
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
  // -70000 lies below the SInt16 range, so the call returns false but still stores the nearest
  // value, -32768. Callers that ignore the result get a clamped number, not a wrapped one.
  EXPECT_FALSE(CFNumberGetValue(n, kCFNumberSInt16Type, &i16));
  EXPECT_EQ(i16, -32768);
  Float64 f64 = 0;
  // A Float64 holds every 32-bit integer exactly, so nothing is lost and the call returns true.
  EXPECT_TRUE(CFNumberGetValue(n, kCFNumberFloat64Type, &f64));
  EXPECT_EQ(f64, -70000.0);
  EXPECT_FALSE(CFNumberIsFloatType(n));
  CFRelease(n);

  const Float32 f = 0.25f;
  n = CFNumberCreate(nullptr, kCFNumberFloat32Type, &f);
  // Starts at 9 so that the 0 below proves that the call stored the truncated 0.25 even though it
  // returned false.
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
  // No integer stands for NaN, so only the false result is checked, not what was stored.
  EXPECT_FALSE(CFNumberGetValue(n, kCFNumberSInt32Type, &truncated));
  CFRelease(n);
  EXPECT_EQ(CFNumberCreate(nullptr, kCFNumberSInt32Type, nullptr), nullptr);
  // 99 is outside the number types this test uses and must be refused, although the value pointer
  // is good.
  EXPECT_EQ(CFNumberCreate(nullptr, static_cast<CFNumberType>(99), &i32), nullptr);
}

TEST(CoreFoundation, ContainersRetainWhatTheyHoldAndCompareByValue) {
  CFStringRef value = Str("value");
  CFMutableDictionaryRef dict =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(dict, CFSTR("key"), value);
  // One reference belongs to this test and one to the dictionary.
  EXPECT_EQ(CFGetRetainCount(value), 2);
  // A key made elsewhere with the same text finds the same entry.
  CFStringRef key = Str("key");
  // key is a different object from the CFSTR the entry was stored under, so the look-up has to
  // compare text and not pointers.
  EXPECT_EQ(CFDictionaryGetValue(dict, key), value);
  CFStringRef other = Str("other");
  // Replaces the entry found through an equal key. The old value is released, which brings its
  // count back from 2 to 1, and the number of entries stays 1.
  CFDictionarySetValue(dict, key, other);
  EXPECT_EQ(CFDictionaryGetCount(dict), 1);
  EXPECT_EQ(CFGetRetainCount(value), 1);
  EXPECT_EQ(CFDictionaryGetValue(dict, CFSTR("key")), other);
  // A null key or a null value is ignored; neither adds an entry nor disturbs the one that is
  // there.
  CFDictionarySetValue(dict, nullptr, other);
  CFDictionarySetValue(dict, CFSTR("none"), nullptr);
  EXPECT_EQ(CFDictionaryGetCount(dict), 1);

  CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  // The same object is appended 100 times and retained each time: 1 + 100 = 101 references.
  for (int i = 0; i < 100; ++i) CFArrayAppendValue(array, value);
  EXPECT_EQ(CFArrayGetCount(array), 100);
  EXPECT_EQ(CFGetRetainCount(value), 101);
  // The valid indices are 0 to 99. The index equal to the count and a negative one both give null.
  EXPECT_EQ(CFArrayGetValueAtIndex(array, 100), nullptr);
  EXPECT_EQ(CFArrayGetValueAtIndex(array, -1), nullptr);
  CFArrayRemoveValueAtIndex(array, 0);
  EXPECT_EQ(CFGetRetainCount(value), 100);
  CFDictionarySetValue(dict, CFSTR("list"), array);
  // The dictionary holds its own reference, so the array lives on as the entry "list" and goes
  // when the dictionary goes.
  CFRelease(array);

  CFMutableDictionaryRef copy = CFDictionaryCreateMutableCopy(nullptr, 0, dict);
  EXPECT_TRUE(CFEqual(copy, dict));
  // Taking an entry out of the copy must leave the original alone, which is why the two differ
  // afterwards.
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
  // The cast gets past the compiler only; the object itself knows that it is immutable, and the
  // append has no effect.
  CFArrayAppendValue(const_cast<CFMutableArrayRef>(fixed), CFSTR("b"));
  EXPECT_EQ(CFArrayGetCount(fixed), 1);
  CFRelease(fixed);
}

TEST(CoreFoundation, DataAndUrlsHoldTheirBytes) {
  // The leading zero shows that the length comes from the argument and not from a terminator.
  const UInt8 bytes[] = {0, 1, 2, 255};
  CFDataRef data = CFDataCreate(nullptr, bytes, 4);
  ASSERT_EQ(CFDataGetLength(data), 4);
  EXPECT_EQ(CFDataGetBytePtr(data)[3], 255);
  CFRelease(data);
  // A null pointer with a length above zero gives no object.
  EXPECT_EQ(CFDataCreate(nullptr, nullptr, 4), nullptr);

  const std::string path = std::string("/music/") + kNonAscii + "/file.wav";
  CFURLRef url = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path.data()),
                                                         static_cast<CFIndex>(path.size()), false);
  UInt8 buffer[256];
  ASSERT_TRUE(CFURLGetFileSystemRepresentation(url, true, buffer, sizeof buffer));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer)), path);
  // The buffer size offered is the path length without room for the terminating zero, so the call
  // must fail rather than cut the path.
  EXPECT_FALSE(CFURLGetFileSystemRepresentation(url, true, buffer, static_cast<CFIndex>(path.size())));
  // The path comes back as plain UTF-8, without percent escapes for the characters outside ASCII.
  CFStringRef copied = CFURLCopyPath(url);
  EXPECT_EQ(Utf8(copied), path);
  CFRelease(copied);
  CFRelease(url);

  // 13 is the length of the path in bytes. The last argument marks it as a folder, and that adds
  // the slash at the end of the copied path.
  CFURLRef dir = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>("/opt/x.bundle"), 13, true);
  CFStringRef dirPath = CFURLCopyPath(dir);
  EXPECT_EQ(Utf8(dirPath), "/opt/x.bundle/");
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
  // 0.1 has no exact binary form, so the written text needs enough digits to lead back to the very
  // same Float64; otherwise the CFEqual below fails.
  const Float64 real = 0.1;
  CFNumberRef tenth = CFNumberCreate(nullptr, kCFNumberFloat64Type, &real);
  CFDictionarySetValue(dict, CFSTR("real"), tenth);
  UInt8 bytes[256];
  // Every byte value occurs once, so any that the encoding of data loses or changes shows up.
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<UInt8>(i);
  CFDataRef data = CFDataCreate(nullptr, bytes, sizeof bytes);
  CFDictionarySetValue(dict, CFSTR("data"), data);
  CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  CFArrayAppendValue(array, kCFBooleanTrue);
  CFArrayAppendValue(array, kCFBooleanFalse);
  CFArrayAppendValue(array, CFSTR(""));
  CFDictionarySetValue(dict, CFSTR("list"), array);

  // The file name has characters outside ASCII too, so the path handling is covered together with
  // the contents.
  const std::string path = folder.File(std::string(kNonAscii) + ".aupreset");
  ASSERT_EQ(CFPropertyListWriteToXMLFile(dict, path.c_str()), noErr);
  CFStringRef error = nullptr;
  CFPropertyListRef back = CFPropertyListCreateFromXMLFile(path.c_str(), &error);
  ASSERT_NE(back, nullptr) << Utf8(error);
  // Compares the whole tree by value. The look-ups after it check a few entries on their own, so
  // the test does not rest on CFEqual alone.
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

  // back, fromData and xml come from Create calls; the rest were made above and are also held by
  // dict. Each gets one release for the one reference this test owns, so the order does not
  // matter. backDict and first are borrowed and are not in the list.
  for (CFTypeRef object : {static_cast<CFTypeRef>(fromData), static_cast<CFTypeRef>(xml), back,
                           static_cast<CFTypeRef>(dict), static_cast<CFTypeRef>(name), static_cast<CFTypeRef>(minusOne),
                           static_cast<CFTypeRef>(type), static_cast<CFTypeRef>(tenth), static_cast<CFTypeRef>(data),
                           static_cast<CFTypeRef>(array)})
    CFRelease(object);
}

TEST(PropertyList, BrokenFilesGiveAnErrorAndNoValue) {
  TempFolder folder;
  const struct {
    const char* what;
    // A std::string and not a char pointer, because the random bytes contain a zero; their length
    // of 14 is given explicitly to keep it.
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"random bytes", std::string("\x01\xff\x7f garbage \x00\x80", 14)},
      {"truncated", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><str"},
      {"mismatched tags", "<plist version=\"1.0\"><dict><key>a</key><string>x</integer></dict></plist>"},
      {"binary header only", "bplist00"},
  };
  for (const auto& c : cases) {
    const std::string path = folder.File("broken.plist");
    WriteFile(path, c.bytes);
    // Set to null for each case, so that an error left from the case before cannot satisfy the
    // check.
    CFStringRef error = nullptr;
    CFPropertyListRef value = CFPropertyListCreateFromXMLFile(path.c_str(), &error);
    EXPECT_EQ(value, nullptr) << c.what;
    EXPECT_NE(error, nullptr) << c.what;
    // The caller owns the error string and has to release it.
    CFRelease(error);
  }
  CFStringRef error = nullptr;
  EXPECT_EQ(CFPropertyListCreateFromXMLFile(folder.File("missing.plist").c_str(), &error), nullptr);
  EXPECT_NE(error, nullptr);
  CFRelease(error);
  // The path of a folder, not of a file. The error pointer may be null when the caller does not
  // want the reason.
  EXPECT_EQ(CFPropertyListCreateFromXMLFile(folder.path().c_str(), nullptr), nullptr);
  EXPECT_EQ(CFPropertyListCreateFromXMLFile(nullptr, nullptr), nullptr);
}

// ---- nesting

std::string NestedXml(long depth, bool dicts, const std::string& inner = "<string>in</string>") {
  std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
  // Each level is one container around the next; for dictionaries the nested value sits under the
  // key "k", which DepthOf follows.
  for (long i = 0; i < depth; ++i) xml += dicts ? "<dict><key>k</key>" : "<array>";
  xml += inner;
  // The space in "</array >" is legal XML. A depth count that looks for the exact text "</array>"
  // would miss these closing tags.
  for (long i = 0; i < depth; ++i) xml += dicts ? "</dict>" : "</array >";
  return xml + "</plist>";
}

// A binary property list of the given objects (each its encoded bytes, with
// references to other objects as 4-byte indices); object 0 is the top.
std::string BinaryPlist(const std::vector<std::string>& objects) {
  // Writes the highest byte first, as the format demands: 0x1234 in 4 bytes becomes 00 00 12 34.
  auto bigEndian = [](std::string& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  std::string out = "bplist00";
  std::vector<std::uint64_t> offsets;
  for (const std::string& object : objects) {
    // Noted before the object is appended, so it is the object's start. The first is 8, the length
    // of the "bplist00" header.
    offsets.push_back(out.size());
    out += object;
  }
  const std::uint64_t table = out.size();
  for (std::uint64_t offset : offsets) bigEndian(out, offset, 4);
  // The trailer starts here and must be exactly 32 bytes: 6 zeros, two size bytes and three 8-byte
  // numbers, which are the object count, the index of the top object and the start of the offset
  // table.
  out.append(6, '\0');
  // Has to agree with the 4-byte offsets written above, as the next line has to agree with the 4
  // bytes that Ref gives.
  out.push_back(4);  // offset size
  out.push_back(4);  // reference size
  bigEndian(out, objects.size(), 8);
  bigEndian(out, 0, 8);
  bigEndian(out, table, 8);
  return out;
}

// Highest byte first, so Ref(7) is 00 00 00 07. The list of characters keeps the zero bytes, which
// a C string would end at.
std::string Ref(std::uint32_t index) {
  return {static_cast<char>(index >> 24), static_cast<char>(index >> 16), static_cast<char>(index >> 8),
          static_cast<char>(index)};
}

// Arrays (or one-entry dictionaries) nested depth deep around a string.
std::string NestedBinary(std::uint32_t depth, bool dicts) {
  std::vector<std::string> objects;
  // Objects 0 to depth - 1 are the containers, each pointing to the next. With depth 3 the chain
  // is 0, 1, 2, then the string at 3, and the key at 4 is shared by all the dictionaries.
  const std::uint32_t key = depth + 1;  // the string, then the key
  for (std::uint32_t i = 0; i < depth; ++i)
    objects.push_back(dicts ? "\xD1" + Ref(key) + Ref(i + 1) : "\xA1" + Ref(i + 1));
  // The high half of the first byte, 5, marks an ASCII string and the low half gives its length,
  // here 2. D1 and A1 above are likewise a dictionary and an array with one entry.
  objects.push_back("\x52in");
  objects.push_back("\x51k");
  return BinaryPlist(objects);
}

// How deep arrays and dictionaries go in a value read back.
int DepthOf(CFTypeRef value) {
  // A value that is no container counts 0, so an array around a string has depth 1 and an array
  // around that has depth 2.
  int deepest = 0;
  if (CFGetTypeID(value) == CFArrayGetTypeID()) {
    auto array = static_cast<CFArrayRef>(value);
    for (CFIndex i = 0; i < CFArrayGetCount(array); ++i)
      deepest = std::max(deepest, 1 + DepthOf(CFArrayGetValueAtIndex(array, i)));
    // An empty array never enters the loop but is still one level.
    return std::max(deepest, 1);
  }
  if (CFGetTypeID(value) == CFDictionaryGetTypeID()) {
    auto dict = static_cast<CFDictionaryRef>(value);
    // Follows the key "k" only, the one that NestedXml and NestedBinary write; a dictionary
    // without it counts as one level.
    CFTypeRef inner = CFDictionaryGetValue(dict, CFSTR("k"));
    return inner ? 1 + DepthOf(inner) : 1;
  }
  return 0;
}

// Nesting deep enough to overflow the stack (or, binary, to take the parser
// hours) is refused before the parser sees it, with a reason; a list at the
// limit reads whole. From a file and from memory alike.
TEST(PropertyList, NestingBeyondTheLimitIsRefusedBeforeItIsParsed) {
  TempFolder folder;
  const std::uint32_t limit = kCFPropertyListMaxDepth;
  // Forty arrays of two references to the next: 2^40 values once expanded.
  std::vector<std::string> doubling;
  // Object i refers to object i + 1 twice, and object 39 to the single true at index 40. The file
  // stays tiny and only 40 levels deep, so it has to be refused for the number of values and not
  // for its depth.
  for (std::uint32_t i = 0; i < 40; ++i) doubling.push_back("\xA2" + Ref(i + 1) + Ref(i + 1));
  doubling.push_back("\x09");  // true
  const struct {
    const char* what;
    std::string bytes;
    int depth;             // of the value read; 0: refused
    // Part of the expected error text; null where the value is to be read. It tells the kinds of
    // refusal apart, so a file turned down for the wrong cause fails the test.
    const char* reason;
  } cases[] = {
      {"XML arrays at the limit", NestedXml(limit, false), int(limit), nullptr},
      {"XML dictionaries at the limit", NestedXml(limit, true), int(limit), nullptr},
      {"XML arrays one past the limit", NestedXml(limit + 1, false), 0, "nested too deeply"},
      {"XML arrays 300000 deep", NestedXml(300000, false), 0, "nested too deeply"},
      {"XML dictionaries 300000 deep", NestedXml(300000, true), 0, "nested too deeply"},
      {"XML empty arrays at the limit", NestedXml(limit - 1, false, "<array/>"), int(limit), nullptr},
      {"XML nesting hidden in a comment", NestedXml(3, false, "<!--" + NestedXml(1000, false) + "-->"), 3,
       nullptr},
      {"binary arrays at the limit", NestedBinary(limit, false), int(limit), nullptr},
      {"binary dictionaries at the limit", NestedBinary(limit, true), int(limit), nullptr},
      {"binary arrays one past the limit", NestedBinary(limit + 1, false), 0, "nested too deeply"},
      {"binary arrays 100000 deep", NestedBinary(100000, false), 0, "nested too deeply"},
      {"binary dictionaries 100000 deep", NestedBinary(100000, true), 0, "nested too deeply"},
      {"binary array holding itself", BinaryPlist({"\xA1" + Ref(0)}), 0, "nested too deeply"},
      {"binary references doubling 40 times", BinaryPlist(doubling), 0, "too many values"},
      {"binary reference past the objects", BinaryPlist({"\xA1" + Ref(7)}), 0, "damaged"},
      // libplist keeps a zero character in a string, then aborts when asked for it.
      {"XML string holding a zero byte", NestedXml(1, false, std::string("<string>a\0b</string>", 21)), 0,
       "zero character"},
      {"XML key holding a zero byte", NestedXml(1, true, std::string("<string>v</string>")).replace(
                                          NestedXml(1, true, "").find("<key>k"), 6, std::string("<key>\0k", 7)),
       0, "zero character"},
      {"binary string holding a zero byte", BinaryPlist({"\xA1" + Ref(1), std::string("\x53" "a\0b", 4)}), 0,
       "zero character"},
      {"binary UTF-16 key holding U+0000",
       BinaryPlist({"\xD1" + Ref(1) + Ref(2), std::string("\x61\0\0", 3), "\x09"}), 0, "zero character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = folder.File("nested.plist");
    WriteFile(path, c.bytes);
    // Built from the same bytes with an explicit length, so the zero bytes in some cases reach the
    // parser from memory just as they do from the file.
    CFDataRef data =
        CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(c.bytes.data()), static_cast<CFIndex>(c.bytes.size()));
    // Both entry points run on each case, since a check placed in one of them alone would leave
    // the other open to the deep input.
    for (bool fromFile : {true, false}) {
      CFStringRef error = nullptr;
      CFPropertyListRef value = fromFile ? CFPropertyListCreateFromXMLFile(path.c_str(), &error)
                                         : CFPropertyListCreateFromXMLData(nullptr, data, 0, &error);
      if (c.depth) {
        ASSERT_NE(value, nullptr) << (error ? Utf8(error) : "");
        EXPECT_EQ(DepthOf(value), c.depth);
        CFRelease(value);
      } else {
        EXPECT_EQ(value, nullptr);
        // Stops the test here if there is no error, as the next lines read and release it.
        ASSERT_NE(error, nullptr);
        EXPECT_NE(Utf8(error).find(c.reason), std::string::npos) << Utf8(error);
        CFRelease(error);
      }
    }
    CFRelease(data);
  }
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
  // Also catches a failed read, because the type of null is 0; the cast and the look-ups below
  // need a real dictionary.
  ASSERT_EQ(CFGetTypeID(value), CFDictionaryGetTypeID());
  auto dict = static_cast<CFDictionaryRef>(value);
  // The keys k0 to k99999 are 100000 different ones; the second k7 must not count as another.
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
  // The dictionary accepts a URL as it would any object, but a property list has no such type, so
  // the fault shows only on writing.
  CFDictionarySetValue(dict, CFSTR("url"), url);
  const std::string path = folder.File("state.plist");
  EXPECT_EQ(CFPropertyListWriteToXMLFile(dict, path.c_str()), paramErr);
  // access must fail: the refused write may not leave an empty or partial file behind.
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  // Without the URL the dictionary is empty but valid, so the next failure can only come from the
  // missing folder.
  CFDictionaryRemoveValue(dict, CFSTR("url"));
  EXPECT_EQ(CFPropertyListWriteToXMLFile(dict, folder.File("no/such/folder/state.plist").c_str()), fnfErr);
  EXPECT_EQ(CFPropertyListWriteToXMLFile(nullptr, path.c_str()), paramErr);
  // A failed write leaves an existing file as it was.
  ASSERT_EQ(CFPropertyListWriteToXMLFile(dict, path.c_str()), noErr);
  // The file now holds an empty dictionary. Putting the URL back makes the second write fail, and
  // the count of 0 read below shows that the old contents are still whole.
  CFDictionarySetValue(dict, CFSTR("url"), url);
  EXPECT_EQ(CFPropertyListWriteToXMLFile(dict, path.c_str()), paramErr);
  CFPropertyListRef back = CFPropertyListCreateFromXMLFile(path.c_str(), nullptr);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(CFDictionaryGetCount(static_cast<CFDictionaryRef>(back)), 0);
  CFRelease(back);
  CFRelease(dict);
  CFRelease(url);
}
