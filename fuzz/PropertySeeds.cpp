// Writes seed scripts for the property fuzzer into a folder: loads of the
// IR in its working folder, stream formats, slice sizes, cancels and presets,
// encoded the way FuzzedDataProvider reads them back.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/PropertyScript.h"
#include "platform/CoreAudioTypes.h"

namespace {

using namespace fuzz;

class Script {
 public:
  // A choice of one byte (ranges up to 255) or two bytes (up to 65535).
  Script& choose(unsigned value, unsigned range) {
    if (range > 255) choices_.push_back(static_cast<std::uint8_t>(value >> 8));
    choices_.push_back(static_cast<std::uint8_t>(value));
    return *this;
  }
  Script& step(Step s) { return choose(s, kLastStep); }
  Script& target(AudioUnitPropertyID id, AudioUnitScope scope = kAudioUnitScope_Global, AudioUnitElement element = 0) {
    std::size_t index = 0;
    while (index < kIdCount && kIds[index] != id) ++index;
    choose(static_cast<unsigned>(index), kIdCount);
    return choose(scope, 255).choose(element, 255);
  }
  Script& set(AudioUnitPropertyID id, const void* value, std::size_t size,
              AudioUnitScope scope = kAudioUnitScope_Global) {
    step(kSetProperty).target(id, scope).choose(static_cast<unsigned>(size), kMostBytes);
    const auto* bytes = static_cast<const std::uint8_t*>(value);
    values_.insert(values_.end(), bytes, bytes + size);
    return *this;
  }
  Script& get(AudioUnitPropertyID id, unsigned size, AudioUnitScope scope = kAudioUnitScope_Global) {
    return step(kGetProperty).target(id, scope).choose(size, kMostBytes);
  }
  // Bytes read from the front by a string the harness reads for itself.
  Script& text(const char* bytes) {
    values_.insert(values_.end(), bytes, bytes + std::strlen(bytes));
    return *this;
  }
  Script& path(const char* text) { return set(kCathedrixProperty_IRFilename, text, std::strlen(text)); }
  Script& format(AudioUnitScope scope, double rate, UInt32 channels) {
    const AudioStreamBasicDescription f = AudioStreamBasicDescriptionMakeCanonical(rate, channels);
    return set(kAudioUnitProperty_StreamFormat, &f, sizeof(f), scope);
  }
  Script& render(unsigned frames, bool unitMemory = false) {
    return step(kRender).choose(frames, kMostFrames).choose(unitMemory, 1);
  }

  void write(const std::string& path) const {
    std::vector<std::uint8_t> bytes = values_;
    bytes.insert(bytes.end(), choices_.rbegin(), choices_.rend());
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || std::fclose(file) != 0) {
      std::perror(path.c_str());
      std::exit(1);
    }
  }

 private:
  std::vector<std::uint8_t> values_;   // read from the front
  std::vector<std::uint8_t> choices_;  // read from the end, in this order
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const UInt32 slice = 4096;
  IRLoadingStatus cancel = {};
  cancel.status = kIRLoadingStatus_CancelRequested;

  Script()
      .path("ir.wav").step(kInitialize).step(kWaitForLoad).render(512)
      .get(kCathedrixProperty_IRInfo, sizeof(IRInfo)).get(kCathedrixProperty_IRSamples, 256)
      .get(kCathedrixProperty_IRLoadingStatus, sizeof(IRLoadingStatus)).get(kAudioUnitProperty_TailTime, 8)
      .write(folder + "/load-and-render");
  Script()
      .format(kAudioUnitScope_Input, 48000, 1).format(kAudioUnitScope_Output, 48000, 1)
      .step(kInitialize).render(256).path("ir.wav").step(kWaitForLoad).render(1).render(255, true)
      .write(folder + "/mono-48k");
  Script()
      .set(kAudioUnitProperty_MaximumFramesPerSlice, &slice, sizeof(slice)).step(kInitialize)
      .render(4096, true).render(17).step(kUninitialize).step(kInitialize).render(4096)
      .write(folder + "/long-slices");
  Script()
      .step(kInitialize).path("ir.wav").set(kCathedrixProperty_IRLoadingStatus, &cancel, sizeof(cancel))
      .path("text.wav").step(kWaitForLoad).get(kCathedrixProperty_IRLoadingStatus, sizeof(IRLoadingStatus))
      .render(64)
      .write(folder + "/cancel-and-refuse");
  Script()
      .path("ir.wav").get(kAudioUnitProperty_ClassInfo, sizeof(CFTypeRef))
      // The saved state with its name replaced, handed back as class info.
      .set(kAudioUnitProperty_ClassInfo, "pointer", sizeof(CFTypeRef)).text("<string>Hall</string>\\ ").choose(5, 6)
      .step(kInitialize).step(kWaitForLoad).step(kReset).render(128)
      .write(folder + "/preset");
  return 0;
}
