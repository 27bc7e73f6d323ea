// The value tree: reference counting, strings, numbers, booleans, data,
// arrays, dictionaries and file URLs.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/CoreFoundation.h"
#include "platform/internal/CFObject.h"

namespace cathedrix::cf {

// Implements a reference-counted tree of Core Foundation style values over plain heap blocks. Each
// object starts with a header holding a magic number, type ID, count and flags, and the public
// functions check that header before touching the rest, so null or a wrong type gives a neutral
// result. Creators hand back one reference owned by the caller; containers retain what is put in,
// and the last release frees the contents recursively. Fixed containers are built as mutable ones
// whose mutable flag is cleared at the end. Only the counts and the constant-string table are
// synchronised; container contents are not locked.
bool IsObject(CFTypeRef object) {
  return object && static_cast<const ObjectHeader*>(object)->magic == kObjectMagic;
}

// Goes through IsObject first, so null gives false for every type ID. The accessors below rely on
// this one call as both their null check and their type check.
bool IsType(CFTypeRef object, UInt32 typeID) {
  return IsObject(object) && static_cast<const ObjectHeader*>(object)->typeID == typeID;
}

// The count starts at 1, which is the reference the creator hands to its caller. A matching
// CFRelease therefore destroys an object that nobody else has retained.
void InitHeader(ObjectHeader& header, UInt32 typeID, UInt32 flags) {
  header.magic = kObjectMagic;
  header.typeID = typeID;
  header.refCount = 1;
  header.flags = flags;
}

namespace {

// The block is zeroed, and the creators depend on it: a new container already has count 0,
// capacity 0 and null storage, which realloc accepts as a first allocation. The byte count is
// passed separately from T because strings and URLs carry their text in the same block, past the
// fixed fields.
template <class T>
T* AllocateObject(std::size_t bytes, UInt32 typeID, UInt32 flags = 0) {
  void* memory = std::calloc(1, bytes);
  if (!memory) return nullptr;
  T* object = static_cast<T*>(memory);
  InitHeader(object->header, typeID, flags);
  return object;
}

bool IsMutable(CFTypeRef object) {
  return IsObject(object) && (static_cast<const ObjectHeader*>(object)->flags & kMutable);
}

// UTF-16 units of UTF-8 text: one per sequence, two for 4-byte sequences.
CFIndex CountUTF16(const char* bytes, CFIndex length) {
  CFIndex units = 0;
  for (CFIndex i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    // Continuation bytes (10xxxxxx) add nothing, so only lead bytes count. C3 A9 gives 1 unit,
    // while F0 9F 98 80 gives 2, because a code point above U+FFFF needs a surrogate pair in
    // UTF-16.
    if ((c & 0xC0) != 0x80) units += (c >= 0xF0) ? 2 : 1;
  }
  return units;
}

bool IsSingleByteEncoding(CFStringEncoding encoding) {
  return encoding == kCFStringEncodingISOLatin1 || encoding == kCFStringEncodingMacRoman;
}

// Copies the bytes into the object itself, so the caller keeps ownership of its buffer and freeing
// the object frees the text. Two lengths are stored: byteLength for copying and comparing,
// utf16Length for CFStringGetLength. Text may contain zero bytes, since the length rules and not
// the terminator.
CFStringRef MakeString(const char* bytes, CFIndex length, UInt32 flags) {
  if (length < 0) return nullptr;
  // The extra byte is for the terminator, which lets the bytes be handed out directly as a C
  // string.
  auto* string = AllocateObject<__CFString>(offsetof(__CFString, bytes) + static_cast<std::size_t>(length) + 1,
                                            kCFCathedrixStringTypeID, flags);
  if (!string) return nullptr;
  string->byteLength = length;
  // An empty string may come with a null pointer, which must not reach memcpy even for zero bytes.
  if (length) std::memcpy(string->bytes, bytes, static_cast<std::size_t>(length));
  string->bytes[length] = 0;
  string->utf16Length = CountUTF16(string->bytes, length);
  return string;
}

// Latin-1 bytes to UTF-8.
std::string Latin1ToUTF8(const UInt8* bytes, CFIndex length) {
  std::string out;
  out.reserve(static_cast<std::size_t>(length));
  for (CFIndex i = 0; i < length; ++i) {
    const UInt8 c = bytes[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // Values from 0x80 to 0xFF need exactly two bytes. 0xE9 becomes 0xC0 | 3 = 0xC3 followed by
      // 0x80 | 0x29 = 0xA9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Doubles the storage so that repeated appends stay cheap, with a minimum of 4 slots. Capacity 4
// with 5 needed grows to 8; capacity 0 with 10 needed goes straight to 10. Both references are
// updated only after realloc succeeds, so on failure the old block and its capacity remain valid.
// New slots are uninitialised, and the caller's count decides which ones may be read.
bool EnsureCapacity(CFTypeRef*& values, CFIndex& capacity, CFIndex needed) {
  if (needed <= capacity) return true;
  CFIndex next = capacity < 4 ? 4 : capacity * 2;
  if (next < needed) next = needed;
  void* grown = std::realloc(values, static_cast<std::size_t>(next) * sizeof(CFTypeRef));
  if (!grown) return false;
  values = static_cast<CFTypeRef*>(grown);
  capacity = next;
  return true;
}

// Runs once the count has reached zero. Containers drop the reference they took on each element
// first, which may destroy those in turn, and then free their slot arrays.
void Destroy(ObjectHeader* header) {
  switch (header->typeID) {
    case kCFCathedrixDataTypeID:
      std::free(reinterpret_cast<__CFData*>(header)->bytes);
      break;
    case kCFCathedrixArrayTypeID: {
      auto* array = reinterpret_cast<__CFArray*>(header);
      for (CFIndex i = 0; i < array->count; ++i) CFRelease(array->values[i]);
      std::free(array->values);
      break;
    }
    case kCFCathedrixDictionaryTypeID: {
      auto* dict = reinterpret_cast<__CFDictionary*>(header);
      for (CFIndex i = 0; i < dict->count; ++i) {
        CFRelease(dict->keys[i]);
        CFRelease(dict->values[i]);
      }
      std::free(dict->keys);
      std::free(dict->values);
      break;
    }
    // Strings, numbers and URLs live wholly inside their own block, so the free at the end is
    // enough for them.
    default:
      break;
  }
  header->magic = 0;
  std::free(header);
}

// Static storage must never reach free, so both values are immortal: CFRetain and CFRelease leave
// their count at 1.
__CFBoolean gTrue = {{kObjectMagic, kCFCathedrixBooleanTypeID, 1, kImmortal}, 1};
__CFBoolean gFalse = {{kObjectMagic, kCFCathedrixBooleanTypeID, 1, kImmortal}, 0};

}  // namespace
}  // namespace cathedrix::cf

using namespace cathedrix::cf;

extern "C" {

const CFBooleanRef kCFBooleanTrue = &gTrue;
const CFBooleanRef kCFBooleanFalse = &gFalse;
// The callback tables are empty because the containers here ignore the callback arguments.
// Elements are retained, released and compared with CFRetain, CFRelease and CFEqual whatever table
// is passed, and passing null changes nothing.
const CFArrayCallBacks kCFTypeArrayCallBacks = {0};
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0};
const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks = {0};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0};

CFTypeID CFStringGetTypeID(void) { return kCFCathedrixStringTypeID; }
CFTypeID CFNumberGetTypeID(void) { return kCFCathedrixNumberTypeID; }
CFTypeID CFBooleanGetTypeID(void) { return kCFCathedrixBooleanTypeID; }
CFTypeID CFDataGetTypeID(void) { return kCFCathedrixDataTypeID; }
CFTypeID CFArrayGetTypeID(void) { return kCFCathedrixArrayTypeID; }
CFTypeID CFDictionaryGetTypeID(void) { return kCFCathedrixDictionaryTypeID; }
CFTypeID CFURLGetTypeID(void) { return kCFCathedrixURLTypeID; }
CFTypeID CFBundleGetTypeID(void) { return kCFCathedrixBundleTypeID; }

// Returns 0 for null and for anything without the magic number.
CFTypeID CFGetTypeID(CFTypeRef object) {
  return IsObject(object) ? static_cast<const ObjectHeader*>(object)->typeID : 0;
}

CFTypeRef CFRetain(CFTypeRef object) {
  if (!IsObject(object)) return object;
  auto* header = const_cast<ObjectHeader*>(static_cast<const ObjectHeader*>(object));
  // Relaxed order is enough for an increment: the caller already holds a reference, so the object
  // cannot go away meanwhile and no other data is published by this step.
  if (!(header->flags & kImmortal)) __atomic_fetch_add(&header->refCount, 1, __ATOMIC_RELAXED);
  return object;
}

void CFRelease(CFTypeRef object) {
  if (!IsObject(object)) return;
  auto* header = const_cast<ObjectHeader*>(static_cast<const ObjectHeader*>(object));
  if (header->flags & kImmortal) return;
  // The release half makes this thread's earlier writes visible to whichever thread drops the last
  // reference, and the acquire half lets that thread see them before it destroys the object.
  // Exactly one caller sees the result 0, so Destroy runs once.
  if (__atomic_sub_fetch(&header->refCount, 1, __ATOMIC_ACQ_REL) == 0) Destroy(header);
}

// Immortal objects report 1 however often they were retained. For others the value may be out of
// date as soon as it is read if threads share the object.
CFIndex CFGetRetainCount(CFTypeRef object) {
  if (!IsObject(object)) return 0;
  return __atomic_load_n(&static_cast<const ObjectHeader*>(object)->refCount, __ATOMIC_RELAXED);
}

// Compares by value and recurses into containers. Identical pointers are equal at once, even two
// nulls or pointers that are not objects; after that both sides must be objects of the same type.
// FindKey uses this for lookups, so it also decides which dictionary keys count as the same.
Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
  if (a == b) return true;
  if (!IsObject(a) || !IsObject(b)) return false;
  const UInt32 type = CFGetTypeID(a);
  if (type != CFGetTypeID(b)) return false;
  switch (type) {
    case kCFCathedrixStringTypeID: {
      auto* x = static_cast<CFStringRef>(a);
      auto* y = static_cast<CFStringRef>(b);
      // Compares bytes without any Unicode normalisation, so an accented letter stored as one code
      // point differs from the same letter stored as base plus combining mark.
      return x->byteLength == y->byteLength &&
             std::memcmp(x->bytes, y->bytes, static_cast<std::size_t>(x->byteLength)) == 0;
    }
    case kCFCathedrixNumberTypeID: {
      auto* x = static_cast<CFNumberRef>(a);
      auto* y = static_cast<CFNumberRef>(b);
      if (!x->isFloat && !y->isFloat) return x->integer == y->integer;
      // Integers also carry their value in real, which makes the mixed case work: integer 2 equals
      // floating 2.0. Two integers are compared exactly above, because a double cannot tell large
      // neighbours apart.
      return x->real == y->real;
    }
    case kCFCathedrixBooleanTypeID:
      return static_cast<CFBooleanRef>(a)->value == static_cast<CFBooleanRef>(b)->value;
    case kCFCathedrixDataTypeID: {
      auto* x = static_cast<CFDataRef>(a);
      auto* y = static_cast<CFDataRef>(b);
      // Empty data may have a null byte pointer, so memcmp is skipped for length 0.
      return x->length == y->length &&
             (x->length == 0 || std::memcmp(x->bytes, y->bytes, static_cast<std::size_t>(x->length)) == 0);
    }
    case kCFCathedrixArrayTypeID: {
      auto* x = static_cast<CFArrayRef>(a);
      auto* y = static_cast<CFArrayRef>(b);
      if (x->count != y->count) return false;
      for (CFIndex i = 0; i < x->count; ++i)
        if (!CFEqual(x->values[i], y->values[i])) return false;
      return true;
    }
    case kCFCathedrixDictionaryTypeID: {
      auto* x = static_cast<CFDictionaryRef>(a);
      auto* y = static_cast<CFDictionaryRef>(b);
      if (x->count != y->count) return false;
      for (CFIndex i = 0; i < x->count; ++i) {
        const void* other = nullptr;
        // Pairs are matched by looking up each key, so insertion order does not matter. The value
        // returned in other is borrowed and needs no release.
        if (!CFDictionaryGetValueIfPresent(y, x->keys[i], &other)) return false;
        if (!CFEqual(x->values[i], other)) return false;
      }
      return true;
    }
    case kCFCathedrixURLTypeID:
      // Only the path text counts: the directory flag is ignored, and "/a" differs from "/a/".
      return std::strcmp(static_cast<CFURLRef>(a)->path, static_cast<CFURLRef>(b)->path) == 0;
    case kCFCathedrixBundleTypeID:
      return std::strcmp(static_cast<CFBundleRef>(const_cast<void*>(a))->path,
                         static_cast<CFBundleRef>(const_cast<void*>(b))->path) == 0;
    default:
      return false;
  }
}

CFHashCode CFHash(CFTypeRef object) {
  if (!IsObject(object)) return 0;
  const char* bytes = nullptr;
  std::size_t length = 0;
  switch (CFGetTypeID(object)) {
    case kCFCathedrixStringTypeID:
      bytes = static_cast<CFStringRef>(object)->bytes;
      length = static_cast<std::size_t>(static_cast<CFStringRef>(object)->byteLength);
      break;
    case kCFCathedrixURLTypeID:
      bytes = static_cast<CFURLRef>(object)->path;
      length = std::strlen(bytes);
      break;
    case kCFCathedrixNumberTypeID: {
      auto* n = static_cast<CFNumberRef>(object);
      return n->isFloat ? static_cast<CFHashCode>(std::hash<double>()(n->real))
                        : static_cast<CFHashCode>(n->integer);
    }
    default:
      // Data, booleans and containers hash to their type ID, so all arrays share one hash. Telling
      // them apart is left to CFEqual.
      return CFGetTypeID(object);
  }
  CFHashCode hash = 1469598103934665603ULL;
  // Each byte is mixed in by xor and then multiplied, with unsigned wraparound, so the order of
  // the bytes affects the result.
  for (std::size_t i = 0; i < length; ++i) hash = (hash ^ static_cast<unsigned char>(bytes[i])) * 1099511628211ULL;
  return hash;
}

// ----- strings -----

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean) {
  // A null pointer is accepted only together with length 0, which yields an empty string.
  if (numBytes < 0 || (numBytes > 0 && !bytes)) return nullptr;
  if (IsSingleByteEncoding(encoding)) {
    // Each byte from 0x80 up becomes two, so the stored byteLength can be up to twice numBytes.
    const std::string utf8 = Latin1ToUTF8(bytes, numBytes);
    return MakeString(utf8.data(), static_cast<CFIndex>(utf8.size()), 0);
  }
  // UTF-8 and ASCII: the bytes as given (paths are bytes; nothing is lost).
  return MakeString(reinterpret_cast<const char*>(bytes), numBytes, 0);
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* cString,
                                      CFStringEncoding encoding) {
  if (!cString) return nullptr;
  return CFStringCreateWithBytes(allocator, reinterpret_cast<const UInt8*>(cString),
                                 static_cast<CFIndex>(std::strlen(cString)), encoding, false);
}

