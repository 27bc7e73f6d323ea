/*
 * Saves the effect's state, with the IR reference that IRChoice settles on, as a preset in XML.
 * The data goes to a neighbouring file first and takes the final name only once fully written, so
 * a failed write leaves an existing preset as it was.
 */
#include "hosts/standalone/PresetSave.h"

#include <cstdio>

#include "hosts/client/PresetState.h"

namespace cathedrix::standalone {

bool savePreset(const IRChoice& choice, const std::string& path, std::string* error) {
  Result<CFReference> state = choice.stateToSave(path);
  if (!state.ok()) {
    *error = "cannot read the settings: " + state.status.text();
    return false;
  }
  PresetXml xml = presetXml(state.value.get());
  if (!xml.data) {
    *error = "cannot save the preset: " + xml.problem;
    return false;
  }
  const std::string temporary = path + ".saving";
  FILE* file = std::fopen(temporary.c_str(), "wb");
  const auto* data = static_cast<CFDataRef>(xml.data.get());
  const bool written = file && std::fwrite(CFDataGetBytePtr(data), 1, static_cast<std::size_t>(CFDataGetLength(data)),
                                           file) == static_cast<std::size_t>(CFDataGetLength(data));
  // Closing flushes buffered data, so a full disk may show only here.
  const bool closed = file && std::fclose(file) == 0;
  if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    *error = "cannot write the preset " + path;
    return false;
  }
  return true;
}

}  // namespace cathedrix::standalone
