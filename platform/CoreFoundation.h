// A small reference-counted value tree with the well-known C calls:
// strings, numbers, booleans, data, arrays, dictionaries, file URLs and
// bundles, plus XML property-list files (read and written with libplist).
//
// Objects cross between a host and the components it dlopens, and each of
// them links its own copy of this layer. So every object is a plain tagged C
// struct allocated with malloc; any copy can read it, retain it and free it.
// Nothing behind an object lives in a per-copy table (bundles and constant
// strings are immortal: retaining and releasing them does nothing).
//
// Threads: objects are immutable once shared, except mutable arrays and
// dictionaries, which the caller guards. CFRetain and CFRelease are atomic and
// may be called from any thread. Nothing here is for the render thread (every
// create call allocates).
//
// Ownership follows the usual rule: calls named Create or Copy give the caller
// a reference it releases; Get calls do not.
#pragma once

#include "platform/MacTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef long CFIndex;
typedef unsigned long CFTypeID;
typedef unsigned long CFHashCode;
typedef unsigned long CFOptionFlags;
typedef UInt32 CFStringEncoding;

typedef const void* CFTypeRef;
typedef const struct __CFAllocator* CFAllocatorRef;
typedef const struct __CFString* CFStringRef;
typedef struct __CFString* CFMutableStringRef;
typedef const struct __CFNumber* CFNumberRef;
typedef const struct __CFBoolean* CFBooleanRef;
typedef const struct __CFData* CFDataRef;
typedef struct __CFData* CFMutableDataRef;
typedef const struct __CFArray* CFArrayRef;
typedef struct __CFArray* CFMutableArrayRef;
typedef const struct __CFDictionary* CFDictionaryRef;
typedef struct __CFDictionary* CFMutableDictionaryRef;
typedef const struct __CFURL* CFURLRef;
typedef struct __CFBundle* CFBundleRef;
typedef CFTypeRef CFPropertyListRef;

typedef struct CFRange {
  CFIndex location;
  CFIndex length;
} CFRange;
static inline CFRange CFRangeMake(CFIndex location, CFIndex length) {
  CFRange r = {location, length};
  return r;
}

// There is one allocator (malloc); these arguments are accepted and ignored.
#define kCFAllocatorDefault ((CFAllocatorRef)NULL)
#define kCFAllocatorSystemDefault ((CFAllocatorRef)NULL)
#define kCFAllocatorNull ((CFAllocatorRef)NULL)

enum { kCFNotFound = -1 };

// ----- every object -----

// Type ids. Fixed numbers, equal in every copy of the layer.
enum {
  kCFCathedrixStringTypeID = 1,
  kCFCathedrixNumberTypeID = 2,
  kCFCathedrixBooleanTypeID = 3,
  kCFCathedrixDataTypeID = 4,
  kCFCathedrixArrayTypeID = 5,
  kCFCathedrixDictionaryTypeID = 6,
  kCFCathedrixURLTypeID = 7,
  kCFCathedrixBundleTypeID = 8,
};
CFTypeID CFStringGetTypeID(void);
CFTypeID CFNumberGetTypeID(void);
CFTypeID CFBooleanGetTypeID(void);
CFTypeID CFDataGetTypeID(void);
CFTypeID CFArrayGetTypeID(void);
CFTypeID CFDictionaryGetTypeID(void);
CFTypeID CFURLGetTypeID(void);
CFTypeID CFBundleGetTypeID(void);

// Answers 0 for NULL and for anything that is not one of our objects.
CFTypeID CFGetTypeID(CFTypeRef object);
// Both return their argument; NULL is accepted and ignored.
CFTypeRef CFRetain(CFTypeRef object);
void CFRelease(CFTypeRef object);
CFIndex CFGetRetainCount(CFTypeRef object);
// Deep comparison by value (strings byte for byte, numbers by value, ...).
Boolean CFEqual(CFTypeRef a, CFTypeRef b);
CFHashCode CFHash(CFTypeRef object);

// ----- strings: UTF-8 bytes kept as given -----

enum {
  kCFStringEncodingMacRoman = 0,
  kCFStringEncodingASCII = 0x0600,
  kCFStringEncodingISOLatin1 = 0x0201,
  kCFStringEncodingUTF8 = 0x08000100,
};

CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* cString,
                                      CFStringEncoding encoding);
CFStringRef CFStringCreateWithBytes(CFAllocatorRef allocator, const UInt8* bytes,
                                    CFIndex numBytes, CFStringEncoding encoding,
                                    Boolean isExternalRepresentation);
