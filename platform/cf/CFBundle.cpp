// Bundles: folders with Contents/Info.plist, found by identifier among those
// this copy of the layer opened, the bundle holding this very shared object,
// and the search folders.
#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/CoreFoundation.h"
#include "platform/internal/Bundles.h"
#include "platform/internal/CFObject.h"
#include "support/LogSink.h"

#ifndef CATHEDRIX_INSTALL_PREFIX
// Stands in when the build passes no prefix of its own. SearchFolders() adds "/lib/cathedrix" to
// it, so this value gives /usr/local/lib/cathedrix.
#define CATHEDRIX_INSTALL_PREFIX "/usr/local"
#endif

namespace cathedrix::cf {
namespace {

// Bundles are immortal, so the registry only grows; it is never destroyed
// (components may look bundles up during static destruction).
struct Registry {
  // Guards the list below. Opening code has its own mutex, so a lookup here does not wait for a
  // dlopen that is still running.
  std::mutex mutex;
  // Holds one entry per canonical path, in the order of opening. Entries are not removed, so a
  // pointer found under the lock stays good after the lock is dropped.
  std::vector<__CFBundle*> bundles;
  std::mutex loadMutex;  // guards every bundle's handle
};

Registry& GetRegistry() {
  // The static is set up once even when several threads arrive together, and the object behind the
  // pointer is not deleted at exit.
  static Registry* registry = new Registry;
  return *registry;
}

bool IsDirectory(const std::string& path) {
  struct stat info;
  // stat follows symbolic links, so a link to a folder counts as a folder. A failed stat, for a
  // missing path or one that may not be searched, reads as "no".
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool Exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

std::string Canonical(const std::string& path) {
  char resolved[PATH_MAX];
  // Resolves links, ".." and relative paths, so that two spellings of one folder compare equal in
  // the registry.
  if (::realpath(path.c_str(), resolved)) return resolved;
  // When the path cannot be resolved it is kept as given, without its trailing slashes: "/a/b//"
  // becomes "/a/b". The size test in the loop keeps a lone "/" whole.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  return trimmed;
}

std::string BaseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  // A path that ends in a slash would give an empty name, so callers pass paths that have been
  // through Canonical().
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DirName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // The root needs its own case: for "/x" the slash is at 0 and the cut would leave an empty
  // string instead of "/".
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Compares plain text, so the caller must pass the result of Canonical(). A path through a link
// would miss the entry.
CFBundleRef FindRegistered(const std::string& canonicalPath) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  for (__CFBundle* bundle : registry.bundles)
    if (canonicalPath == bundle->path) return bundle;
  return nullptr;
}

CFBundleRef FindRegisteredByIdentifier(CFStringRef identifier) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  // Two open bundles may share an identifier; the one opened first wins. Bundles without an
  // identifier are passed over.
  for (__CFBundle* bundle : registry.bundles)
    if (bundle->identifier && CFEqual(bundle->identifier, identifier)) return bundle;
  return nullptr;
}

// Reads the identifier of the bundle at path without registering it.
std::string PeekIdentifier(const std::string& path) {
  // The file is read and parsed again on each call. The identifier is copied into a std::string,
  // so it outlives the release of the dictionary below.
  CFPropertyListRef info = CFPropertyListCreateFromXMLFile((path + "/Contents/Info.plist").c_str(), nullptr);
  std::string identifier;
  if (CFGetTypeID(info) == CFDictionaryGetTypeID())
    identifier = DictionaryString(static_cast<CFDictionaryRef>(info), "CFBundleIdentifier");
  CFRelease(info);
  return identifier;
}

// The bundle folder that holds the shared object this code is linked into:
// <X>.<ext>/Contents/Linux/<X>.so
std::string SelfBundlePath() {
  Dl_info info;
  if (!::dladdr(reinterpret_cast<void*>(&SelfBundlePath), &info) || !info.dli_fname) return {};
  // The loader may report a relative path or one through a link. The folder names tested below
  // mean something only once it is resolved.
  const std::string object = Canonical(info.dli_fname);
  const std::string linuxDir = DirName(object);
  // For /p/X.component/Contents/Linux/X.so the two tests pass and /p/X.component comes back. A
  // library in a plain folder such as /usr/lib fails here and gives an empty string.
  if (BaseName(linuxDir) != "Linux") return {};
  const std::string contents = DirName(linuxDir);
  if (BaseName(contents) != "Contents") return {};
  return DirName(contents);
}

CFBundleRef SearchByIdentifier(CFStringRef identifier) {
  const std::string wanted = StringValue(identifier);
  const std::string self = SelfBundlePath();
  // The bundle that holds this code comes before the search folders, so it wins over another copy
  // with the same identifier installed there.
  if (!self.empty() && PeekIdentifier(self) == wanted) {
    if (CFBundleRef bundle = OpenBundle(self, nullptr)) return bundle;
  }
  for (const std::string& folder : SearchFolders()) {
    for (const std::string& path : ListBundleFolders(folder, {".component", ".bundle"})) {
      // Peeking first matters because OpenBundle() would keep a bundle that does not match in the
      // registry for good.
      if (PeekIdentifier(path) != wanted) continue;
      // A bundle that matches but fails to open does not end the search; the next match gets its
      // turn.
      if (CFBundleRef bundle = OpenBundle(path, nullptr)) return bundle;
    }
  }
  return nullptr;
}

}  // namespace