// Makes a separate object rather than adding a reference. The copy of an immortal constant string
// is an ordinary counted one, because the flags are not carried over.
CFStringRef CFStringCreateCopy(CFAllocatorRef, CFStringRef string) {
  if (!IsType(string, kCFCathedrixStringTypeID)) return nullptr;
  return MakeString(string->bytes, string->byteLength, 0);
}

// Counts UTF-16 units, not bytes: "é" gives 1 here and 2 from CFStringGetUTF8Length. Buffers for
// UTF-8 text must be sized from the latter, plus one for the terminator.
CFIndex CFStringGetLength(CFStringRef string) {
  return IsType(string, kCFCathedrixStringTypeID) ? string->utf16Length : 0;
}

CFIndex CFStringGetUTF8Length(CFStringRef string) {
  return IsType(string, kCFCathedrixStringTypeID) ? string->byteLength : 0;
}

// Writes the whole text with its terminator or fails; it never truncates. The single-byte
// encodings and ASCII are converted first, and everything else gets the stored bytes unchanged.
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding) {
  if (!buffer || bufferSize <= 0) return false;
  // Set before the remaining checks, so every later failure leaves the caller with an empty C
  // string instead of old buffer contents.
  buffer[0] = 0;
  if (!IsType(string, kCFCathedrixStringTypeID)) return false;
  if (IsSingleByteEncoding(encoding) || encoding == kCFStringEncodingASCII) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(string->bytes);
    for (CFIndex i = 0; i < string->byteLength; ++i) {
      const unsigned char c = p[i];
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else if (encoding != kCFStringEncodingASCII && (c == 0xC2 || c == 0xC3) &&
                 i + 1 < string->byteLength && (p[i + 1] & 0xC0) == 0x80) {
        // Lead bytes C2 and C3 cover exactly U+0080 to U+00FF, the range that fits in one byte.
        // For C3 A9 this gives (3 << 6) | 0x29 = 0xE9, and the extra increment skips the
        // continuation byte just used.
        out.push_back(static_cast<char>(((c & 0x03) << 6) | (p[i + 1] & 0x3F)));
        ++i;
      } else {
        // One character that the target cannot hold fails the whole call; there is no replacement
        // character.
        return false;
      }
    }
    if (static_cast<CFIndex>(out.size()) + 1 > bufferSize) return false;
    std::memcpy(buffer, out.c_str(), out.size() + 1);
    return true;
  }
  if (string->byteLength + 1 > bufferSize) return false;
  std::memcpy(buffer, string->bytes, static_cast<std::size_t>(string->byteLength) + 1);
  return true;
}

