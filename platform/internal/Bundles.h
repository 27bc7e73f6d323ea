// Bundle look-up shared by the Core Foundation stand-ins and the host side.
#pragma once

#include <string>
#include <vector>

#include "platform/CoreFoundation.h"

namespace cathedrix::cf {

// Opens (or finds among those this copy opened) the bundle folder at path.
// NULL with *error set when its Contents/Info.plist cannot be read as a
// dictionary. Any thread.
CFBundleRef OpenBundle(const std::string& path, std::string* error);

// The folders searched for bundles: CATHEDRIX_BUNDLE_PATH's entries, then
// <install prefix>/lib/cathedrix. Read afresh at every call.
std::vector<std::string> SearchFolders();

// The children of folder whose names end in one of the extensions (".component"),
// sorted by name.
std::vector<std::string> ListBundleFolders(const std::string& folder,
                                           const std::vector<std::string>& extensions);

// dlopens the bundle's executable once (RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE).
// NULL with *error set on failure.
void* LoadBundleExecutable(CFBundleRef bundle, std::string* error);

// The executable's path: Contents/Linux/<CFBundleExecutable, else the folder's
// name without its extension>.so
std::string BundleExecutablePath(CFBundleRef bundle);

// A string value of a dictionary as UTF-8 ("" when absent or not a string).
std::string DictionaryString(CFDictionaryRef dictionary, const char* key);
std::string StringValue(CFStringRef string);

}  // namespace cathedrix::cf
