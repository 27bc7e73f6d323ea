// Core Services on libc: file references, deletion, status texts.
#include "platform/CoreServices.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/AudioFile.h"
#include "platform/ExtendedAudioFile.h"
#include "platform/audio/SoundFile.h"

namespace {

// Turns paths into references that hold the resolved path itself, deletes what a reference names,
// and puts status codes into words. FSPathMakeRef fills a reference, and FSRefMakePath and
// FSDeleteObject read it back through refPath, which rejects an empty or unterminated one. A
// reference keeps no file open, so its object can vanish or be replaced between calls, and
// deletion looks at the path afresh. The two lookup functions search one constant table, while
// FormatOSStatus works from the bits of the code alone.
constexpr size_t kRefCapacity = sizeof(FSRef::hidden);

// The reference's path, or nullptr when it is empty or not terminated.
const char* refPath(const FSRef* ref) {
  if (!ref) return nullptr;
  const char* path = reinterpret_cast<const char*>(ref->hidden);
  // The bounded scan stays inside the 4096 bytes even without a terminator; a length equal to the
  // capacity means that none was found.
  const size_t length = strnlen(path, kRefCapacity);
  return (length == 0 || length == kRefCapacity) ? nullptr : path;
}

// Both texts are string literals, so the pointers handed to callers stay valid for the whole run
// and are not freed.
struct StatusText {
  OSStatus status;
  const char* name;
  const char* comment;
};

// The parameter type admits only four characters plus the terminator. Going through UInt8 stops a
// byte above 0x7f from sign-extending over its neighbours, and "typ?" becomes 0x7479703F.
constexpr OSStatus fourCC(const char (&text)[5]) {
  return static_cast<OSStatus>(static_cast<UInt32>(static_cast<UInt8>(text[0])) << 24 |
                               static_cast<UInt32>(static_cast<UInt8>(text[1])) << 16 |
                               static_cast<UInt32>(static_cast<UInt8>(text[2])) << 8 |
                               static_cast<UInt32>(static_cast<UInt8>(text[3])));
}

// Rows may stand in any order, but findStatus takes the first match, so a second row with the same
// code would not be reached.
constexpr StatusText kStatusTexts[] = {
    {noErr, "noErr", "No error"},
    {unimpErr, "unimpErr", "Not implemented"},
    {ioErr, "ioErr", "I/O error"},
    {bdNamErr, "bdNamErr", "Bad file name"},
    {fnOpnErr, "fnOpnErr", "File not open"},
    {eofErr, "eofErr", "End of file"},
    {posErr, "posErr", "Tried to position before the start of the data"},
    {fnfErr, "fnfErr", "File not found"},
    {fBsyErr, "fBsyErr", "File is busy or folder is not empty"},
    {dupFNErr, "dupFNErr", "Duplicate file name: the file already exists"},
    {paramErr, "paramErr", "Error in user parameter list"},
    {permErr, "permErr", "Permission denied"},
    {memFullErr, "memFullErr", "Not enough memory (or the data is too large to load)"},
    {errFSNotAFile, "errFSNotAFile", "Expected a file, got a folder"},
    {errFSBadFSRef, "errFSBadFSRef", "FSRef parameter is bad"},
    {kAudioFileUnspecifiedError, "kAudioFileUnspecifiedError", "Unspecified audio file error"},
    {kAudioFileUnsupportedFileTypeError, "kAudioFileUnsupportedFileTypeError",
     "The file type is not supported (not an audio file we can read)"},
    {kAudioFileUnsupportedDataFormatError, "kAudioFileUnsupportedDataFormatError",
     "The data format is not supported by this file type"},
    {kAudioFileUnsupportedPropertyError, "kAudioFileUnsupportedPropertyError",
     "The property is not supported"},
    {kAudioFileBadPropertySizeError, "kAudioFileBadPropertySizeError",
     "The size of the property data was not correct"},
    {kAudioFilePermissionsError, "kAudioFilePermissionsError",
     "The operation violated the file's permissions"},
    {kAudioFileInvalidPacketOffsetError, "kAudioFileInvalidPacketOffsetError",
     "A packet offset was past the end of the file"},
    {kAudioFileInvalidFileError, "kAudioFileInvalidFileError",
     "The file is malformed, damaged or truncated"},
    {kAudioFileOperationNotSupportedError, "kAudioFileOperationNotSupportedError",
     "The operation cannot be performed"},
    {kExtAudioFileError_InvalidProperty, "kExtAudioFileError_InvalidProperty",
     "The property is unknown or cannot be set"},
    {kExtAudioFileError_InvalidPropertySize, "kExtAudioFileError_InvalidPropertySize",
     "The size of the property data was not correct"},
    {kExtAudioFileError_NonPCMClientFormat, "kExtAudioFileError_NonPCMClientFormat",
     "The client format is not linear PCM"},
    {kExtAudioFileError_InvalidChannelMap, "kExtAudioFileError_InvalidChannelMap",
     "The channel map is not valid"},
    {kExtAudioFileError_InvalidOperationOrder, "kExtAudioFileError_InvalidOperationOrder",
     "The operation is not allowed at this point (the client format is set before reading)"},
    {kExtAudioFileError_InvalidDataFormat, "kExtAudioFileError_InvalidDataFormat",
     "The data format is not valid"},
    // Audio unit results, so that a host can print them too.
    {-10879, "kAudioUnitErr_InvalidProperty", "The property is not supported"},
    {-10878, "kAudioUnitErr_InvalidParameter", "The parameter is not supported"},
    {-10877, "kAudioUnitErr_InvalidElement", "The element is not valid"},
    {-10876, "kAudioUnitErr_NoConnection", "There is no connection"},
    {-10875, "kAudioUnitErr_FailedInitialization", "The unit could not be initialised"},
    {-10874, "kAudioUnitErr_TooManyFramesToProcess", "Too many frames to process"},
    {-10871, "kAudioUnitErr_InvalidFile", "The file is not valid"},
    {-10868, "kAudioUnitErr_FormatNotSupported", "The format is not supported"},
    {-10867, "kAudioUnitErr_Uninitialized", "The unit is not initialised"},
    {-10866, "kAudioUnitErr_InvalidScope", "The scope is not valid"},
    {-10865, "kAudioUnitErr_PropertyNotWritable", "The property is not writable"},
    {-10863, "kAudioUnitErr_CannotDoInCurrentContext", "The operation cannot be done now"},
    {-10851, "kAudioUnitErr_InvalidPropertyValue", "The property value is not valid"},
};

// Ties the byte order of fourCC to the header's constant at compile time.
static_assert(fourCC("typ?") == kAudioFileUnsupportedFileTypeError, "four-char codes are most significant first");

const StatusText* findStatus(OSStatus status) {
  for (const StatusText& entry : kStatusTexts)
    if (entry.status == status) return &entry;
  return nullptr;
}

}  // namespace