std::string StringValue(CFStringRef string) {
  // Callers take an empty result to mean "absent or not a string", so optional arguments and
  // dictionary values need no type test of their own.
  if (CFGetTypeID(string) != CFStringGetTypeID()) return {};
  // Goes by the stored length, not by a terminator, so zero bytes inside the string are kept.
  return std::string(string->bytes, static_cast<std::size_t>(string->byteLength));
}

std::string DictionaryString(CFDictionaryRef dictionary, const char* key) {
  CFStringRef keyString = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
  const void* value = CFDictionaryGetValue(dictionary, keyString);
  CFRelease(keyString);
  // The cast proves nothing about the value. StringValue() checks the type, so a number stored
  // under the key gives an empty string.
  return StringValue(static_cast<CFStringRef>(value));
}

// Looks in the registry, parses without holding the lock, then looks again under the lock before
// adding. The error text is written on failure alone, and error may be null.
CFBundleRef OpenBundle(const std::string& path, std::string* error) {
  if (path.empty() || !IsDirectory(path)) {
    if (error) *error = "no bundle folder at " + path;
    return nullptr;
  }
  const std::string canonical = Canonical(path);
  // A folder that is already open keeps the dictionary read the first time; later edits to its
  // Info.plist are not seen.
  if (CFBundleRef found = FindRegistered(canonical)) return found;

  CFStringRef message = nullptr;
  CFPropertyListRef info =
      CFPropertyListCreateFromXMLFile((canonical + "/Contents/Info.plist").c_str(), &message);
  // Catches a file that parsed but has, say, an array at the top. There is no parser message then,
  // hence the fixed text below.
  if (CFGetTypeID(info) != CFDictionaryGetTypeID()) {
    if (error) *error = canonical + "/Contents/Info.plist: " + (message ? StringValue(message) : "not a dictionary");
    CFRelease(message);
    CFRelease(info);
    return nullptr;
  }
  CFRelease(message);

  // The zeroed memory matters: a null handle means "not loaded yet" to LoadBundleExecutable(), and
  // a null identifier means the bundle has none.
  auto* bundle = static_cast<__CFBundle*>(std::calloc(1, sizeof(__CFBundle)));
  if (!bundle) {
    CFRelease(info);
    if (error) *error = "out of memory";
    return nullptr;
  }
  InitHeader(bundle->header, kCFCathedrixBundleTypeID, kImmortal);
  bundle->path = ::strdup(canonical.c_str());
  // The bundle takes over the reference to info, so there is no release on the successful path.
  bundle->infoDictionary = static_cast<CFDictionaryRef>(info);
  const std::string identifier = DictionaryString(bundle->infoDictionary, "CFBundleIdentifier");
  if (!identifier.empty())
    bundle->identifier = CFStringCreateWithCString(nullptr, identifier.c_str(), kCFStringEncodingUTF8);

  Registry& registry = GetRegistry();
  // Taken only now, so that reading and parsing a file does not hold up lookups in other threads.
  // The price is the second look below.
  std::lock_guard<std::mutex> lock(registry.mutex);
  // Another thread may have opened the same folder meanwhile: keep the first.
  for (__CFBundle* existing : registry.bundles) {
    if (canonical == existing->path) {
      // This bundle was not yet in the registry, so no other thread can hold it and its parts can
      // be taken down by hand.
      CFRelease(bundle->identifier);
      CFRelease(bundle->infoDictionary);
      std::free(bundle->path);
      std::free(bundle);
      return existing;
    }
  }
  registry.bundles.push_back(bundle);
  return bundle;
}

