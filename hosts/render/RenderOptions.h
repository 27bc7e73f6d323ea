// The renderer's command line: what the user asked for, checked for range and
// consistency before any file is opened.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "effect/CathedrixParameters.h"
#include "hosts/files/RunError.h"

namespace render {

enum class SampleFormat { Float, Int24, Int16 };

struct RenderOptions {
  std::string input;
  std::string output;
  std::optional<std::string> irFile;  // unset: the unit impulse
  std::optional<float> mixPercent;    // unset: the preset's or the default
  std::optional<float> gainDb;        // unset: the preset's or the default
  // The wet path's parameters given (--predelay MS, ...), by id; the others
  // are the preset's or the defaults.
  std::map<std::uint32_t, float> wetPath;
  unsigned blockFrames = 8192;  // the largest: the effect renders long slices fastest
  std::optional<std::string> presetFile;
  std::optional<std::string> savePresetFile;
  bool renderTail = true;
  std::optional<SampleFormat> format;  // unset: float where the type holds it
  std::optional<std::string> plotFile;
  bool quiet = false;
  bool verbose = false;
  double loadTimeoutSeconds = 120.0;

  bool showHelp = false;
  bool showVersion = false;

  // A batch (-o FOLDER IN..., or --manifest FILE): many jobs, each rendered
  // by a worker process of its own, a number of them at a time.
  std::vector<std::string> inputs;          // with -o
  std::optional<std::string> outputFolder;  // -o
  std::optional<std::string> manifestFile;
  unsigned jobs = 0;  // -j: workers at a time; 0: one per processor
  bool keepExisting = false;
  struct Shard {
    unsigned index = 0, count = 1;  // every count-th job, starting at index
  };
  std::optional<Shard> shard;
  // The options of a single job as given, in their order, each one word
  // ("--name" or "--name=value"): what a batch hands on to its workers.
  std::vector<std::string> jobArguments;

  bool batch() const { return outputFolder.has_value() || manifestFile.has_value(); }
};

// The effect's own parameter table.
inline constexpr const CathedrixParameter& kMixParameter = cathedrixParameter(kCathedrixParam_DryWetMix);
inline constexpr const CathedrixParameter& kGainParameter = cathedrixParameter(kCathedrixParam_OutputGain);
constexpr float kDefaultMixPercent = kMixParameter.defaultValue;
constexpr float kDefaultGainDb = kGainParameter.defaultValue;
constexpr float kMinMixPercent = kMixParameter.minimum, kMaxMixPercent = kMixParameter.maximum;
constexpr float kMinGainDb = kGainParameter.minimum, kMaxGainDb = kGainParameter.maximum;
constexpr unsigned kMinBlockFrames = 1, kMaxBlockFrames = 8192;

// Parses argv (argv[0] is the program name). Throws UsageError with a one-line
// reason. --help and --version end parsing successfully with the flag set.
RenderOptions parseCommandLine(const std::vector<std::string>& args);

// Whether an option (its long name) names a file, so that a manifest line's
// relative value is taken from the manifest's folder.
bool optionTakesPath(const std::string& longName);

std::string usageText();
const char* formatName(SampleFormat format);

}  // namespace render
