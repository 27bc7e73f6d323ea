// Layout of the value-tree objects. Every copy of the platform layer (host,
// components, editor) compiles this same layout, so any copy can read, retain
// and free an object another copy made. One malloc'd block per object (plus
// the element arrays of containers); no pointers to per-copy tables.
#pragma once

#include <cstddef>

#include "platform/CoreFoundation.h"

namespace cathedrix::cf {

constexpr UInt32 kObjectMagic = 0x43584346;  // "CXCF"
constexpr UInt32 kImmortal = 1;              // retain/release do nothing
constexpr UInt32 kMutable = 2;

struct ObjectHeader {
  UInt32 magic;
  UInt32 typeID;
  SInt32 refCount;  // atomic through the __atomic builtins
  UInt32 flags;
};

}  // namespace cathedrix::cf

struct __CFString {
  cathedrix::cf::ObjectHeader header;
  CFIndex byteLength;    // UTF-8 bytes, without the terminating zero
  CFIndex utf16Length;   // as the platform counts characters
  char bytes[1];         // byteLength + 1 bytes
};

struct __CFNumber {
  cathedrix::cf::ObjectHeader header;
  SInt32 type;    // CFNumberType it was made with
  SInt32 isFloat;
  SInt64 integer;
  Float64 real;
};

struct __CFBoolean {
  cathedrix::cf::ObjectHeader header;
  Boolean value;
};

struct __CFData {
  cathedrix::cf::ObjectHeader header;
  CFIndex length;
  CFIndex capacity;
  UInt8* bytes;   // malloc'd separately (mutable data grows)
};

struct __CFArray {
  cathedrix::cf::ObjectHeader header;
  CFIndex count;
  CFIndex capacity;
  CFTypeRef* values;
};

struct __CFDictionary {
  cathedrix::cf::ObjectHeader header;
  CFIndex count;
  CFIndex capacity;
  CFTypeRef* keys;
  CFTypeRef* values;
};

struct __CFURL {
  cathedrix::cf::ObjectHeader header;
  Boolean isDirectory;
  CFIndex length;
  char path[1];   // length + 1 bytes
};

// Bundles are immortal; the fields are written once, before the bundle is
// published.
struct __CFBundle {
  cathedrix::cf::ObjectHeader header;
  char* path;                   // the bundle folder, no trailing '/'
  CFStringRef identifier;       // NULL when Info.plist has none
  CFDictionaryRef infoDictionary;
  void* handle;                 // dlopen handle once loaded (guarded by the loader's lock)
};

namespace cathedrix::cf {

// True when object is one of ours (non-NULL, magic matches).
bool IsObject(CFTypeRef object);
bool IsType(CFTypeRef object, UInt32 typeID);
// Fills the header of a fresh object: reference count 1.
void InitHeader(ObjectHeader& header, UInt32 typeID, UInt32 flags = 0);
// Appends a pair without looking for the key (the caller knows it is new), so
// that building a large dictionary stays linear.
void DictionaryAppendUnchecked(CFMutableDictionaryRef dictionary, CFTypeRef key, CFTypeRef value);

}  // namespace cathedrix::cf
