// Shared pieces of the fuzz targets: a scratch file under TMPDIR that each
// input is written to, and opening the effect through the host calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/AudioUnit.h"

namespace fuzz {

// Silences the log and registers the effect bundle the build put beside the
// targets. Call once, from LLVMFuzzerInitialize.
void setUp();

// A per-process scratch folder under TMPDIR (removed at exit) and a file in it.
const std::string& scratchFolder();
std::string scratchFile(const std::string& name);
// Replaces the file with exactly these bytes.
void writeFile(const std::string& path, const std::uint8_t* data, std::size_t size);

// Writes a 16-bit stereo WAV of `frames` frames of decaying clicks.
void writeStereoIR(const std::string& path, unsigned frames);

// A fresh instance of the effect, or aborts: a missing bundle is a set-up
// fault, not a finding.
AudioUnit openEffect();

}  // namespace fuzz