extern "C" {

OSStatus FSPathMakeRef(const UInt8* path, FSRef* ref, Boolean* isDirectory) {
  if (!path || !ref) return paramErr;
  return cathedrix_audio::guarded([&]() -> OSStatus {
    // Cleared before anything can fail, so a failed call leaves an empty reference that refPath
    // refuses, not the path of an earlier one.
    memset(ref->hidden, 0, kRefCapacity);
    const char* text = reinterpret_cast<const char*>(path);
    if (!*text) return fnfErr;
    // With a null second argument realpath allocates the result, which must be freed on each way
    // out. It follows symbolic links and fails when the object does not exist.
    char* resolved = realpath(text, nullptr);
    if (!resolved) return cathedrix_audio::statusFromErrno(errno);
    const size_t length = strlen(resolved);
    struct stat st;
    const int statResult = stat(resolved, &st);
    // Saved at once, because later library calls such as free may change errno.
    const int statError = errno;
    // The terminator needs a byte too: 4095 characters fit, 4096 do not.
    if (length >= kRefCapacity) {
      free(resolved);
      return bdNamErr;
    }
    memcpy(ref->hidden, resolved, length + 1);
    free(resolved);
    // The object can disappear between realpath and stat, so the reference just filled is emptied
    // again. On this and the earlier failures isDirectory is left as it was.
    if (statResult != 0) {
      memset(ref->hidden, 0, kRefCapacity);
      return cathedrix_audio::statusFromErrno(statError);
    }
    if (isDirectory) *isDirectory = S_ISDIR(st.st_mode) ? 1 : 0;
    return noErr;
  });
}

OSStatus FSRefMakePath(const FSRef* ref, UInt8* path, UInt32 maxPathSize) {
  if (!ref || !path) return paramErr;
  const char* source = refPath(ref);
  if (!source) return errFSBadFSRef;
  const size_t length = strlen(source);
  // Equality fails as well, since a 10-character path needs 11 bytes. Nothing is written to path
  // in that case.
  if (length >= maxPathSize) return bdNamErr;
  memcpy(path, source, length + 1);
  return noErr;
}

OSStatus FSDeleteObject(const FSRef* ref) {
  if (!ref) return paramErr;
  const char* path = refPath(ref);
  if (!path) return errFSBadFSRef;
  struct stat st;
  // lstat looks at the object itself, so if a symbolic link has since taken the resolved path's
  // place, the link is removed and not its target.
  if (lstat(path, &st) != 0) return cathedrix_audio::statusFromErrno(errno);
  // rmdir removes empty folders only, so a folder's contents are never deleted along with it.
  if (S_ISDIR(st.st_mode) ? rmdir(path) == 0 : unlink(path) == 0) return noErr;
  const int error = errno;
  // POSIX lets rmdir report a folder with contents as either ENOTEMPTY or EEXIST, so both must map
  // to the same answer.
  if (error == ENOTEMPTY || error == EEXIST || error == EBUSY) return fBsyErr;
  return cathedrix_audio::statusFromErrno(error);
}

// The fallback is a literal as well, so the result can go straight into a format string's argument
// without a null check.
const char* GetMacOSStatusErrorString(OSStatus status) {
  const StatusText* entry = findStatus(status);
  return entry ? entry->name : "unknown status";
}

const char* GetMacOSStatusCommentString(OSStatus status) {
  const StatusText* entry = findStatus(status);
  return entry ? entry->comment : "Unknown status code";
}

// A null buffer or a size of zero comes back untouched. The longest text is "-2147483648", 12
// bytes with its terminator; snprintf cuts the text to fit a smaller buffer.
char* FormatOSStatus(OSStatus status, char* buffer, size_t size) {
  if (!buffer || size == 0) return buffer;
  const UInt32 code = static_cast<UInt32>(status);
  char bytes[4];
  bool printable = true;
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<char>((code >> (24 - 8 * i)) & 0xff);
    // One unprintable byte selects decimal: -43 is 0xFFFFFFD5, whose first byte already fails. The
    // test holds whether char is signed or not, as 0xFF reads as -1, below 0x20, or as 255, above
    // 0x7e.
    printable = printable && bytes[i] >= 0x20 && bytes[i] <= 0x7e;
  }
  if (printable)
    snprintf(buffer, size, "'%c%c%c%c'", bytes[0], bytes[1], bytes[2], bytes[3]);
  else
    snprintf(buffer, size, "%d", static_cast<int>(status));
  return buffer;
}

}  // extern "C"
