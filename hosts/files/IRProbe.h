// Why an impulse-response file failed to load, in the words of the effect's
// own warning: the loader reports only "failed" through its status, so the
// renderer retraces the loader's file steps through the same platform file
// service and names the first one that fails.
#pragma once

#include <string>

namespace render {

// "An error occurred in ExtAudioFileOpen ('typ?': ...)", or a plainer reason
// ("The file holds no audio frames"), or "" when every step succeeds.
std::string probeIRFile(const std::string& path, double sampleRate);

}  // namespace render