// The pointer leads into the object, so it is valid only while the string is alive and must not be
// freed. For encodings other than UTF-8 it is returned only when all bytes are below 0x80, and
// callers need CFStringGetCString as the fallback for null.
const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding) {
  if (!IsType(string, kCFCathedrixStringTypeID)) return nullptr;
  if (encoding == kCFStringEncodingUTF8) return string->bytes;
  for (CFIndex i = 0; i < string->byteLength; ++i)
    if (static_cast<unsigned char>(string->bytes[i]) >= 0x80) return nullptr;
  return string->bytes;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
  if (length < 0) return kCFNotFound;
  if (encoding == kCFStringEncodingUTF8) {
    if (length > std::numeric_limits<CFIndex>::max() / 3) return kCFNotFound;
    // One UTF-16 unit takes at most 3 UTF-8 bytes; a surrogate pair takes 4 for two units, which
    // stays under 6. The terminator is not included, so callers must add one. The check above
    // keeps the product from overflowing.
    return length * 3;
  }
  return length;
}

// Equal text gives the same pointer on every call. The table keeps the pointers for good, which
// works because the immortal flag turns a CFRelease by any caller into a no-op.
CFStringRef __CFStringMakeConstantString(const char* cString) {
  if (!cString) return nullptr;
  // Immortal strings, one per text; the table itself is never destroyed, so
  // strings stay valid during static destruction too.
  static std::mutex* mutex = new std::mutex;
  static auto* table = new std::unordered_map<std::string, CFStringRef>;
  // Held across both lookup and insertion, so two threads asking for the same new text cannot
  // create two objects.
  std::lock_guard<std::mutex> lock(*mutex);
  auto found = table->find(cString);
  if (found != table->end()) return found->second;
  CFStringRef string = MakeString(cString, static_cast<CFIndex>(std::strlen(cString)), kImmortal);
  if (string) table->emplace(cString, string);
  return string;
}

