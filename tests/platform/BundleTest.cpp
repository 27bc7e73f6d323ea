// Bundle look-up by identifier, resources and executables.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/AudioUnit.h"
#include "platform/CoreFoundation.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestFiles.h"

namespace {

// The result comes from a Create call, so the caller owns it and releases it with CFRelease.
CFStringRef Str(const std::string& text) {
  return CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
}

// A null path becomes an empty string, because building a std::string from a null pointer is
// undefined; a comparison then simply fails.
std::string PathOf(CFURLRef url) {
  const char* path = CFURLGetPathPtr(url);
  return path ? path : "";
}

// Points CATHEDRIX_BUNDLE_PATH somewhere else for one test.
class BundlePathOverride {
 public:
  explicit BundlePathOverride(const std::string& value) {
    // The old value is copied before setenv runs, since the pointer from getenv may not survive
    // the change. The comma puts both assignments under the if.
    if (const char* old = std::getenv("CATHEDRIX_BUNDLE_PATH")) old_ = old, had_ = true;
    ::setenv("CATHEDRIX_BUNDLE_PATH", value.c_str(), 1);
  }
  // A variable that was unset before is unset again rather than left empty.
  ~BundlePathOverride() {
    if (had_)
      ::setenv("CATHEDRIX_BUNDLE_PATH", old_.c_str(), 1);
    else
      ::unsetenv("CATHEDRIX_BUNDLE_PATH");
  }

