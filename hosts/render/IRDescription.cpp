/*
 * Hands channel count and length to CathedrixIRShapeText, which words the description.
 */
#include "hosts/render/IRDescription.h"

#include "effect/CathedrixIRText.h"

namespace render {

std::string describeIR(std::uint32_t numChannels, float seconds) { return CathedrixIRShapeText(numChannels, seconds); }

}  // namespace render
