// Host side: registering component bundles, finding components by
// description, opening and closing instances.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "platform/AudioUnit.h"
#include "platform/CoreFoundation.h"
#include "platform/internal/Bundles.h"
#include "platform/internal/ComponentRecords.h"
#include "support/LogSink.h"

namespace {

using namespace cathedrix::cf;

// Components are never unregistered, so handles stay valid for the life of
// the process; the registry is never destroyed.
struct ComponentRegistry {
  // Guards the three containers below and the entry field of each ComponentRecord. The other
  // record fields are filled in before the record is listed and not written again here, so they
  // are read without the lock.
  std::mutex mutex;
  // Only appended to, so an index stays put and a search can resume after the component it last
  // returned.
  std::vector<ComponentRecord*> components;
  std::set<std::string> bundlePaths;  // bundles whose components are registered
  // Records of closed instances, kept so that stale handles stay readable
  // (see ComponentRecords.h).
  std::vector<ComponentInstanceRecord*> closedInstances;
};

// Built by the first caller; C++ initialises a local static once even when threads race. Because
// only a pointer is static, no destructor runs at process exit while other code may still use the
// lock.
ComponentRegistry& Registry() {
  static ComponentRegistry* registry = new ComponentRegistry;
  return *registry;
}

bool HasInfoPlist(const std::string& path) {
  struct stat info;
  return ::stat((path + "/Contents/Info.plist").c_str(), &info) == 0;
}

// Reads a four-char code given as a four-byte string or as a number.
bool ReadCode(CFDictionaryRef entry, const char* key, OSType* out) {
  // The key string is needed only for the look-up and released at once; the value still belongs to
  // the dictionary and is not released here.
  CFStringRef keyString = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
  CFTypeRef value = CFDictionaryGetValue(entry, keyString);
  CFRelease(keyString);
  if (CFGetTypeID(value) == CFStringGetTypeID()) {
    Boolean ok = false;
    *out = FourCharCodeFromString(StringValue(static_cast<CFStringRef>(value)).c_str(), &ok);
    // *out may have been written even when this is false, so a caller must drop the value on
    // failure.
    return ok;
  }
  if (CFGetTypeID(value) == CFNumberGetTypeID()) {
    SInt64 number = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &number);
    *out = static_cast<OSType>(number);
    return true;
  }
  return false;
}

// Registers the components the bundle's Info.plist lists (once per bundle).
// Answers how many it registered; caller holds the registry's lock.
int RegisterBundleComponentsLocked(CFBundleRef bundle) {
  ComponentRegistry& registry = Registry();
  const std::string path = CFBundleGetPathPtr(bundle);
  // The path is recorded before the list is read, so a bundle that has no component list, or only
  // rejected entries, is not examined again on later scans.
  if (!registry.bundlePaths.insert(path).second) return 0;
  CFStringRef key = CFStringCreateWithCString(nullptr, "AudioComponents", kCFStringEncodingUTF8);
  CFTypeRef list = CFBundleGetValueForInfoDictionaryKey(bundle, key);
  CFRelease(key);
  if (CFGetTypeID(list) != CFArrayGetTypeID()) return 0;
  int added = 0;
  auto array = static_cast<CFArrayRef>(list);
  for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
    auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(array, i));
    ComponentDescription description = {};
    const std::string entryName = DictionaryString(entry, "factoryFunction");
    if (CFGetTypeID(entry) != CFDictionaryGetTypeID() ||
        !ReadCode(entry, "type", &description.componentType) ||
        !ReadCode(entry, "subtype", &description.componentSubType) ||
        !ReadCode(entry, "manufacturer", &description.componentManufacturer) || entryName.empty()) {
      LogSink::Line(LogSink::Stream::Err) << "RegisterComponentBundle(): " << path
                                          << ": AudioComponents entry " << static_cast<long>(i)
                                          << " lacks type, subtype, manufacturer or factoryFunction";
      // One bad entry costs only itself; the rest of the array is still registered.
      continue;
    }
    // Zeroed memory leaves entry null, which is how OpenAComponent knows the executable's entry
    // has not been looked up yet.
    auto* record = static_cast<ComponentRecord*>(std::calloc(1, sizeof(ComponentRecord)));
    if (!record) continue;
    record->magic = kComponentRecordMagic;
    record->description = description;
    const std::string name = DictionaryString(entry, "name");
    record->name = CFStringCreateWithCString(nullptr, name.c_str(), kCFStringEncodingUTF8);
    // The record needs its own copy, since entryName ends with this loop pass and the symbol is
    // looked up only at the first open.
    record->entryName = ::strdup(entryName.c_str());
    // Stored without a retain: bundles are immortal.
    record->bundle = bundle;
    registry.components.push_back(record);
    ++added;
  }
  return added;
}