 private:
  std::string old_;
  // Tells a variable that was unset from one that was set to an empty string; old_ is empty in
  // both cases.
  bool had_ = false;
};

// The bundle folder must exist already, as mkdir makes one level only. The identifier goes into
// the XML unescaped, so it must hold no markup characters.
void WriteInfoPlist(const std::string& bundle, const std::string& identifier) {
  ::mkdir((bundle + "/Contents").c_str(), 0755);
  // The stream is a temporary that closes at the end of this statement, so the file is complete on
  // return.
  std::ofstream(bundle + "/Contents/Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      << "<key>CFBundleIdentifier</key><string>" << identifier << "</string></dict></plist>\n";
}

}  // namespace

TEST(Bundle, FoundByIdentifierOnTheSearchPathWithItsResources) {
  CFStringRef id = Str("org.cathedrix.test.gain");
  CFBundleRef bundle = CFBundleGetBundleWithIdentifier(id);
  ASSERT_NE(bundle, nullptr);
  EXPECT_EQ(CFBundleGetBundleWithIdentifier(id), bundle);  // one bundle per folder
  EXPECT_TRUE(CFEqual(CFBundleGetIdentifier(bundle), id));
  EXPECT_EQ(std::string(CFBundleGetPathPtr(bundle)), std::string(TEST_BUNDLE_FOLDER) + "/TestGain.component");

  CFURLRef hello = CFBundleCopyResourceURL(bundle, CFSTR("hello"), CFSTR("txt"), nullptr);
  EXPECT_EQ(PathOf(hello), std::string(CFBundleGetPathPtr(bundle)) + "/Contents/Resources/hello.txt");
  CFRelease(hello);
  EXPECT_EQ(CFBundleCopyResourceURL(bundle, CFSTR("hello"), CFSTR("wav"), nullptr), nullptr);
  // Contents/Info.plist lies one level above Contents/Resources, so a name with ".." would climb
  // out of the resource folder. The next line tries the same through the subfolder argument.
  EXPECT_EQ(CFBundleCopyResourceURL(bundle, CFSTR("../Info"), CFSTR("plist"), nullptr), nullptr);
  EXPECT_EQ(CFBundleCopyResourceURL(bundle, CFSTR("Info"), CFSTR("plist"), CFSTR("..")), nullptr);
  EXPECT_EQ(CFBundleCopyResourceURL(nullptr, CFSTR("hello"), CFSTR("txt"), nullptr), nullptr);

  CFURLRef executable = CFBundleCopyExecutableURL(bundle);
  EXPECT_EQ(PathOf(executable), TEST_GAIN_EXECUTABLE);
  CFRelease(executable);
  EXPECT_NE(CFBundleGetFunctionPointerForName(bundle, CFSTR("TestGainEntry")), nullptr);
  EXPECT_EQ(CFBundleGetFunctionPointerForName(bundle, CFSTR("NoSuchEntry")), nullptr);
  CFRelease(bundle);  // immortal: still usable
  EXPECT_NE(CFBundleGetIdentifier(bundle), nullptr);

  CFStringRef unknown = Str("org.cathedrix.test.nowhere");
  EXPECT_EQ(CFBundleGetBundleWithIdentifier(unknown), nullptr);
  EXPECT_EQ(CFBundleGetBundleWithIdentifier(nullptr), nullptr);
  CFRelease(unknown);
  CFRelease(id);
}

TEST(Bundle, AFailedSearchIsNotRememberedAndBrokenBundlesAreSkipped) {
  std::string pattern = testsupport::temporaryPattern("cathedrix-bundles");
  // mkdtemp fills in the pattern in place, which is why pattern is a mutable string.
  const std::string folder = ::mkdtemp(pattern.data());
  BundlePathOverride path(folder);
  CFStringRef id = Str("org.cathedrix.test.late");
  // The folder is still empty, so this search misses. The same identifier has to be found further
  // down, which fails if a miss is ever cached.
  EXPECT_EQ(CFBundleGetBundleWithIdentifier(id), nullptr);

  // A bundle whose Info.plist is garbage sorts first and is passed over.
  const std::string broken = folder + "/A.bundle";
  ::mkdir(broken.c_str(), 0755);
  ::mkdir((broken + "/Contents").c_str(), 0755);
  std::ofstream(broken + "/Contents/Info.plist") << "not a property list";
  const std::string late = folder + "/Late.bundle";
  ::mkdir(late.c_str(), 0755);
  WriteInfoPlist(late, "org.cathedrix.test.late");

  CFBundleRef bundle = CFBundleGetBundleWithIdentifier(id);
  ASSERT_NE(bundle, nullptr);
  // Compares the last 12 characters, the length of "/Late.bundle".
  EXPECT_EQ(std::string(CFBundleGetPathPtr(bundle)).substr(std::string(CFBundleGetPathPtr(bundle)).size() - 12),
            "/Late.bundle");
  // Only an Info.plist was written into the bundle, so it can be found and yet has nothing to
  // load.
  EXPECT_FALSE(CFBundleLoadExecutable(bundle));  // it has none
  CFRelease(id);
  std::system(("rm -rf '" + folder + "'").c_str());
}

// An Info.plist nested deep enough to overflow the property-list parser's
// stack is a broken bundle like any other: passed over by a search, refused
// when opened or registered, with the reason.
TEST(Bundle, AnInfoPlistNestedTooDeeplyIsRefusedWithItsReason) {
  testsupport::TempDir temporary("cathedrix-bundles");
  const std::string& folder = temporary.path();
  BundlePathOverride path(folder);
  const std::string bundle = folder + "/Deep.component";
  ::mkdir(bundle.c_str(), 0755);
  ::mkdir((bundle + "/Contents").c_str(), 0755);
  {
    // The inner block closes the stream, so the whole file is on disk before the search reads it.
    std::ofstream info(bundle + "/Contents/Info.plist");
    // The identifier comes before the nesting and matches the one searched for, so a null result
    // means that the file was refused as a whole.
    info << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
         << "<string>org.cathedrix.test.deep</string><key>AudioComponents</key>";
    // Opening and closing tags match in number, which leaves the depth as the only thing wrong
    // with the file.
    for (int i = 0; i < 300000; ++i) info << "<array>";
    for (int i = 0; i < 300000; ++i) info << "</array>";
    info << "</dict></plist>";
  }
  testsupport::LogCapture log;
  CFStringRef id = Str("org.cathedrix.test.deep");
  EXPECT_EQ(CFBundleGetBundleWithIdentifier(id), nullptr);
  CFRelease(id);
  CFURLRef url = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(bundle.data()),
                                                         static_cast<CFIndex>(bundle.size()), true);
  EXPECT_EQ(CFBundleCreate(nullptr, url), nullptr);
  CFRelease(url);
  // Of the three ways in, this is the one whose logged reason is checked below: function name,
  // path of the Info.plist, then the cause.
  EXPECT_EQ(RegisterComponentBundle(bundle.c_str()), invalidComponentID);
  EXPECT_NE(log.text().find("RegisterComponentBundle(): " + bundle + "/Contents/Info.plist: nested too deeply"),
            std::string::npos)
      << log.text();
}

TEST(Bundle, CreateOpensAFolderAndRefusesOtherThings) {
  const std::string path = std::string(TEST_BUNDLE_FOLDER) + "/TestGain.component";
  CFURLRef url = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path.data()),
                                                         static_cast<CFIndex>(path.size()), true);
  CFBundleRef bundle = CFBundleCreate(nullptr, url);
  ASSERT_NE(bundle, nullptr);
  CFStringRef id = Str("org.cathedrix.test.gain");
  EXPECT_TRUE(CFEqual(CFBundleGetIdentifier(bundle), id));
  // Opening by path and looking up by identifier must lead to the same object, not to two bundles
  // for one folder.
  EXPECT_EQ(CFBundleGetBundleWithIdentifier(id), bundle);
  CFRelease(id);
  CFRelease(url);

  const char* missing = "/nonexistent/X.bundle";
  // 21 is the length of the path in bytes. A URL can name a folder that does not exist; it is
  // CFBundleCreate that refuses it.
  url = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(missing), 21, true);
  EXPECT_EQ(CFBundleCreate(nullptr, url), nullptr);
  CFRelease(url);
  EXPECT_EQ(CFBundleCreate(nullptr, nullptr), nullptr);
}
