// Basic scalar types and result codes of the platform layer.
//
// Plain C so that the host side, a component and the editor can share them
// through C calls. Every type has a fixed width; OSStatus values are signed
// 32-bit result codes, 0 meaning success.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t UInt8;
typedef int8_t SInt8;
typedef uint16_t UInt16;
typedef int16_t SInt16;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef uint64_t UInt64;
typedef int64_t SInt64;
typedef float Float32;
typedef double Float64;
typedef unsigned char Boolean;
typedef UInt8 Byte;
typedef UInt16 UniChar;

typedef SInt32 OSStatus;
typedef SInt16 OSErr;
typedef UInt32 FourCharCode;
typedef FourCharCode OSType;

enum {
  noErr = 0,
  unimpErr = -4,     // not implemented
  paramErr = -50,    // a malformed argument
  fnfErr = -43,      // file (or resource, or bundle) not found
  memFullErr = -108  // out of memory
};

// Makes a four-char code from four characters, first one most significant.
// CATHEDRIX_FOURCC("aufx") is a constant expression in C++;
// CATHEDRIX_FOURCC_CHARS('a','u','f','x') is one in C as well.
#define CATHEDRIX_FOURCC_CHARS(a, b, c, d)                                      \
  ((OSType)(((UInt32)(UInt8)(a) << 24) | ((UInt32)(UInt8)(b) << 16) |          \
            ((UInt32)(UInt8)(c) << 8) | (UInt32)(UInt8)(d)))
#define CATHEDRIX_FOURCC(s)                                                     \
  ((OSType)(((UInt32)(UInt8)(s)[0] << 24) | ((UInt32)(UInt8)(s)[1] << 16) |     \
            ((UInt32)(UInt8)(s)[2] << 8) | (UInt32)(UInt8)(s)[3]))

static inline OSType MakeFourCharCode(char a, char b, char c, char d) {
  return ((OSType)(UInt8)a << 24) | ((OSType)(UInt8)b << 16) | ((OSType)(UInt8)c << 8) |
         (OSType)(UInt8)d;
}

// Parses exactly four bytes ("aufx"); answers 0 in *ok (when given) and the
// code 0 when the text is not four bytes long.
static inline OSType FourCharCodeFromString(const char* text, Boolean* ok) {
  size_t n = 0;
  if (text)
    while (n < 5 && text[n]) ++n;
  if (ok) *ok = (Boolean)(n == 4);
  return n == 4 ? MakeFourCharCode(text[0], text[1], text[2], text[3]) : 0;
}

// Writes the four bytes of code, most significant first, and a terminating
// zero into out (5 bytes).
static inline void FourCharCodeToString(OSType code, char out[5]) {
  out[0] = (char)((code >> 24) & 0xff);
  out[1] = (char)((code >> 16) & 0xff);
  out[2] = (char)((code >> 8) & 0xff);
  out[3] = (char)(code & 0xff);
  out[4] = 0;
}

#ifdef __cplusplus
}  // extern "C"
#endif