// Registers every bundle of the search folders not seen yet. A failed search
// leaves nothing behind, so a bundle that appears later is found then.
void ScanSearchFolders() {
  for (const std::string& folder : SearchFolders()) {
    for (const std::string& path : ListBundleFolders(folder, {".component"})) {
      std::string error;
      CFBundleRef bundle = OpenBundle(path, &error);
      if (!bundle) {
        LogSink::Line(LogSink::Stream::Err) << "FindNextComponent(): skipping " << error;
        continue;
      }
      // Taken per bundle and only after OpenBundle, so reading folders and property lists does not
      // hold up other users of the registry.
      std::lock_guard<std::mutex> lock(Registry().mutex);
      RegisterBundleComponentsLocked(bundle);
    }
  }
}

// A zero field in want is a wildcard. With only componentType set, every subtype and manufacturer
// of that type matches; an all-zero description matches every component.
bool Matches(const ComponentDescription& have, const ComponentDescription& want) {
  return (!want.componentType || want.componentType == have.componentType) &&
         (!want.componentSubType || want.componentSubType == have.componentSubType) &&
         (!want.componentManufacturer || want.componentManufacturer == have.componentManufacturer);
}

// Reads the magic through the pointer, so a non-null handle must point at readable memory.
// Registered records are never freed, which keeps their handles valid here.
bool IsComponent(Component component) {
  return component && component->magic == kComponentRecordMagic;
}

}  // namespace