std::vector<std::string> SearchFolders() {
  std::vector<std::string> folders;
  if (const char* env = std::getenv("CATHEDRIX_BUNDLE_PATH")) {
    std::string list = env;
    std::size_t start = 0;
    // The test is <= because a list ending in a colon leaves start equal to the size, where substr
    // still gives an empty string. "a::b" yields a and b; the empty entry is skipped.
    while (start <= list.size()) {
      const std::size_t colon = list.find(':', start);
      const std::string entry = list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (!entry.empty()) folders.push_back(entry);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  // Comes last, so folders from the environment are searched before the installed one.
  folders.push_back(std::string(CATHEDRIX_INSTALL_PREFIX) + "/lib/cathedrix");
  return folders;
}

std::vector<std::string> ListBundleFolders(const std::string& folder,
                                           const std::vector<std::string>& extensions) {
  std::vector<std::string> found;
  DIR* dir = ::opendir(folder.c_str());
  // A folder that is missing or unreadable counts as empty, and the search moves on to the next
  // one.
  if (!dir) return found;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    for (const std::string& extension : extensions) {
      // The name must be longer than the extension: "X.bundle" matches on its last 7 characters,
      // while a folder called just ".bundle" does not.
      if (name.size() > extension.size() &&
          name.compare(name.size() - extension.size(), extension.size(), extension) == 0) {
        const std::string path = folder + "/" + name;
        if (IsDirectory(path)) found.push_back(path);
        break;
      }
    }
  }
  ::closedir(dir);
  // readdir gives no fixed order. Sorting makes the first match the same from run to run.
  std::sort(found.begin(), found.end());
  return found;
}

std::string BundleExecutablePath(CFBundleRef bundle) {
  if (CFGetTypeID(bundle) != CFBundleGetTypeID()) return {};
  std::string name = DictionaryString(bundle->infoDictionary, "CFBundleExecutable");
  if (name.empty()) {
    name = BaseName(bundle->path);
    // Cuts at the last dot: "A.B.component" becomes "A.B". A dot in first place is left alone,
    // since cutting there would leave no name.
    const auto dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0) name.erase(dot);
  }
  // The length is tested first because size() - 3 would wrap round for a shorter name and make
  // compare throw. "X" becomes "X.so"; "X.so" stays as it is.
  if (name.size() < 3 || name.compare(name.size() - 3, 3, ".so") != 0) name += ".so";
  return std::string(bundle->path) + "/Contents/Linux/" + name;
}

void* LoadBundleExecutable(CFBundleRef bundle, std::string* error) {
  if (CFGetTypeID(bundle) != CFBundleGetTypeID()) {
    if (error) *error = "not a bundle";
    return nullptr;
  }
  Registry& registry = GetRegistry();
  // Held across dlopen as well, so two threads asking for the same bundle do not both load it.
  std::lock_guard<std::mutex> lock(registry.loadMutex);
  if (bundle->handle) return bundle->handle;
  const std::string path = BundleExecutablePath(bundle);
  // Never unloaded: a component may own threads that outlive its instances.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    // Must directly follow the failed dlopen, as another dl call may replace the text. It can be
    // null, hence the fallback.
    const char* why = ::dlerror();
    if (error) *error = why ? why : ("cannot load " + path);
    return nullptr;
  }
  // Stored only on success, so a failed load is tried again on the next call.
  bundle->handle = handle;
  return handle;
}

}  // namespace cathedrix::cf

using namespace cathedrix::cf;

extern "C" {

CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef bundleID) {
  if (CFGetTypeID(bundleID) != CFStringGetTypeID()) return nullptr;
  // Open bundles are asked first, which spares the search its reading of Info.plist files from
  // disk.
  if (CFBundleRef bundle = FindRegisteredByIdentifier(bundleID)) return bundle;
  return SearchByIdentifier(bundleID);
}