CFStringRef CFStringCreateCopy(CFAllocatorRef allocator, CFStringRef string);
// Length in UTF-16 units, as the platform counts.
CFIndex CFStringGetLength(CFStringRef string);
// Copies the text and a terminating zero; false (and an empty buffer when
// bufferSize > 0) if it does not fit. ASCII/Latin-1 requests fail for text
// outside ASCII.
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding);
// The string's own zero-terminated UTF-8 bytes (UTF-8 and ASCII-only text).
const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding);
// Bytes needed for length UTF-16 units in the encoding, without the zero.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
// Our own: the byte length of the UTF-8 text.
CFIndex CFStringGetUTF8Length(CFStringRef string);

// A constant string: immortal, created once per copy of the layer and text.
CFStringRef __CFStringMakeConstantString(const char* cString);
#define CFSTR(text) __CFStringMakeConstantString("" text "")

// ----- numbers and booleans -----

typedef enum {
  kCFNumberSInt8Type = 1,
  kCFNumberSInt16Type = 2,
  kCFNumberSInt32Type = 3,
  kCFNumberSInt64Type = 4,
  kCFNumberFloat32Type = 5,
  kCFNumberFloat64Type = 6,
  kCFNumberCharType = 7,
  kCFNumberShortType = 8,
  kCFNumberIntType = 9,
  kCFNumberLongType = 10,
  kCFNumberLongLongType = 11,
  kCFNumberFloatType = 12,
  kCFNumberDoubleType = 13,
  kCFNumberCFIndexType = 14,
} CFNumberType;

// NULL for an unknown type or a NULL value pointer.
CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType type, const void* value);
// Converts to the asked type; false when the conversion loses the value
// (still writes the nearest value).
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value);
CFNumberType CFNumberGetType(CFNumberRef number);
Boolean CFNumberIsFloatType(CFNumberRef number);

// Each copy of the layer has its own two booleans: read them with
// CFBooleanGetValue (or CFEqual), never compare pointers.
extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;
Boolean CFBooleanGetValue(CFBooleanRef boolean);

// ----- data -----

CFDataRef CFDataCreate(CFAllocatorRef allocator, const UInt8* bytes, CFIndex length);
CFMutableDataRef CFDataCreateMutable(CFAllocatorRef allocator, CFIndex capacity);
void CFDataAppendBytes(CFMutableDataRef data, const UInt8* bytes, CFIndex length);
CFIndex CFDataGetLength(CFDataRef data);
const UInt8* CFDataGetBytePtr(CFDataRef data);

// ----- arrays and dictionaries: they retain what they hold -----

// Callback structures are accepted for the familiar signatures; values are
// always retained and released as objects.
typedef struct CFArrayCallBacks {
  CFIndex version;
} CFArrayCallBacks;
typedef struct CFDictionaryKeyCallBacks {
  CFIndex version;
} CFDictionaryKeyCallBacks;
typedef struct CFDictionaryValueCallBacks {
  CFIndex version;
} CFDictionaryValueCallBacks;
extern const CFArrayCallBacks kCFTypeArrayCallBacks;
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;

CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void** values, CFIndex count,
                         const CFArrayCallBacks* callBacks);
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                       const CFArrayCallBacks* callBacks);
CFIndex CFArrayGetCount(CFArrayRef array);
// NULL when index is out of range.
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);
void CFArrayAppendValue(CFMutableArrayRef array, const void* value);
void CFArraySetValueAtIndex(CFMutableArrayRef array, CFIndex index, const void* value);
void CFArrayRemoveValueAtIndex(CFMutableArrayRef array, CFIndex index);
void CFArrayRemoveAllValues(CFMutableArrayRef array);

// Keys are compared by value (CFEqual); insertion order is kept.
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void** keys,
                                   const void** values, CFIndex count,
                                   const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks);
CFMutableDictionaryRef CFDictionaryCreateMutable(
    CFAllocatorRef allocator, CFIndex capacity, const CFDictionaryKeyCallBacks* keyCallBacks,
    const CFDictionaryValueCallBacks* valueCallBacks);
CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef allocator,
                                                     CFIndex capacity,
                                                     CFDictionaryRef dictionary);
CFIndex CFDictionaryGetCount(CFDictionaryRef dictionary);
const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key);
Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef dictionary, const void* key,
                                      const void** value);
Boolean CFDictionaryContainsKey(CFDictionaryRef dictionary, const void* key);
// keys and values (either may be NULL) receive CFDictionaryGetCount entries.
void CFDictionaryGetKeysAndValues(CFDictionaryRef dictionary, const void** keys,
                                  const void** values);
// NULL keys and values are ignored.
void CFDictionarySetValue(CFMutableDictionaryRef dictionary, const void* key,
                          const void* value);
void CFDictionaryAddValue(CFMutableDictionaryRef dictionary, const void* key,
                          const void* value);