extern "C" {

OSStatus RegisterComponentBundle(const char* path) {
  if (!path || !*path) return paramErr;
  std::vector<std::string> bundles;
  // A path with its own Info.plist is taken as one bundle; otherwise it is taken as a folder whose
  // .component children are registered.
  if (HasInfoPlist(path)) {
    bundles.push_back(path);
  } else {
    bundles = ListBundleFolders(path, {".component"});
    if (bundles.empty()) return fnfErr;
  }
  OSStatus result = noErr;
  for (const std::string& bundlePath : bundles) {
    std::string error;
    CFBundleRef bundle = OpenBundle(bundlePath, &error);
    if (!bundle) {
      LogSink::Line(LogSink::Stream::Err) << "RegisterComponentBundle(): " << error;
      // The loop goes on after a failure, so an error result can still mean that other bundles
      // were registered. Bundles already known, or listing no components, leave the result at
      // noErr.
      result = invalidComponentID;
      continue;
    }
    std::lock_guard<std::mutex> lock(Registry().mutex);
    RegisterBundleComponentsLocked(bundle);
  }
  return result;
}

Component FindNextComponentMatching(Component aComponent, const ComponentDescription* looking) {
  // Only the start of an enumeration scans the disk. It must come before the lock below, because
  // the scan takes the same non-recursive mutex.
  if (!aComponent) ScanSearchFolders();
  const ComponentDescription any = {};
  const ComponentDescription& want = looking ? *looking : any;
  ComponentRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  std::size_t start = 0;
  if (aComponent) {
    while (start < registry.components.size() && registry.components[start] != aComponent) ++start;
    // With three components, passing the second (index 1) resumes at 2. An unknown handle stops
    // the search at 3, start becomes 4, and the loop below finds nothing.
    ++start;  // past aComponent (or past the end when unknown)
  }
  for (std::size_t i = start; i < registry.components.size(); ++i)
    if (Matches(registry.components[i]->description, want)) return registry.components[i];
  return nullptr;
}

Component FindNextComponent(Component aComponent, ComponentDescription* looking) {
  return FindNextComponentMatching(aComponent, looking);
}

long CountComponents(ComponentDescription* looking) {
  long count = 0;
  // The null first call triggers the folder scan; the later ones continue from the previous match
  // until null ends the count.
  for (Component c = FindNextComponent(nullptr, looking); c; c = FindNextComponent(c, looking)) ++count;
  return count;
}

OSStatus GetComponentDescription(Component aComponent, ComponentDescription* outDesc) {
  if (!IsComponent(aComponent)) return invalidComponentID;
  if (!outDesc) return paramErr;
  *outDesc = aComponent->description;
  return noErr;
}

OSStatus CopyComponentName(Component aComponent, CFStringRef* outName) {
  if (!IsComponent(aComponent)) return invalidComponentID;
  if (!outName) return paramErr;
  *outName = static_cast<CFStringRef>(CFRetain(aComponent->name));
  return noErr;
}

CFBundleRef GetComponentBundle(Component aComponent) {
  return IsComponent(aComponent) ? aComponent->bundle : nullptr;
}

OSStatus OpenAComponent(Component aComponent, ComponentInstance* outInstance) {
  if (!outInstance) return paramErr;
  *outInstance = nullptr;
  if (!IsComponent(aComponent)) return invalidComponentID;

  ComponentEntryProc entry = nullptr;
  {
    // The lock covers only the read of entry. Loading below runs without it, since a library's
    // initialisers execute then and would deadlock if they called back into the registry.
    std::lock_guard<std::mutex> lock(Registry().mutex);
    entry = aComponent->entry;
  }
  if (!entry) {
    std::string error;
    void* handle = LoadBundleExecutable(aComponent->bundle, &error);
    if (!handle) {
      LogSink::Line(LogSink::Stream::Err) << "OpenAComponent(): cannot load "
                                          << BundleExecutablePath(aComponent->bundle) << ": " << error;
      return invalidComponentID;
    }
    entry = reinterpret_cast<ComponentEntryProc>(::dlsym(handle, aComponent->entryName));
    if (!entry) {
      LogSink::Line(LogSink::Stream::Err) << "OpenAComponent(): no entry " << aComponent->entryName << " in "
                                          << BundleExecutablePath(aComponent->bundle);
      return invalidComponentID;
    }
    std::lock_guard<std::mutex> lock(Registry().mutex);
    // Two threads opening the same component for the first time may both get here; they looked up
    // the same name in the same bundle, so the second store changes nothing.
    aComponent->entry = entry;
  }

  auto* instance = static_cast<ComponentInstanceRecord*>(std::calloc(1, sizeof(ComponentInstanceRecord)));
  if (!instance) return memFullErr;
  // Magic and entry must both be set before the open call, because CallInstance refuses a record
  // that lacks either.
  instance->magic = kComponentInstanceRecordMagic;
  instance->recordSize = sizeof(ComponentInstanceRecord);
  instance->entry = entry;
  instance->component = aComponent;
  instance->description = aComponent->description;

  // The component answers its storage through this variable. During the open call itself the entry
  // is handed the record's still-null storage; later calls get the stored value.
  void* storage = nullptr;
  ComponentParameters params = {};
  params.what = kComponentOpenSelect;
  params.params.open.outStorage = &storage;
  const OSStatus result = cathedrix::component::CallInstance(instance, params);
  // The caller's *outInstance is still null here, so a failed open hands out no handle and the
  // record is freed instead of being kept as a closed one.
  if (result != noErr) {
    instance->magic = 0;
    std::free(instance);
    return result;
  }
  instance->storage = storage;
  *outInstance = instance;
  return noErr;
}

OSStatus CloseComponent(ComponentInstance instance) {
  if (!cathedrix::component::IsInstance(instance)) return badComponentInstance;
  ComponentParameters params = {};
  params.what = kComponentCloseSelect;
  // Must run while the record still counts as open, as must the ListenerHooks look-up below; both
  // refuse a closed instance. An error from the component is returned, but the instance is closed
  // all the same.
  const OSStatus result = cathedrix::component::CallInstance(instance, params);
  // Listener registrations still on the instance are cut loose with it.
  if (ComponentListenerHooks* hooks = cathedrix::component::ListenerHooks(instance))
    if (hooks->size >= sizeof(ComponentListenerHooks) && hooks->instanceClosed)
      hooks->instanceClosed(hooks->context, instance);
  // Closed, not freed: every later call through the handle is refused.
  __atomic_store_n(&instance->magic, kComponentInstanceClosedMagic, __ATOMIC_RELEASE);
  // CallInstance loads entry again after its IsInstance check, so a call that passed the check
  // just before the close finds null here and is refused.
  __atomic_store_n(&instance->entry, static_cast<ComponentEntryProc>(nullptr), __ATOMIC_RELEASE);
  instance->storage = nullptr;
  std::lock_guard<std::mutex> lock(Registry().mutex);
  // Keeps the record reachable for good. A second CloseComponent on the handle fails the check at
  // the top, so a record is not added again by a later call.
  Registry().closedInstances.push_back(instance);
  return result;
}

Component GetComponentFromInstance(ComponentInstance instance) {
  return cathedrix::component::IsInstance(instance) ? instance->component : nullptr;
}

OSStatus GetComponentInstanceDescription(ComponentInstance instance, ComponentDescription* outDesc) {
  if (!cathedrix::component::IsInstance(instance)) return badComponentInstance;
  if (!outDesc) return paramErr;
  *outDesc = instance->description;
  return noErr;
}

}  // extern "C"
