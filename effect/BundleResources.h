// The effect bundle's side of the measurement's seams (Convolver/FilterLab.h):
// the noise resources read from the bundle, and inspection signals written,
// through the platform's audio-file services.
#pragma once

namespace CathedrixResources {

// Fills count floats (zero on entry) with the bundle's resource name (type
// "wav"), its audio data taken as raw 32-bit floats in machine order; a
// shorter resource is repeated from its start. What cannot be read (a missing
// resource) stays 0, after a "FilterLab: ERROR ON OPEN: ..." line. Any thread
// but the render one.
void readBundleNoise(const char* name, float* destination, unsigned count);

// Writes count samples to path (relative to the working directory, an
// existing file replaced) as a one-channel 32-bit float WAVE at 48000 Hz.
// Failures are reported and otherwise ignored.
void writeSignalFile(const char* path, const float* samples, unsigned count);

// Makes the two the engine's noise source and signal-file writer. Any thread;
// calling it again changes nothing.
void install();

}  // namespace CathedrixResources