// ----- numbers and booleans -----

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* value) {
  if (!value) return nullptr;
  SInt64 integer = 0;
  Float64 real = 0;
  bool isFloat = false;
  switch (type) {
    case kCFNumberSInt8Type: integer = *static_cast<const SInt8*>(value); break;
    case kCFNumberCharType: integer = *static_cast<const char*>(value); break;
    case kCFNumberSInt16Type: integer = *static_cast<const SInt16*>(value); break;
    case kCFNumberShortType: integer = *static_cast<const short*>(value); break;
    case kCFNumberSInt32Type: integer = *static_cast<const SInt32*>(value); break;
    case kCFNumberIntType: integer = *static_cast<const int*>(value); break;
    case kCFNumberSInt64Type: integer = *static_cast<const SInt64*>(value); break;
    case kCFNumberLongType: integer = *static_cast<const long*>(value); break;
    case kCFNumberLongLongType: integer = *static_cast<const long long*>(value); break;
    case kCFNumberCFIndexType: integer = *static_cast<const CFIndex*>(value); break;
    case kCFNumberFloat32Type:
    case kCFNumberFloatType: real = *static_cast<const float*>(value); isFloat = true; break;
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType: real = *static_cast<const double*>(value); isFloat = true; break;
    default: return nullptr;
  }
  auto* number = AllocateObject<__CFNumber>(sizeof(__CFNumber), kCFCathedrixNumberTypeID);
  if (!number) return nullptr;
  number->type = type;
  number->isFloat = isFloat;
  number->integer = isFloat ? 0 : integer;
  // Integers are stored a second time as a double so that floating reads and mixed comparisons
  // need no separate path. Beyond 2^53 this copy may be rounded, and the integer field remains the
  // exact one.
  number->real = isFloat ? real : static_cast<Float64>(integer);
  return number;
}

}  // extern "C"

