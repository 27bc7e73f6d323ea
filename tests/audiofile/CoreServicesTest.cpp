// File references, deletion and status texts.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "TestFiles.h"
#include "platform/AudioFile.h"
#include "platform/CoreServices.h"
#include "platform/ExtendedAudioFile.h"

using namespace audiofile_test;

namespace {

// Turns paths into file references and back, deletes through them, and checks the texts given for
// status codes. A path goes through bytes into FSPathMakeRef, and pathOf turns the resulting FSRef
// into a path again for comparison. The pointer that bytes returns is valid only as long as its
// string, so a temporary may be passed within a single call but not kept. The status tests need no
// files: they compare names, descriptions and the formatted text with fixed tables.
const UInt8* bytes(const std::string& s) { return reinterpret_cast<const UInt8*>(s.c_str()); }

std::string pathOf(const FSRef& ref) {
  UInt8 path[4096];
  // A failure gives an empty string, which cannot equal the resolved path that the callers expect.
  return FSRefMakePath(&ref, path, sizeof path) == noErr ? reinterpret_cast<char*>(path) : "";
}

TEST(FSRef, NamesExistingFilesAndFoldersByTheirResolvedPath) {
  TempDir dir;
  const std::string file = dir.file("ir.wav");
  writeBytes(file, {1, 2, 3});
  // The expected path is resolved too, because the temporary folder may itself lie behind a
  // symbolic link. realpath allocates the result, so it is copied and freed.
  char* real = realpath(file.c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string resolved = real;
  free(real);

  FSRef ref;
  // Starts as true so that the check for false proves the call wrote the flag.
  Boolean isDirectory = 1;
  ASSERT_EQ(FSPathMakeRef(bytes(file), &ref, &isDirectory), noErr);
  EXPECT_FALSE(isDirectory);
  EXPECT_EQ(pathOf(ref), resolved);
  // Also through a detour, a symbolic link and a null directory flag.
  ASSERT_EQ(FSPathMakeRef(bytes(dir.path() + "/./../" + dir.path().substr(dir.path().rfind('/') + 1) + "/ir.wav"),
                          &ref, nullptr),
            noErr);
  EXPECT_EQ(pathOf(ref), resolved);
  // The reference must name the target: pathOf has to give the path of ir.wav, not that of
  // link.wav.
  ASSERT_EQ(symlink(file.c_str(), dir.file("link.wav").c_str()), 0);
  ASSERT_EQ(FSPathMakeRef(bytes(dir.file("link.wav")), &ref, nullptr), noErr);
  EXPECT_EQ(pathOf(ref), resolved);
  ASSERT_EQ(FSPathMakeRef(bytes(dir.path()), &ref, &isDirectory), noErr);
  EXPECT_TRUE(isDirectory);

  UInt8 tiny[4];
  ASSERT_EQ(FSPathMakeRef(bytes(file), &ref, nullptr), noErr);
  // Four bytes cannot hold the path and its terminator, so the call fails instead of cutting the
  // path short.
  EXPECT_EQ(FSRefMakePath(&ref, tiny, sizeof tiny), bdNamErr);
  FSRef empty{};
  EXPECT_EQ(FSRefMakePath(&empty, tiny, sizeof tiny), errFSBadFSRef);
}

TEST(FSRef, AnswersFileNotFoundAndBadArguments) {
  TempDir dir;
  FSRef ref;
  EXPECT_EQ(FSPathMakeRef(bytes(dir.file("missing.wav")), &ref, nullptr), fnfErr);
  EXPECT_EQ(FSPathMakeRef(bytes(""), &ref, nullptr), fnfErr);
  EXPECT_EQ(FSPathMakeRef(bytes(dir.file("missing/x.wav")), &ref, nullptr), fnfErr);
  EXPECT_EQ(FSPathMakeRef(nullptr, &ref, nullptr), paramErr);
  EXPECT_EQ(FSPathMakeRef(bytes(dir.path()), nullptr, nullptr), paramErr);
  EXPECT_EQ(FSPathMakeRef(bytes(std::string(5000, 'a')), &ref, nullptr), bdNamErr);
  // A link that points to itself can never be resolved, which is reported as a bad name and not as
  // a missing file.
  ASSERT_EQ(symlink("loop", dir.file("loop").c_str()), 0);
  EXPECT_EQ(FSPathMakeRef(bytes(dir.file("loop")), &ref, nullptr), bdNamErr);
}

TEST(FSRef, DeletesFilesAndEmptyFolders) {
  TempDir dir;
  const std::string file = dir.file("old.wav");
  writeBytes(file, {0});
  FSRef ref;
  ASSERT_EQ(FSPathMakeRef(bytes(file), &ref, nullptr), noErr);
  EXPECT_EQ(FSDeleteObject(&ref), noErr);
  EXPECT_NE(access(file.c_str(), F_OK), 0);
  // The reference outlives the file it names; using it again finds nothing there.
  EXPECT_EQ(FSDeleteObject(&ref), fnfErr);

  const std::string folder = dir.file("sub");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  writeBytes(folder + "/x", {0});
  ASSERT_EQ(FSPathMakeRef(bytes(folder), &ref, nullptr), noErr);
  // A folder with something in it is refused and left in place, so the same reference deletes it
  // once the file inside is gone.
  EXPECT_EQ(FSDeleteObject(&ref), fBsyErr);
  unlink((folder + "/x").c_str());
  EXPECT_EQ(FSDeleteObject(&ref), noErr);
  FSRef empty{};
  EXPECT_EQ(FSDeleteObject(&empty), errFSBadFSRef);
  EXPECT_EQ(FSDeleteObject(nullptr), paramErr);
}

TEST(StatusText, NamesAndDescribesTheCodesOfTheFileServices) {
  // A null comment means the exact wording is not fixed; such a code must still have a description
  // longer than three characters.
  struct Known { OSStatus status; const char* name; const char* comment; };
  for (const Known& k : {Known{fnfErr, "fnfErr", "File not found"}, Known{noErr, "noErr", "No error"},
                         Known{memFullErr, "memFullErr", nullptr},
                         Known{kAudioFileUnsupportedFileTypeError, "kAudioFileUnsupportedFileTypeError", nullptr},
                         Known{kAudioFileInvalidFileError, "kAudioFileInvalidFileError", nullptr},
                         Known{kExtAudioFileError_InvalidPropertySize, "kExtAudioFileError_InvalidPropertySize", nullptr},
                         Known{errFSNotAFile, "errFSNotAFile", nullptr}}) {
    EXPECT_STREQ(GetMacOSStatusErrorString(k.status), k.name);
    if (k.comment) {
      EXPECT_STREQ(GetMacOSStatusCommentString(k.status), k.comment);
    }
    EXPECT_GT(strlen(GetMacOSStatusCommentString(k.status)), 3u);
  }
  EXPECT_STREQ(GetMacOSStatusErrorString(123456), "unknown status");
  EXPECT_STREQ(GetMacOSStatusCommentString(123456), "Unknown status code");
}

TEST(StatusText, FormatsFourCharacterCodesOrDecimals) {
  struct Case { OSStatus status; const char* text; };
  for (const Case& c : {Case{kAudioFileUnsupportedFileTypeError, "'typ?'"}, Case{kAudioFileInvalidFileError, "'dta?'"},
                        Case{kAudioFileOperationNotSupportedError, "'op?" "?'"}, Case{fnfErr, "-43"}, Case{noErr, "0"},
                        Case{memFullErr, "-108"}, Case{kExtAudioFileError_InvalidProperty, "-66561"},
                        Case{static_cast<OSStatus>(0x7f414141), "2134982977"}}) {
    char buffer[16];
    EXPECT_STREQ(FormatOSStatus(c.status, buffer, sizeof buffer), c.text);
  }
  char small[4];
  // Three characters and the terminator fill the four bytes, so the quoted code is cut after its
  // second letter.
  EXPECT_STREQ(FormatOSStatus(kAudioFileInvalidFileError, small, sizeof small), "'dt");
  EXPECT_EQ(FormatOSStatus(fnfErr, nullptr, 0), nullptr);
}

}  // namespace
