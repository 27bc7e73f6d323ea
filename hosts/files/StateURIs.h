// The URIs a plug-in state is written in: the two plug-ins and the keys of
// their state. The plug-in saves and restores states with them; the state
// files that the renderer and the preset converter read and write use the
// same ones, so a state means one thing wherever it is read.
#pragma once

#define CATHEDRIX_LV2_URI "https://cathedrix.quillmoss.org/plugins/cathedrix"
#define CATHEDRIX_LV2_STEREO_URI CATHEDRIX_LV2_URI "#stereo"
#define CATHEDRIX_LV2_MONO_URI CATHEDRIX_LV2_URI "#mono"

// The impulse response: a patch:writable atom:Path parameter, and the state
// key of its (mapped) path.
#define CATHEDRIX_LV2__ir CATHEDRIX_LV2_URI "#ir"
// State keys beside it: the absolute path as the user chose it, the content
// fingerprint, the file's name, and the two parameters.
#define CATHEDRIX_LV2__irAbsolutePath CATHEDRIX_LV2_URI "#irAbsolutePath"
#define CATHEDRIX_LV2__irFingerprint CATHEDRIX_LV2_URI "#irFingerprint"
#define CATHEDRIX_LV2__irName CATHEDRIX_LV2_URI "#irName"
#define CATHEDRIX_LV2__mix CATHEDRIX_LV2_URI "#mix"
#define CATHEDRIX_LV2__gain CATHEDRIX_LV2_URI "#gain"
// The state key of the Impulse choice (an atom:Int, see FactoryContent.h):
// which IR the state means. States saved before it have none.
#define CATHEDRIX_LV2__impulse CATHEDRIX_LV2_URI "#impulse"