namespace {
// Writes the nearest value that T can hold and returns whether it is exact. Reading 300 as SInt8
// stores 127 and returns false; reading 2.75 stores 2 and returns false. The output is written
// even then, so a false result does not mean it is untouched.
template <class T>
bool StoreInteger(const __CFNumber* number, void* out) {
  SInt64 value;
  bool exact = true;
  if (number->isFloat) {
    // The limit below is 2^63, one more than the largest SInt64. Converting a double outside the
    // SInt64 range is undefined in C++, so NaN and out-of-range values are sorted out before the
    // cast. Exactly -2^63 is representable and passes through.
    const double r = number->real;
    if (std::isnan(r)) {
      value = 0;
      exact = false;
    } else if (r >= 9.2233720368547758e18) {
      value = std::numeric_limits<SInt64>::max();
      exact = false;
    } else if (r < -9.2233720368547758e18) {
      value = std::numeric_limits<SInt64>::min();
      exact = false;
    } else {
      value = static_cast<SInt64>(r);
      // The cast drops the fraction, so converting back shows whether there was one: 2.75 returns
      // as 2.0 and is inexact.
      exact = static_cast<double>(value) == r;
    }
  } else {
    value = number->integer;
  }
  T stored;
  if (value > static_cast<SInt64>(std::numeric_limits<T>::max())) {
    stored = std::numeric_limits<T>::max();
    exact = false;
  } else if (value < static_cast<SInt64>(std::numeric_limits<T>::min())) {
    stored = std::numeric_limits<T>::min();
    exact = false;
  } else {
    stored = static_cast<T>(value);
  }
  // Copying bytes puts no alignment demand on the caller's buffer, but it must have room for a
  // full T.
  std::memcpy(out, &stored, sizeof(T));
  return exact;
}
}  // namespace

extern "C" {

// Returns true only if the value survived the conversion. Wrong objects, a null output and unknown
// types return false without writing, while a lossy conversion returns false after writing.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value) {
  if (!IsType(number, kCFCathedrixNumberTypeID) || !value) return false;
  switch (type) {
    case kCFNumberSInt8Type: return StoreInteger<SInt8>(number, value);
    case kCFNumberCharType: return StoreInteger<char>(number, value);
    case kCFNumberSInt16Type: return StoreInteger<SInt16>(number, value);
    case kCFNumberShortType: return StoreInteger<short>(number, value);
    case kCFNumberSInt32Type: return StoreInteger<SInt32>(number, value);
    case kCFNumberIntType: return StoreInteger<int>(number, value);
    case kCFNumberSInt64Type: return StoreInteger<SInt64>(number, value);
    case kCFNumberLongType: return StoreInteger<long>(number, value);
    case kCFNumberLongLongType: return StoreInteger<long long>(number, value);
    case kCFNumberCFIndexType: return StoreInteger<CFIndex>(number, value);
    case kCFNumberFloat32Type:
    case kCFNumberFloatType: {
      const float f = static_cast<float>(number->real);
      std::memcpy(value, &f, sizeof f);
      // NaN never compares equal to itself, so it is accepted separately. Integers are checked by
      // converting back: 16777217 becomes 16777216 as a float and reports false.
      return number->isFloat ? (static_cast<double>(f) == number->real || std::isnan(f))
                             : static_cast<SInt64>(f) == number->integer;
    }
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType: {
      const double d = number->real;
      std::memcpy(value, &d, sizeof d);
      return number->isFloat || static_cast<SInt64>(d) == number->integer;
    }
    default:
      return false;
  }
}

// Falls back to the 32-bit integer type for anything that is not a number, so the answer alone
// does not prove that a number was passed.
CFNumberType CFNumberGetType(CFNumberRef number) {
  return IsType(number, kCFCathedrixNumberTypeID) ? static_cast<CFNumberType>(number->type)
                                                  : kCFNumberSInt32Type;
}

Boolean CFNumberIsFloatType(CFNumberRef number) {
  return IsType(number, kCFCathedrixNumberTypeID) && number->isFloat;
}

// Gives false both for the false value and for anything that is not a boolean; callers who must
// tell these apart need a type check first.
Boolean CFBooleanGetValue(CFBooleanRef boolean) {
  return IsType(boolean, kCFCathedrixBooleanTypeID) && boolean->value;
}

// ----- data -----

CFMutableDataRef CFDataCreateMutable(CFAllocatorRef, CFIndex capacity) {
  auto* data = AllocateObject<__CFData>(sizeof(__CFData), kCFCathedrixDataTypeID, kMutable);
  if (!data) return nullptr;
  if (capacity > 0) {
    data->bytes = static_cast<UInt8*>(std::malloc(static_cast<std::size_t>(capacity)));
    if (!data->bytes) {
      std::free(data);
      return nullptr;
    }
    data->capacity = capacity;
  }
  return data;
}