CFBundleRef CFBundleCreate(CFAllocatorRef, CFURLRef bundleURL) {
  const char* path = CFURLGetPathPtr(bundleURL);
  if (!path) return nullptr;
  std::string error;
  // May return a bundle that is already open: two calls for the same folder give the same pointer.
  CFBundleRef bundle = OpenBundle(path, &error);
  if (!bundle) LogSink::Line(LogSink::Stream::Err) << "CFBundleCreate(): " << error;
  return bundle;
}

CFStringRef CFBundleGetIdentifier(CFBundleRef bundle) {
  return CFGetTypeID(bundle) == CFBundleGetTypeID() ? bundle->identifier : nullptr;
}

CFDictionaryRef CFBundleGetInfoDictionary(CFBundleRef bundle) {
  return CFGetTypeID(bundle) == CFBundleGetTypeID() ? bundle->infoDictionary : nullptr;
}

CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key) {
  return CFDictionaryGetValue(CFBundleGetInfoDictionary(bundle), key);
}

// The string belongs to the bundle and must not be freed by the caller.
const char* CFBundleGetPathPtr(CFBundleRef bundle) {
  return CFGetTypeID(bundle) == CFBundleGetTypeID() ? bundle->path : nullptr;
}

CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle) {
  const char* path = CFBundleGetPathPtr(bundle);
  if (!path) return nullptr;
  return CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path),
                                                 static_cast<CFIndex>(std::strlen(path)), true);
}

CFURLRef CFBundleCopyResourcesDirectoryURL(CFBundleRef bundle) {
  const char* path = CFBundleGetPathPtr(bundle);
  if (!path) return nullptr;
  // The folder is not checked for existence, so a URL comes back for a bundle without resources
  // too.
  const std::string resources = std::string(path) + "/Contents/Resources";
  return CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(resources.data()),
                                                 static_cast<CFIndex>(resources.size()), true);
}

CFURLRef CFBundleCopyResourceURL(CFBundleRef bundle, CFStringRef resourceName,
                                 CFStringRef resourceType, CFStringRef subDirName) {
  const char* path = CFBundleGetPathPtr(bundle);
  const std::string name = StringValue(resourceName);
  if (!path || name.empty()) return nullptr;
  const std::string type = StringValue(resourceType);
  const std::string subDir = StringValue(subDirName);
  // A resource name never climbs out of the bundle.
  if (name.find('/') != std::string::npos || type.find('/') != std::string::npos ||
      subDir.find("..") != std::string::npos || name == ".." || name == ".")
    return nullptr;
  std::string file = std::string(path) + "/Contents/Resources/";
  if (!subDir.empty()) file += subDir + "/";
  file += name;
  // Type "png" and type ".png" both turn "Icon" into "Icon.png". With the subfolder "ui" the file
  // is Contents/Resources/ui/Icon.png.
  if (!type.empty()) file += (type[0] == '.' ? "" : ".") + type;
  if (!Exists(file)) return nullptr;
  return CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(file.data()),
                                                 static_cast<CFIndex>(file.size()), IsDirectory(file));
}

CFURLRef CFBundleCopyExecutableURL(CFBundleRef bundle) {
  // The path is empty only when the argument is not a bundle. Whether the file exists is not
  // tested.
  const std::string path = BundleExecutablePath(bundle);
  if (path.empty()) return nullptr;
  return CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path.data()),
                                                 static_cast<CFIndex>(path.size()), false);
}

Boolean CFBundleLoadExecutable(CFBundleRef bundle) {
  std::string error;
  if (LoadBundleExecutable(bundle, &error)) return true;
  LogSink::Line(LogSink::Stream::Err) << "CFBundleLoadExecutable(): " << error;
  return false;
}

void* CFBundleGetFunctionPointerForName(CFBundleRef bundle, CFStringRef functionName) {
  const std::string name = StringValue(functionName);
  if (name.empty()) return nullptr;
  std::string error;
  // Loads the code on demand, so CFBundleLoadExecutable() need not be called first.
  void* handle = LoadBundleExecutable(bundle, &error);
  if (!handle) {
    LogSink::Line(LogSink::Stream::Err) << "CFBundleGetFunctionPointerForName(): " << error;
    return nullptr;
  }
  // A name the library does not export gives null without a log line, unlike a failed load.
  return ::dlsym(handle, name.c_str());
}

}  // extern "C"
