// The root of every component and the guarded entry dispatch.
#include "platform/ComponentBase.h"

#include <memory>
#include <new>

#include "platform/internal/ComponentRecords.h"
#include "support/LogSink.h"

// Carries a component object from open to close behind a single entry point. EntryDispatch builds
// the object on the open call and hands it to the caller as opaque storage; later calls bring that
// storage back and reach the object's own ComponentEntryDispatch, until close destroys it.
// Exceptions thrown on the way are turned into status codes in EntryDispatch.
ComponentBase::ComponentBase(ComponentInstance inInstance) : mComponentInstance(inInstance) {}

ComponentBase::~ComponentBase() = default;

void ComponentBase::PostConstructor() {}

void ComponentBase::PreDestructor() {}

OSStatus ComponentBase::Version() { return 0x00010000; }

ComponentDescription ComponentBase::GetComponentDescription() const {
  ComponentDescription description = {};
  // An instance that fails the check yields an all-zero description rather than an error.
  if (cathedrix::component::IsInstance(mComponentInstance)) description = mComponentInstance->description;
  return description;
}

bool ComponentBase::CanDo(SInt32 selector) const {
  // Open and close are listed here although EntryDispatch answers them before
  // ComponentEntryDispatch is reached.
  return selector == kComponentOpenSelect || selector == kComponentCloseSelect ||
         selector == kComponentCanDoSelect || selector == kComponentVersionSelect;
}

OSStatus ComponentBase::ComponentEntryDispatch(ComponentParameters* params) {
  switch (params->what) {
    case kComponentVersionSelect:
      return Version();
    case kComponentCanDoSelect:
      return CanDo(params->params.canDo.selector) ? 1 : 0;
    default:
      return badComponentSelector;
  }
}

OSStatus ComponentBase::EntryDispatch(ComponentParameters* params, void* storage, Constructor construct) {
  // A host built against another layout of the record is refused outright.
  if (!params || params->size != sizeof(ComponentParameters)) return badComponentSelector;
  try {
    switch (params->what) {
      case kComponentOpenSelect: {
        if (!params->params.open.outStorage) return paramErr;
        // Ownership stays here until PostConstructor has succeeded: if it throws, the object is
        // destroyed without PreDestructor and outStorage is left unwritten.
        std::unique_ptr<ComponentBase> object(construct(params->instance));
        object->PostConstructor();
        *params->params.open.outStorage = object.release();
        return noErr;
      }
      case kComponentCloseSelect: {
        // Takes ownership back, so the object is destroyed even when PreDestructor throws. Null
        // storage closes with noErr.
        std::unique_ptr<ComponentBase> object(static_cast<ComponentBase*>(storage));
        if (object) object->PreDestructor();
        return noErr;
      }
      default:
        if (!storage) return badComponentInstance;
        return static_cast<ComponentBase*>(storage)->ComponentEntryDispatch(params);
    }
  } catch (const std::bad_alloc&) {
    return memFullErr;
  } catch (int error) {
    return error;
  } catch (long error) {
    return static_cast<OSStatus>(error);
  } catch (short error) {
    return error;
  } catch (unsigned error) {
    return static_cast<OSStatus>(error);
  } catch (...) {
    return -1;
  }
}