// Returns nothing, so a refused or failed append shows only in an unchanged length.
void CFDataAppendBytes(CFMutableDataRef data, const UInt8* bytes, CFIndex length) {
  if (!IsType(data, kCFCathedrixDataTypeID) || !IsMutable(data) || length <= 0 || !bytes) return;
  // Tested by subtraction so that the sum on the next line cannot overflow a signed index.
  if (data->length > std::numeric_limits<CFIndex>::max() - length) return;
  const CFIndex needed = data->length + length;
  if (needed > data->capacity) {
    // Doubles from at least 64 until the data fits: an empty object taking 100 bytes goes 64, 128.
    // Near the top of the range the loop takes the needed size itself, since another doubling
    // would overflow.
    CFIndex next = data->capacity < 64 ? 64 : data->capacity;
    while (next < needed) next = next > std::numeric_limits<CFIndex>::max() / 2 ? needed : next * 2;
    void* grown = std::realloc(data->bytes, static_cast<std::size_t>(next));
    if (!grown) return;
    data->bytes = static_cast<UInt8*>(grown);
    data->capacity = next;
  }
  std::memcpy(data->bytes + data->length, bytes, static_cast<std::size_t>(length));
  data->length = needed;
}

CFDataRef CFDataCreate(CFAllocatorRef allocator, const UInt8* bytes, CFIndex length) {
  if (length < 0 || (length > 0 && !bytes)) return nullptr;
  CFMutableDataRef data = CFDataCreateMutable(allocator, length);
  if (!data) return nullptr;
  CFDataAppendBytes(data, bytes, length);
  // Comparing lengths is how a failed append is noticed. For length 0 the append does nothing and
  // both sides are 0, so empty data is a valid result.
  if (data->length != length) {
    CFRelease(data);
    return nullptr;
  }
  // Cleared last, because CFDataAppendBytes refuses objects without this flag.
  data->header.flags &= ~kMutable;
  return data;
}

CFIndex CFDataGetLength(CFDataRef data) {
  return IsType(data, kCFCathedrixDataTypeID) ? data->length : 0;
}

// Borrowed pointer: an append to mutable data may move the block and leave it dangling. It can
// also be null for valid data that is empty, so use the length to test for emptiness.
const UInt8* CFDataGetBytePtr(CFDataRef data) {
  return IsType(data, kCFCathedrixDataTypeID) ? data->bytes : nullptr;
}

// ----- arrays -----

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex capacity, const CFArrayCallBacks*) {
  auto* array = AllocateObject<__CFArray>(sizeof(__CFArray), kCFCathedrixArrayTypeID, kMutable);
  if (!array) return nullptr;
  if (capacity > 0 && !EnsureCapacity(array->values, array->capacity, capacity)) {
    std::free(array);
    return nullptr;
  }
  return array;
}

// Fills a mutable array and then freezes it. Null entries are dropped by CFArrayAppendValue, so
// the result may hold fewer than count elements with later ones moved down.
CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void** values, CFIndex count,
                         const CFArrayCallBacks* callBacks) {
  if (count < 0 || (count > 0 && !values)) return nullptr;
  CFMutableArrayRef array = CFArrayCreateMutable(allocator, count, callBacks);
  if (!array) return nullptr;
  for (CFIndex i = 0; i < count; ++i) CFArrayAppendValue(array, values[i]);
  array->header.flags &= ~kMutable;
  return array;
}

CFIndex CFArrayGetCount(CFArrayRef array) {
  return IsType(array, kCFCathedrixArrayTypeID) ? array->count : 0;
}

// The result is borrowed: it lives only as long as the array or another owner keeps it, so retain
// it before removing it from the array.
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
  if (!IsType(array, kCFCathedrixArrayTypeID) || index < 0 || index >= array->count) return nullptr;
  return array->values[index];
}

void CFArrayAppendValue(CFMutableArrayRef array, const void* value) {
  if (!IsType(array, kCFCathedrixArrayTypeID) || !IsMutable(array) || !value) return;
  if (!EnsureCapacity(array->values, array->capacity, array->count + 1)) return;
  // The array takes its own reference, and the caller keeps and must still release the one it had.
  array->values[array->count++] = CFRetain(value);
}

void CFArraySetValueAtIndex(CFMutableArrayRef array, CFIndex index, const void* value) {
  if (!IsType(array, kCFCathedrixArrayTypeID) || !IsMutable(array) || !value) return;
  // An index equal to the count appends; anything further out is ignored, so the array never has
  // gaps.
  if (index == array->count) return CFArrayAppendValue(array, value);
  if (index < 0 || index > array->count) return;
  // Retain comes before release because the new value may be the one already in the slot. The
  // other order could destroy it before it is stored again.
  CFRetain(value);
  CFRelease(array->values[index]);
  array->values[index] = value;
}

void CFArrayRemoveValueAtIndex(CFMutableArrayRef array, CFIndex index) {
  if (!IsType(array, kCFCathedrixArrayTypeID) || !IsMutable(array)) return;
  if (index < 0 || index >= array->count) return;
  CFRelease(array->values[index]);
  // Closes the gap so that later elements move down by one. Removing index 1 of 4 moves 2
  // pointers; removing the last moves none. Loops that remove while counting upwards must allow
  // for this.
  std::memmove(array->values + index, array->values + index + 1,
               static_cast<std::size_t>(array->count - index - 1) * sizeof(CFTypeRef));
  --array->count;
}

