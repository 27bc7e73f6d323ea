// The IR's source on the notify port (the effect's IRSource record as an
// atom:Object of type CATHEDRIX_LV2__IRSource): forged by the DSP object,
// read by the UI object, so both sides agree on one layout.
#pragma once

#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/urid/urid.h>

#include "effect/CathedrixProperties.h"
#include "hosts/lv2/PluginURIs.h"

namespace cathedrix_lv2 {

struct IRSourceKeys {
  LV2_URID type = 0, fileSampleRate = 0, convertedSampleRate = 0, normalisationGain = 0, fileChannels = 0;
  LV2_URID atomObject = 0, atomDouble = 0, atomFloat = 0, atomInt = 0;

  void map(LV2_URID_Map* m) {
    auto u = [m](const char* uri) { return m->map(m->handle, uri); };
    type = u(CATHEDRIX_LV2__IRSource);
    fileSampleRate = u(CATHEDRIX_LV2__fileSampleRate);
    convertedSampleRate = u(CATHEDRIX_LV2__convertedSampleRate);
    normalisationGain = u(CATHEDRIX_LV2__normalisationGain);
    fileChannels = u(CATHEDRIX_LV2__fileChannels);
    atomObject = u(LV2_ATOM__Object);
    atomDouble = u(LV2_ATOM__Double);
    atomFloat = u(LV2_ATOM__Float);
    atomInt = u(LV2_ATOM__Int);
  }
};

// Real-time safe (the forge writes into the host's buffer).
inline void ForgeIRSource(LV2_Atom_Forge* forge, const IRSourceKeys& keys, const IRSource& source) {
  LV2_Atom_Forge_Frame frame;
  lv2_atom_forge_object(forge, &frame, 0, keys.type);
  lv2_atom_forge_key(forge, keys.fileSampleRate);
  lv2_atom_forge_double(forge, source.fileSampleRate);
  lv2_atom_forge_key(forge, keys.convertedSampleRate);
  lv2_atom_forge_double(forge, source.convertedSampleRate);
  lv2_atom_forge_key(forge, keys.normalisationGain);
  lv2_atom_forge_float(forge, source.normalisationGain);
  lv2_atom_forge_key(forge, keys.fileChannels);
  lv2_atom_forge_int(forge, static_cast<int32_t>(source.fileChannels));
  lv2_atom_forge_pop(forge, &frame);
}

// False for anything but such an object; keys it lacks keep the unit
// impulse's values (no file, gain 1).
inline bool ReadIRSource(const LV2_Atom* atom, const IRSourceKeys& keys, IRSource* source) {
  *source = {0, 0, 1, 0};
  if (!atom || atom->type != keys.atomObject || atom->size < sizeof(LV2_Atom_Object_Body)) return false;
  const auto* object = reinterpret_cast<const LV2_Atom_Object*>(atom);
  if (object->body.otype != keys.type) return false;
  LV2_ATOM_OBJECT_FOREACH(object, p) {
    const LV2_Atom& v = p->value;
    if (p->key == keys.fileSampleRate && v.type == keys.atomDouble && v.size >= sizeof(double))
      source->fileSampleRate = reinterpret_cast<const LV2_Atom_Double&>(v).body;
    else if (p->key == keys.convertedSampleRate && v.type == keys.atomDouble && v.size >= sizeof(double))
      source->convertedSampleRate = reinterpret_cast<const LV2_Atom_Double&>(v).body;
    else if (p->key == keys.normalisationGain && v.type == keys.atomFloat && v.size >= sizeof(float))
      source->normalisationGain = reinterpret_cast<const LV2_Atom_Float&>(v).body;
    else if (p->key == keys.fileChannels && v.type == keys.atomInt && v.size >= sizeof(int32_t))
      source->fileChannels = static_cast<std::uint32_t>(reinterpret_cast<const LV2_Atom_Int&>(v).body);
  }
  return true;
}

}  // namespace cathedrix_lv2
