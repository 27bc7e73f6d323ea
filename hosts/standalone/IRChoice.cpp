#include "hosts/standalone/IRChoice.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "hosts/client/PresetState.h"
#include "hosts/files/IRProbe.h"

namespace cathedrix::standalone {

namespace {

// Whether two paths name the same file (both must exist), else whether they
// are the same text.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat first, second;
  if (::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0)
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
  return a == b;
}

}  // namespace

std::string whyNotLoaded(const std::string& path, double sampleRate) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return errno == ENOENT ? "not found" : std::strerror(errno);
  if (S_ISDIR(info.st_mode)) return "is a folder, not a sound file";
  std::string reason = render::probeIRFile(path, sampleRate);
  if (reason.empty()) reason = "the effect could not make an impulse response of it";
  return reason;
}

void IRChoice::fromPreset(const std::string& presetPath, const std::string& stored, const std::string& resolved) {
  presetPath_ = presetPath;
  stored_ = stored;
  resolved_ = resolved;
}

Result<CFReference> IRChoice::stateToSave(const std::string& presetPath) const {
  Result<CFReference> state = effect_.copyState();
  if (!state.ok()) return state;
  const IRLoadingStatus record = effect_.loadingStatus().value;
  const std::string inUse = effect_.irFilename().value;
  std::string asked;
  if (record.status == kIRLoadingStatus_Loading)
    asked = record.path;  // the user's latest choice, not heard yet
  else if (record.status == kIRLoadingStatus_Failed && inUse.empty())
    asked = record.path;  // nothing of the user's plays: keep what was asked for
  if (asked.empty() || asked == inUse) return state;
  // The preset's own reference goes back as it was stored when the save
  // replaces that preset (a relative one stays relative to it).
  if (asked == resolved_ && !presetPath_.empty() && sameFile(presetPath, presetPath_)) asked = stored_;
  CFReference kept = presetWithIRFilename(state.value.get(), asked);
  if (kept) state.value = std::move(kept);
  return state;
}

std::string IRChoice::newFailure() {
  const Result<IRLoadingStatus> record = effect_.loadingStatus();
  if (!record.ok()) return "";
  const std::int32_t status = record.value.status;
  const std::string path = record.value.path;
  const bool changed = status != lastStatus_ || path != lastPath_;
  lastStatus_ = status;
  lastPath_ = path;
  if (!changed) return "";
  if (status == kIRLoadingStatus_Loading || status == kIRLoadingStatus_Loaded) failure_.clear();
  if (status != kIRLoadingStatus_Failed || path.empty()) return "";
  failure_ = path + ": " + whyNotLoaded(path, sampleRate_);
  return failure_;
}

}  // namespace cathedrix::standalone
