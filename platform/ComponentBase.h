// Component side: the root class of every component and the reusable entry
// that turns ComponentParameters records into calls on it.
//
//   class GainEffect : public AUEffectBase { ... };
//   CATHEDRIX_COMPONENT_ENTRY(GainEffect, GainEffectEntry)
//
// exports `extern "C" OSStatus GainEffectEntry(ComponentParameters*, void*)`,
// the symbol Info.plist names as factoryFunction. Open constructs the object
// with the instance handle, calls PostConstructor and hands the object back as
// the instance's storage; close calls PreDestructor and deletes it. Every call
// is guarded: std::bad_alloc answers memFullErr (-108), an integer exception
// its value, any other exception -1. Nothing escapes into the host.
#pragma once

#include "platform/AudioUnit.h"

class ComponentBase {
 public:
  explicit ComponentBase(ComponentInstance inInstance);
  virtual ~ComponentBase();
  ComponentBase(const ComponentBase&) = delete;
  ComponentBase& operator=(const ComponentBase&) = delete;

  // Right after construction (creates the scopes' elements in AUBase).
  virtual void PostConstructor();
  // Right before destruction.
  virtual void PreDestructor();
  // Answer of kComponentVersionSelect.
  virtual OSStatus Version();

  ComponentInstance GetComponentInstance() const { return mComponentInstance; }
  // The (type, subtype, manufacturer) the host opened this instance under;
  // zeros when unknown.
  ComponentDescription GetComponentDescription() const;

  // Answers one call other than open and close. Thread: as AudioUnit.h says
  // for the call the selector stands for.
  virtual OSStatus ComponentEntryDispatch(ComponentParameters* params);
  virtual bool CanDo(SInt32 selector) const;

  using Constructor = ComponentBase* (*)(ComponentInstance instance);
  // The body of every entry: open/close, guards and dispatch.
  static OSStatus EntryDispatch(ComponentParameters* params, void* storage,
                                Constructor construct);

 private:
  ComponentInstance mComponentInstance;
};

template <class T>
OSStatus ComponentEntry(ComponentParameters* params, void* storage) {
  return ComponentBase::EntryDispatch(
      params, storage, [](ComponentInstance instance) -> ComponentBase* { return new T(instance); });
}

#define CATHEDRIX_COMPONENT_ENTRY(ClassName, EntryName)                              \
  extern "C" __attribute__((visibility("default"))) OSStatus EntryName(              \
      ComponentParameters* params, void* storage) {                                  \
    return ComponentEntry<ClassName>(params, storage);                               \
  }