void CFArrayRemoveAllValues(CFMutableArrayRef array) {
  if (!IsType(array, kCFCathedrixArrayTypeID) || !IsMutable(array)) return;
  for (CFIndex i = 0; i < array->count; ++i) CFRelease(array->values[i]);
  // The slot array is kept for reuse and is freed only when the array itself is destroyed.
  array->count = 0;
}

// ----- dictionaries -----

namespace {
// Linear search that returns the first key equal by value. Lookups therefore cost time in
// proportion to the count, and checked insertion of n pairs costs on the order of n squared
// comparisons.
CFIndex FindKey(CFDictionaryRef dict, const void* key) {
  for (CFIndex i = 0; i < dict->count; ++i)
    if (CFEqual(dict->keys[i], key)) return i;
  return kCFNotFound;
}

// Adds a pair without looking for the key; callers are responsible for uniqueness.
bool AppendPair(CFMutableDictionaryRef dict, const void* key, const void* value) {
  // Keys and values are two parallel blocks sharing one capacity field. The keys grow against a
  // local copy, and the field changes only when the values have grown too. If the second step
  // fails, the field still gives the old size, which both blocks can hold.
  CFIndex keyCapacity = dict->capacity;
  if (!EnsureCapacity(dict->keys, keyCapacity, dict->count + 1)) return false;
  if (!EnsureCapacity(dict->values, dict->capacity, dict->count + 1)) return false;
  dict->keys[dict->count] = CFRetain(key);
  dict->values[dict->count] = CFRetain(value);
  ++dict->count;
  return true;
}
}  // namespace

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex,
                                                 const CFDictionaryKeyCallBacks*,
                                                 const CFDictionaryValueCallBacks*) {
  // The capacity hint is ignored; both blocks are allocated on the first append.
  return AllocateObject<__CFDictionary>(sizeof(__CFDictionary), kCFCathedrixDictionaryTypeID, kMutable);
}

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void** keys, const void** values,
                                   CFIndex count, const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks) {
  if (count < 0 || (count > 0 && (!keys || !values))) return nullptr;
  CFMutableDictionaryRef dict = CFDictionaryCreateMutable(allocator, count, keyCallBacks, valueCallBacks);
  if (!dict) return nullptr;
  // Goes through the checked setter, so for duplicate keys the last value wins in the position of
  // the first, and pairs with a null key or value are skipped.
  for (CFIndex i = 0; i < count; ++i) CFDictionarySetValue(dict, keys[i], values[i]);
  dict->header.flags &= ~kMutable;
  return dict;
}

// A shallow copy: keys and values are shared and retained, not duplicated. A source that is null
// or not a dictionary gives an empty mutable dictionary.
CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef allocator, CFIndex capacity,
                                                     CFDictionaryRef source) {
  CFMutableDictionaryRef dict = CFDictionaryCreateMutable(allocator, capacity, nullptr, nullptr);
  if (!dict || !IsType(source, kCFCathedrixDictionaryTypeID)) return dict;
  // The search for existing keys is skipped, which keeps the copy linear and preserves the order
  // of the source.
  for (CFIndex i = 0; i < source->count; ++i) AppendPair(dict, source->keys[i], source->values[i]);
  return dict;
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dict) {
  return IsType(dict, kCFCathedrixDictionaryTypeID) ? dict->count : 0;
}

// The value is borrowed from the dictionary. When the key is absent, the output is left as it was,
// so callers must initialise it or check the result.
Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef dict, const void* key, const void** value) {
  if (!IsType(dict, kCFCathedrixDictionaryTypeID) || !key) return false;
  const CFIndex index = FindKey(dict, key);
  if (index == kCFNotFound) return false;
  if (value) *value = dict->values[index];
  return true;
}

const void* CFDictionaryGetValue(CFDictionaryRef dict, const void* key) {
  const void* value = nullptr;
  return CFDictionaryGetValueIfPresent(dict, key, &value) ? value : nullptr;
}

Boolean CFDictionaryContainsKey(CFDictionaryRef dict, const void* key) {
  return CFDictionaryGetValueIfPresent(dict, key, nullptr);
}

// Both outputs need room for CFDictionaryGetCount entries, since no size is passed. Either may be
// null if not wanted. Matching indexes belong to the same pair, and the pointers are borrowed.
void CFDictionaryGetKeysAndValues(CFDictionaryRef dict, const void** keys, const void** values) {
  if (!IsType(dict, kCFCathedrixDictionaryTypeID)) return;
  for (CFIndex i = 0; i < dict->count; ++i) {
    if (keys) keys[i] = dict->keys[i];
    if (values) values[i] = dict->values[i];
  }
}

}  // extern "C"

// Bulk-building entry that avoids the linear key search. The caller must know that the key is new:
// a duplicate would be counted, but lookups would keep finding the earlier pair.
void cathedrix::cf::DictionaryAppendUnchecked(CFMutableDictionaryRef dict, CFTypeRef key, CFTypeRef value) {
  if (!IsType(dict, kCFCathedrixDictionaryTypeID) || !IsMutable(dict) || !key || !value) return;
  AppendPair(dict, key, value);
}

