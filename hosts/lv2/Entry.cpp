// The plug-in library's one export: the LV2 descriptors of the stereo and
// the mono plug-in, and their worker and state interfaces.
#include <cstring>

#include <lv2/core/lv2.h>

#include "hosts/lv2/Plugin.h"
#include "hosts/lv2/PluginURIs.h"

using cathedrix_lv2::Plugin;

namespace {

// The handle is the pointer instantiate returned, so the cast gets back the Plugin.
Plugin* self(LV2_Handle handle) { return static_cast<Plugin*>(handle); }

// LV2's instantiate has no argument for a channel count, so it is a template parameter: each value
// gives a distinct function for the descriptor table.
template <unsigned Channels>
LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char* bundlePath, const LV2_Feature* const* features) {
  return Plugin::create(Channels, rate, bundlePath, features);
}

void connect(LV2_Handle h, uint32_t port, void* data) { self(h)->connect(port, data); }
void activate(LV2_Handle h) { self(h)->activate(); }
void run(LV2_Handle h, uint32_t frames) { self(h)->run(frames); }
void deactivate(LV2_Handle h) { self(h)->deactivate(); }
// Ends the lifetime begun by Plugin::create; the host may not use the handle afterwards.
void cleanup(LV2_Handle h) { delete self(h); }

LV2_Worker_Status work(LV2_Handle h, LV2_Worker_Respond_Function, LV2_Worker_Respond_Handle, uint32_t size,
                       const void* data) {
  return self(h)->work(data, size);
}
// Answers travel through the plug-in's own notification queue.
LV2_Worker_Status workResponse(LV2_Handle, uint32_t, const void*) { return LV2_WORKER_SUCCESS; }

LV2_State_Status save(LV2_Handle h, LV2_State_Store_Function store, LV2_State_Handle handle, uint32_t,
                      const LV2_Feature* const* features) {
  return self(h)->save(store, handle, features);
}
LV2_State_Status restore(LV2_Handle h, LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle, uint32_t,
                         const LV2_Feature* const* features) {
  return self(h)->restore(retrieve, handle, features);
}

// Static, because extensionData hands the host pointers to these. The null is the optional
// end_run.
const LV2_Worker_Interface kWorker = {work, workResponse, nullptr};
const LV2_State_Interface kState = {save, restore};

const void* extensionData(const char* uri) {
  // Compared by text, since the host passes its own string for the URI; null tells it the
  // extension is not supported.
  if (std::strcmp(uri, LV2_WORKER__interface) == 0) return &kWorker;
  if (std::strcmp(uri, LV2_STATE__interface) == 0) return &kState;
  return nullptr;
}

const LV2_Descriptor kDescriptors[] = {
    {CATHEDRIX_LV2_STEREO_URI, instantiate<2>, connect, activate, run, deactivate, cleanup, extensionData},
    {CATHEDRIX_LV2_MONO_URI, instantiate<1>, connect, activate, run, deactivate, cleanup, extensionData},
};

}  // namespace

// The host counts up from 0 until it gets null: 0 is stereo, 1 is mono, 2 ends the list.
extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
  return index < sizeof kDescriptors / sizeof kDescriptors[0] ? &kDescriptors[index] : nullptr;
}
