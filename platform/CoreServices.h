// Core Services, as far as Cathedrix calls on it: file references made from
// paths, deleting a file, and the text of a status code.
//
// An FSRef names an existing file-system object by its absolute, resolved
// path (symbolic links followed), so it stays valid when the process changes
// its working directory. All functions are plain libc calls and may be called
// from any thread.
#pragma once

#include <stddef.h>

#include "platform/MacTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// Status codes of the file calls (beside noErr, fnfErr and friends of
// MacTypes.h). Their text forms come from GetMacOSStatusErrorString and
// GetMacOSStatusCommentString below.
enum {
  ioErr = -36,            // an input/output error of the system
  bdNamErr = -37,         // the path is too long or malformed
  fnOpnErr = -38,         // the file is not open
  eofErr = -39,           // read past the end of the data
  posErr = -40,           // a negative or otherwise impossible position
  fBsyErr = -47,          // the folder to delete is not empty
  dupFNErr = -48,         // the file exists and may not be replaced
  permErr = -54,          // the system refused access
  errFSNotAFile = -1302,  // expected a file, found a folder
  errFSBadFSRef = -1401   // the FSRef is empty or was never made
};

// Opaque to callers: a NUL-terminated absolute path (at most 4095 bytes).
typedef struct FSRef {
  UInt8 hidden[4096];
} FSRef;

// Makes a reference to the existing object at path (a NUL-terminated byte
// string, relative paths against the working directory). isDirectory may be
// NULL. Answers fnfErr (-43) when nothing exists at path (an empty path
// included), permErr when access is refused, bdNamErr when the path is too
// long, paramErr for NULL arguments. Any thread.
OSStatus FSPathMakeRef(const UInt8* path, FSRef* ref, Boolean* isDirectory);

// Writes the reference's path, NUL-terminated, into path (maxPathSize bytes).
// Answers errFSBadFSRef for an empty reference and bdNamErr when it does not
// fit. Any thread.
OSStatus FSRefMakePath(const FSRef* ref, UInt8* path, UInt32 maxPathSize);

// Deletes the file (or empty folder) the reference names. fnfErr when it is
// already gone. Any thread.
OSStatus FSDeleteObject(const FSRef* ref);

// The symbolic name of a status code ("fnfErr", "kAudioFileInvalidFileError")
// and a one-line description ("File not found"). Never NULL: a code we do not
// know answers "unknown status" and "Unknown status code". The strings are
// static. Any thread.
const char* GetMacOSStatusErrorString(OSStatus status);
const char* GetMacOSStatusCommentString(OSStatus status);

// Cathedrix's own helper, not a system call: the usual text form of a status
// in log lines. When all four bytes of the code are printable characters it
// writes them most significant first between single quotes ("'typ?'"),
// otherwise the code in decimal ("-43"). Always NUL-terminates a buffer of at
// least one byte; 16 bytes always suffice. Returns buffer. Any thread.
char* FormatOSStatus(OSStatus status, char* buffer, size_t size);

#ifdef __cplusplus
}
#endif