extern "C" {

void CFDictionarySetValue(CFMutableDictionaryRef dict, const void* key, const void* value) {
  if (!IsType(dict, kCFCathedrixDictionaryTypeID) || !IsMutable(dict) || !key || !value) return;
  const CFIndex index = FindKey(dict, key);
  if (index == kCFNotFound) {
    AppendPair(dict, key, value);
    return;
  }
  // As in arrays, the new value is retained first in case it is the stored one. The original key
  // object stays in place; only the value is replaced.
  CFRetain(value);
  CFRelease(dict->values[index]);
  dict->values[index] = value;
}

void CFDictionaryAddValue(CFMutableDictionaryRef dict, const void* key, const void* value) {
  if (!IsType(dict, kCFCathedrixDictionaryTypeID) || !IsMutable(dict) || !key || !value) return;
  // An existing key keeps its value, in contrast to CFDictionarySetValue, which replaces it.
  if (FindKey(dict, key) == kCFNotFound) AppendPair(dict, key, value);
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef dict, const void* key) {
  if (!IsType(dict, kCFCathedrixDictionaryTypeID) || !IsMutable(dict) || !key) return;
  const CFIndex index = FindKey(dict, key);
  if (index == kCFNotFound) return;
  CFRelease(dict->keys[index]);
  CFRelease(dict->values[index]);
  const std::size_t tail = static_cast<std::size_t>(dict->count - index - 1) * sizeof(CFTypeRef);
  // Both blocks must shift by the same amount, or keys would be paired with the wrong values. The
  // order of the remaining pairs is kept.
  std::memmove(dict->keys + index, dict->keys + index + 1, tail);
  std::memmove(dict->values + index, dict->values + index + 1, tail);
  --dict->count;
}

void CFDictionaryRemoveAllValues(CFMutableDictionaryRef dict) {
  if (!IsType(dict, kCFCathedrixDictionaryTypeID) || !IsMutable(dict)) return;
  for (CFIndex i = 0; i < dict->count; ++i) {
    CFRelease(dict->keys[i]);
    CFRelease(dict->values[i]);
  }
  dict->count = 0;
}

// ----- file URLs -----

CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef, const UInt8* buffer,
                                                 CFIndex bufferLength, Boolean isDirectory) {
  if (!buffer || bufferLength < 0) return nullptr;
  // A path ends at its first zero byte, if there is one inside the length.
  const void* zero = std::memchr(buffer, 0, static_cast<std::size_t>(bufferLength));
  const CFIndex length = zero ? static_cast<const UInt8*>(zero) - buffer : bufferLength;
  auto* url = AllocateObject<__CFURL>(offsetof(__CFURL, path) + static_cast<std::size_t>(length) + 1,
                                      kCFCathedrixURLTypeID);
  if (!url) return nullptr;
  url->isDirectory = isDirectory;
  url->length = length;
  if (length) std::memcpy(url->path, buffer, static_cast<std::size_t>(length));
  url->path[length] = 0;
  return url;
}

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef allocator, CFStringRef filePath,
                                       CFURLPathStyle, Boolean isDirectory) {
  if (!IsType(filePath, kCFCathedrixStringTypeID)) return nullptr;
  return CFURLCreateFromFileSystemRepresentation(
      allocator, reinterpret_cast<const UInt8*>(filePath->bytes), filePath->byteLength, isDirectory);
}

Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean, UInt8* buffer, CFIndex maxBufLen) {
  // The terminator needs one byte more than the length, so a 4-byte path requires a buffer of at
  // least 5. On failure the buffer is not written.
  if (!IsType(url, kCFCathedrixURLTypeID) || !buffer || maxBufLen <= url->length) return false;
  std::memcpy(buffer, url->path, static_cast<std::size_t>(url->length) + 1);
  return true;
}

CFStringRef CFURLCopyFileSystemPath(CFURLRef url, CFURLPathStyle) {
  if (!IsType(url, kCFCathedrixURLTypeID)) return nullptr;
  CFIndex length = url->length;
  while (length > 1 && url->path[length - 1] == '/') --length;
  // Trailing slashes have been dropped, but at least one character is kept so that the root
  // survives: "/a//" becomes "/a" and "///" becomes "/". The caller owns the new string.
  return MakeString(url->path, length, 0);
}

CFStringRef CFURLCopyPath(CFURLRef url) {
  if (!IsType(url, kCFCathedrixURLTypeID)) return nullptr;
  // Directories are given a closing slash unless they have one: "/tmp" becomes "/tmp/". An empty
  // path stays empty, since adding a slash would turn it into the root.
  if (url->isDirectory && url->length > 0 && url->path[url->length - 1] != '/') {
    std::string path(url->path, static_cast<std::size_t>(url->length));
    path.push_back('/');
    return MakeString(path.data(), static_cast<CFIndex>(path.size()), 0);
  }
  return MakeString(url->path, url->length, 0);
}

// Points into the URL object, so it must not be freed or used after the URL is released.
const char* CFURLGetPathPtr(CFURLRef url) {
  return IsType(url, kCFCathedrixURLTypeID) ? url->path : nullptr;
}

}  // extern "C"