void CFDictionaryRemoveValue(CFMutableDictionaryRef dictionary, const void* key);
void CFDictionaryRemoveAllValues(CFMutableDictionaryRef dictionary);

// ----- file URLs (local paths only) -----

typedef enum {
  kCFURLPOSIXPathStyle = 0,
} CFURLPathStyle;

CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef allocator,
                                                 const UInt8* buffer, CFIndex bufferLength,
                                                 Boolean isDirectory);
CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef allocator, CFStringRef filePath,
                                       CFURLPathStyle pathStyle, Boolean isDirectory);
// Writes the path and a terminating zero; false when it does not fit.
Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase,
                                         UInt8* buffer, CFIndex maxBufLen);
// The path as a string (a file URL's path is its file-system path here).
CFStringRef CFURLCopyPath(CFURLRef url);
CFStringRef CFURLCopyFileSystemPath(CFURLRef url, CFURLPathStyle pathStyle);
// Our own: the URL's zero-terminated path, owned by the URL.
const char* CFURLGetPathPtr(CFURLRef url);

// ----- bundles -----
//
// A bundle is a folder <name>.<ext>/Contents/ with Info.plist (its
// CFBundleIdentifier, and for components an AudioComponents array),
// Linux/<executable>.so and Resources/. Bundles are immortal and unique per
// path within one copy of the layer. Any thread.

// Searches, in order: the bundles this copy has opened (the host side registers
// every bundle it loads), the bundle holding the calling shared object, the
// folders of CATHEDRIX_BUNDLE_PATH (colon-separated; their *.component and
// *.bundle children), then <install prefix>/lib/cathedrix. A failed search is
// not remembered. NULL when not found.
CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef bundleID);
// Opens the bundle folder at url (its Info.plist must be readable); a
// reference the caller releases (a no-op: bundles are immortal).
CFBundleRef CFBundleCreate(CFAllocatorRef allocator, CFURLRef bundleURL);
CFStringRef CFBundleGetIdentifier(CFBundleRef bundle);
CFDictionaryRef CFBundleGetInfoDictionary(CFBundleRef bundle);
CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key);
CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle);
// Contents/Resources/[subDirName/]resourceName[.resourceType], when that file
// or folder exists; else NULL.
CFURLRef CFBundleCopyResourceURL(CFBundleRef bundle, CFStringRef resourceName,
                                 CFStringRef resourceType, CFStringRef subDirName);
CFURLRef CFBundleCopyResourcesDirectoryURL(CFBundleRef bundle);
// Contents/Linux/<CFBundleExecutable, else the bundle's name>.so
CFURLRef CFBundleCopyExecutableURL(CFBundleRef bundle);
// Loads the executable (dlopen, never unloaded) and looks a symbol up.
Boolean CFBundleLoadExecutable(CFBundleRef bundle);
void* CFBundleGetFunctionPointerForName(CFBundleRef bundle, CFStringRef functionName);
// Our own: the bundle folder's zero-terminated path, owned by the bundle.
const char* CFBundleGetPathPtr(CFBundleRef bundle);

// ----- property lists (strings, numbers, booleans, data, arrays, dictionaries) -----

// Our own: reads an XML (or binary) property-list file. NULL on failure, with
// a message in *errorString when given (the caller releases it).
CFPropertyListRef CFPropertyListCreateFromXMLFile(const char* path, CFStringRef* errorString);
// Our own: a value nested in more than kCFPropertyListMaxDepth arrays and
// dictionaries is refused when read (before the list is parsed) and when
// written; so is a list read of more than kCFPropertyListMaxValues values (in
// a binary list, a value referred to n times counts n times).
enum {
  kCFPropertyListMaxDepth = 256,
  kCFPropertyListMaxValues = 1 << 22,
};
// Our own: writes plist as an XML property-list file (replaced atomically).
// noErr, fnfErr when the file cannot be written, paramErr for a value that
// is not a property list.
OSStatus CFPropertyListWriteToXMLFile(CFPropertyListRef plist, const char* path);
// The same in memory: the XML text as data, and back.
CFDataRef CFPropertyListCreateXMLData(CFAllocatorRef allocator, CFPropertyListRef plist);
CFPropertyListRef CFPropertyListCreateFromXMLData(CFAllocatorRef allocator, CFDataRef xmlData,
                                                  CFOptionFlags mutabilityOption,
                                                  CFStringRef* errorString);
enum {
  kCFPropertyListImmutable = 0,
  kCFPropertyListMutableContainers = 1,
  kCFPropertyListMutableContainersAndLeaves = 2,
};

#ifdef __cplusplus
}  // extern "C"
#endif
