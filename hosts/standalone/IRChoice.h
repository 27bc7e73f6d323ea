// What the program keeps of the IR the user asked for beyond what the effect
// answers. The effect saves the IR in use only; when the file asked for is
// missing or damaged, or still loading when the settings are saved, that
// would leave the IR out of the preset. So a save names the file asked for
// while no file of the user plays (the reference a preset stored comes back
// as it was stored), and a failed load is put in words ("hall.wav: not
// found") rather than left to the effect's error code.
//
// Threads: main only.
#pragma once

#include <cstdint>
#include <string>

#include "hosts/client/CathedrixClient.h"

namespace cathedrix::standalone {

class IRChoice {
 public:
  // `sampleRate`: the rate the effect runs at (a file is read at it).
  IRChoice(CathedrixClient& effect, double sampleRate) : effect_(effect), sampleRate_(sampleRate) {}

  // The IR reference of the preset file `presetPath` as it was stored, and
  // the path it led to (the one handed to the effect).
  void fromPreset(const std::string& presetPath, const std::string& stored, const std::string& resolved);

  // The effect's state as a save into `presetPath` writes it: the IR in
  // use, or the file asked for while that one is loading or failed to load
  // and nothing else from a file plays.
  Result<CFReference> stateToSave(const std::string& presetPath) const;

  // After a change of the loading status: the words for a load that failed
  // since the last call ("FILE: not found", "FILE: " and the reason), else "".
  std::string newFailure();
  // The words of the last failure while it is the last word on the IR:
  // "" once another load starts or one succeeds.
  const std::string& failure() const { return failure_; }

 private:
  CathedrixClient& effect_;
  double sampleRate_;
  std::string presetPath_, stored_, resolved_;
  std::int32_t lastStatus_ = -1;
  std::string lastPath_;
  std::string failure_;
};

// Why `path` could not be loaded as an IR, in words: "not found", "is a
// folder", the file system's reason, or the first step of reading it that
// fails. Any thread.
std::string whyNotLoaded(const std::string& path, double sampleRate);

}  // namespace cathedrix::standalone
