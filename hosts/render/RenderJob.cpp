#include "hosts/render/RenderJob.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>

#include "hosts/files/AtomicFile.h"
#include "hosts/client/CathedrixClient.h"
#include "hosts/files/FileIdentity.h"
#include "hosts/render/IRDescription.h"
#include "hosts/files/IRProbe.h"
#include "hosts/files/PresetFile.h"
#include "hosts/files/StateFile.h"
#include "hosts/render/ProgressBar.h"
#include "hosts/render/SoundFiles.h"
#include "hosts/render/WaveformPlot.h"

namespace render {

namespace {

std::string baseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos || slash + 1 == path.size() ? path : path.substr(slash + 1);
}

// The effect keeps the IR's full path (presets store it), so give it one that
// does not depend on the folder the renderer ran in.
std::string absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char folder[4096];
  if (!getcwd(folder, sizeof folder)) return path;
  return std::string(folder) + "/" + path;
}

// ceil(tail x rate), forgiving the rounding of a tail that the effect derived
// from a whole number of frames (n / rate x rate may come out as n + 1e-12).
std::uint64_t tailFrames(double tailSeconds, double sampleRate) {
  const double frames = tailSeconds * sampleRate;
  if (!(frames > 0.0) || !std::isfinite(frames)) return 0;
  const double nearest = std::round(frames);
  if (std::fabs(frames - nearest) < 1e-6 * std::max(1.0, nearest)) return static_cast<std::uint64_t>(nearest);
  return static_cast<std::uint64_t>(std::ceil(frames));
}

std::string secondsText(double seconds) {
  char text[32];
  // Milliseconds keep their digits: the unit impulse's tail is 5 frames.
  std::snprintf(text, sizeof text, seconds > 0.0 && seconds < 0.01 ? "%.2g s" : "%.3f s", seconds);
  return text;
}

std::string channelWord(unsigned channels) {
  return channels == 1 ? "mono" : channels == 2 ? "stereo" : std::to_string(channels) + " ch";
}

// A run never succeeds with samples that are not numbers: an input or an IR
// far too loud for 32-bit floats can drive the arithmetic past them.
void refuseNonFinite(const std::vector<float*>& out, std::size_t frames, std::uint64_t firstFrame, double rate) {
  for (std::size_t c = 0; c < out.size(); ++c)
    for (std::size_t i = 0; i < frames; ++i)
      if (!std::isfinite(out[c][i])) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "the output's sample %llu of channel %zu (at %.3f s) is not a finite number (NaN or infinity): "
                      "the input or the IR is too loud to render",
                      static_cast<unsigned long long>(firstFrame + i + 1), c + 1,
                      static_cast<double>(firstFrame + i) / rate);
        throw RunError(text);
      }
}

struct LoadedIR {
  std::string shownName;    // what the summary calls it
  std::string description;  // "Split Stereo, 2.5 seconds"
  double tailSeconds = 0.0;
};

constexpr double kMinSampleRate = 1000.0, kMaxSampleRate = 768000.0;

using cathedrix::CathedrixClient;

// A call the effect refuses fails the run.
void check(const cathedrix::Status& status) {
  if (!status.ok()) throw RunError("the effect refused " + std::string(status.call) + ": " + status.codeText());
}

template <typename T>
T valueOf(cathedrix::Result<T> result) {
  check(result.status);
  return std::move(result.value);
}

std::unique_ptr<CathedrixClient> openEffect() {
  // The bundle beside the program (a program in the build tree uses the one
  // built beside it), else the installed one in ../lib/cathedrix.
  CathedrixClient::OpenOptions where;
  where.bundleFolder = cathedrix::programFolder();
  auto opened = CathedrixClient::open(where);
  if (opened.status.code == fnfErr && std::string(opened.status.call) == "FindNextComponent")
    throw RunError(
        "CathedrixEffect.component: effect not found (looked beside the program, in ../lib/cathedrix and in "
        "CATHEDRIX_BUNDLE_PATH)");
  if (!opened.ok()) throw RunError("cannot open the effect: " + opened.status.text());
  return std::move(opened.value);
}

LoadedIR loadImpulseResponse(CathedrixClient& host, const RenderOptions& options, CFPropertyListRef preset,
                             double sampleRate) {
  std::string wanted;  // the file the effect should end up with
  if (preset) {
    const cathedrix::Status restored = host.restoreState(preset);
    if (!restored.ok())
      throw RunError(*options.presetFile + ": not a preset of this effect (it refused the state: status " +
                     std::to_string(restored.code) + ")");
    wanted = presetIRFilename(preset);
  }
  if (options.irFile) {
    wanted = absolutePath(*options.irFile);
    check(host.setIRFilename(wanted));
  }

  // Reading, resampling and measuring a long response takes a moment; say so
  // on a terminal.
  const bool note = !wanted.empty() && !options.quiet && !options.verbose && ProgressBar::standardErrorIsTerminal();
  if (note) std::fprintf(stderr, "loading %s ...", baseName(wanted).c_str());
  const IRLoadingStatus record =
      valueOf(host.waitForLoad(std::chrono::milliseconds(static_cast<long long>(options.loadTimeoutSeconds * 1000.0)),
                               [] { return interruptRequested.load(); }));
  if (note) std::fprintf(stderr, "\r\033[K");
  const std::string shown = options.irFile ? *options.irFile : wanted;
  switch (record.status) {
    case kIRLoadingStatus_Loaded: break;
    case kIRLoadingStatus_Loading:
      host.requestCancel();
      throwIfInterrupted();
      char limit[32];
      std::snprintf(limit, sizeof limit, "%g", options.loadTimeoutSeconds);
      throw RunError(shown + ": the IR was still loading after " + limit + " seconds; gave up (see --load-timeout)");
    case kIRLoadingStatus_Failed: {
      std::string reason = probeIRFile(record.path[0] ? std::string(record.path) : wanted, sampleRate);
      if (reason.empty()) reason = "The effect could not make an impulse response of it (--verbose shows why)";
      throw RunError(shown + ": the IR failed to load (loading status 1, failed): WARNING, couldn't load stuff. " +
                     reason);
    }
    case kIRLoadingStatus_Cancelled: throw RunError(shown + ": loading the IR was cancelled (loading status 3)");
    default: throw RunError(shown + ": unexpected loading status " + std::to_string(record.status));
  }

  LoadedIR loaded;
  const std::string inUse = valueOf(host.irFilename());
  if (!wanted.empty() && inUse != wanted)
    throw RunError(shown + ": the effect reports another IR in use (" + (inUse.empty() ? "the unit impulse" : inUse) +
                   ")");
  loaded.shownName = inUse.empty() ? "unit impulse" : baseName(shown);
  const IRInfo info = valueOf(host.irInfo());
  loaded.description = describeIR(info.numChannels, info.seconds);
  loaded.tailSeconds = valueOf(host.tailTimeSeconds());
  return loaded;
}

}  // namespace

void runRenderJob(const RenderOptions& given, std::FILE* summary) {
  RenderOptions options = given;
  InputFile input(options.input);
  const unsigned channels = input.channels();
  const double rate = input.sampleRate();
  if (rate < kMinSampleRate || rate > kMaxSampleRate)
    throw RunError(options.input + ": a sample rate of " + std::to_string(static_cast<long>(rate)) +
                   " Hz is outside what the effect renders (" + std::to_string(static_cast<long>(kMinSampleRate)) +
                   " to " + std::to_string(static_cast<long>(kMaxSampleRate)) + " Hz)");
  if (channels != 1 && channels != 2)
    throw UsageError(options.input + ": " + std::to_string(channels) +
                     " channels; the effect renders mono or stereo input only");
  const OutputType outputType = chooseOutputType(options.output, options.format, channels, rate);

  std::optional<CFHolder> preset;
  if (options.presetFile && cathedrix_lv2::isLV2State(*options.presetFile)) {
    // A plug-in state or preset: its values, where the command line gives
    // none, as a host would restore them.
    std::string error;
    const auto state = cathedrix_lv2::readLV2State(*options.presetFile, &error);
    if (!state) throw RunError(error);
    if (state->irMissing && !options.irFile) throw RunError(*options.presetFile + ": IR missing: " + state->irName);
    if (!options.irFile && !state->irPath.empty()) options.irFile = state->irPath;
    if (!options.mixPercent) options.mixPercent = state->mix;
    if (!options.gainDb) options.gainDb = state->gain;
    for (const auto& [id, value] : state->wetPath) options.wetPath.emplace(id, value);
  } else if (options.presetFile) {
    CFHolder read(readPresetFile(*options.presetFile));
    // The effect takes the IR path as it stands; one relative to the preset
    // is made whole first.
    const std::string irPath = presetIRFilename(read.get());
    const std::string resolved = absolutePath(resolveBesidePreset(irPath, *options.presetFile));
    if (irPath.empty() || resolved == irPath)
      preset.emplace(CFRetain(read.get()));
    else
      preset.emplace(presetWithIRFilename(read.get(), resolved));
  }

  // No file is written over one that the run reads, or written twice.
  std::vector<PlannedFile> files = {PlannedFile::read("INPUT", options.input)};
  if (options.irFile)
    files.push_back(PlannedFile::read("the IR", *options.irFile));
  else if (preset && !presetIRFilename(preset->get()).empty())
    files.push_back(PlannedFile::read("the IR", presetIRFilename(preset->get())));
  if (options.presetFile) files.push_back(PlannedFile::read("the preset", *options.presetFile));
  files.push_back(PlannedFile::write("OUTPUT", options.output));
  if (options.plotFile) files.push_back(PlannedFile::write("--plot", *options.plotFile));
  if (options.savePresetFile)
    files.push_back(PlannedFile::write("--save-preset", *options.savePresetFile, "the preset"));
  refuseOverlappingFiles(files);

  // Everything that will be written is created now, so that a folder that
  // cannot take it fails the run before any work is done.
  OutputFile output(options.output, outputType, channels, rate);
  std::unique_ptr<AtomicFile> plotFile, presetFile;
  if (options.plotFile) plotFile = std::make_unique<AtomicFile>(*options.plotFile);
  if (options.savePresetFile) presetFile = std::make_unique<AtomicFile>(*options.savePresetFile);
  throwIfInterrupted();

  const std::unique_ptr<CathedrixClient> effect = openEffect();
  CathedrixClient& host = *effect;
  if (options.verbose) std::fprintf(stderr, "cathedrix-render: effect bundle %s\n", host.bundlePath().c_str());
  // Nothing here has a deadline: the effect may choose its engine for
  // throughput (the output is the same).
  check(host.setOfflineRender(true));
  check(host.prepare(channels, rate, options.blockFrames));
  // The response's shape before the load, so that the IR is built once
  // with it (set again below, after a preset).
  for (const auto& [id, value] : options.wetPath)
    if (cathedrixParameter(id).shapesResponse) check(host.setParameter(id, value));
  LoadedIR ir =
      loadImpulseResponse(host, options, preset ? static_cast<CFPropertyListRef>(preset->get()) : nullptr, rate);
  // Parameters given on the command line win over the preset's.
  if (options.mixPercent) check(host.setParameter(kCathedrixParam_DryWetMix, *options.mixPercent));
  if (options.gainDb) check(host.setParameter(kCathedrixParam_OutputGain, *options.gainDb));
  for (const auto& [id, value] : options.wetPath) check(host.setParameter(id, value));
  {
    // A shape other than the preset's rebuilds the response: rendered once
    // it is in.
    const IRLoadingStatus record = valueOf(
        host.waitForLoad(std::chrono::milliseconds(static_cast<long long>(options.loadTimeoutSeconds * 1000.0))));
    if (record.status != kIRLoadingStatus_Loaded)
      throw RunError(ir.shownName + ": the IR's shape could not be applied (loading status " +
                     std::to_string(record.status) + ")");
    const IRInfo info = valueOf(host.irInfo());
    ir.description = describeIR(info.numChannels, info.seconds);
  }
  // The effect renders a value out of range (from a preset) as the nearest
  // one in range: hold it there, so that the summary, the picture and a
  // saved preset tell what is rendered.
  check(host.holdParametersInRange());
  const float mix = valueOf(host.parameter(kCathedrixParam_DryWetMix));
  const float gain = valueOf(host.parameter(kCathedrixParam_OutputGain));

  // The tail time as the parameters make it (a pre-delay lengthens it).
  const double tailSeconds = valueOf(host.tailTimeSeconds());
  const std::uint64_t tail = options.renderTail ? tailFrames(tailSeconds, rate) : 0;
  std::unique_ptr<WaveformEnvelope> inputEnvelope, outputEnvelope;
  if (plotFile) {
    inputEnvelope = std::make_unique<WaveformEnvelope>(channels, PlotLayout::plotColumns());
    outputEnvelope = std::make_unique<WaveformEnvelope>(channels, PlotLayout::plotColumns());
  }

  // Every slice has the same size, the tail's too: a host that keeps its
  // slice size spares the effect a change of block pattern. The last slice
  // may reach past the end; its surplus frames are not written.
  const unsigned block = options.blockFrames;
  std::vector<std::vector<float>> inStorage(channels, std::vector<float>(block)),
      outStorage(channels, std::vector<float>(block));
  std::vector<float*> in(channels), out(channels);
  for (unsigned c = 0; c < channels; ++c) {
    in[c] = inStorage[c].data();
    out[c] = outStorage[c].data();
  }

  // The input's length is known once it has been read to its end (a stream
  // gives none beforehand); the output ends `tail` frames later.
  ProgressBar progress(!options.quiet && !options.verbose && ProgressBar::standardErrorIsTerminal(),
                       input.frames() ? *input.frames() + tail : 0, rate);
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t inputFrames = 0, done = 0;
  bool inputEnded = false;
  for (;;) {
    throwIfInterrupted();
    std::size_t fromFile = 0;
    if (!inputEnded) {
      fromFile = input.read(in, block);  // zeros past the end
      inputFrames += fromFile;
      inputEnded = fromFile < block;
    } else {
      for (auto& channel : inStorage) std::fill(channel.begin(), channel.end(), 0.0f);
    }
    if (inputEnded && done >= inputFrames + tail) break;
    if (inputEnvelope && fromFile > 0) inputEnvelope->add(in, done, fromFile);

    const cathedrix::Status rendered = host.render(in, out, block);
    if (!rendered.ok()) throw RunError("the effect failed to render: " + rendered.codeText());

    const std::size_t keep =
        inputEnded ? static_cast<std::size_t>(std::min<std::uint64_t>(block, inputFrames + tail - done)) : block;
    refuseNonFinite(out, keep, done, rate);
    output.write(out, keep);
    if (outputEnvelope) outputEnvelope->add(out, done, keep);
    done += keep;
    progress.update(done);
  }
  const std::uint64_t totalFrames = done;
  const double renderSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  progress.clear();

  // The picture's time axis spans the output, or the IR when it is longer
  // (--no-tail).
  const std::uint64_t plotFrames = std::max<std::uint64_t>(totalFrames, tailFrames(tailSeconds, rate));
  if (plotFile) {
    const std::vector<float> irSamples = valueOf(host.irSamples());
    WaveformEnvelope irEnvelope(1, PlotLayout::plotColumns());
    irEnvelope.add(std::vector<const float*>{irSamples.data()}, 0, irSamples.size());
    const double seconds = static_cast<double>(totalFrames) / rate;
    char rateText[32];
    std::snprintf(rateText, sizeof rateText, "%.0f Hz", rate);
    const IRInfo info = valueOf(host.irInfo());
    const std::string irChannels =
        info.numChannels > 1 ? ", channel 1 of " + std::to_string(info.numChannels) : std::string();
    std::vector<PlotPanel> panels = {
        {"Input: " + baseName(options.input) + " (" + channelWord(channels) + ", " + rateText + ", " +
             secondsText(static_cast<double>(inputFrames) / rate) + ")",
         inputEnvelope.get(), 0.16, 0.38, 0.71},
        {"Impulse response: " + ir.shownName + " (" + ir.description + irChannels + ")", &irEnvelope, 0.72, 0.23, 0.18},
        {"Output: " + baseName(options.output) + " (mix " + std::to_string(static_cast<int>(std::lround(mix))) +
             " %, gain " + std::to_string(static_cast<int>(std::lround(gain))) + " dB, " + secondsText(seconds) + ")",
         outputEnvelope.get(), 0.13, 0.55, 0.29},
    };
    writeWaveformPlot(plotFile->temporaryPath(), plotFile->target(),
                      "Cathedrix: " + baseName(options.input) + " through " + ir.shownName, panels, plotFrames, rate);
  }
  if (presetFile) {
    const cathedrix::CFReference classInfo = valueOf(host.copyState());
    writePresetFile(classInfo.get(), presetFile->temporaryPath(), presetFile->target());
  }
  throwIfInterrupted();

  output.commit();
  if (plotFile) plotFile->commit();
  if (presetFile) presetFile->commit();

  if (!options.quiet) {
    const double audioSeconds = static_cast<double>(totalFrames) / rate;
    char line[2048];
    std::snprintf(line, sizeof line,
                  "%s -> %s: %s, %.0f Hz, %s + %s tail, %s %s; IR %s (%s); mix %g %%, gain %g dB; %.1fx real time",
                  options.input.c_str(), options.output.c_str(), channelWord(channels).c_str(), rate,
                  secondsText(static_cast<double>(inputFrames) / rate).c_str(),
                  secondsText(static_cast<double>(tail) / rate).c_str(), formatName(outputType.samples),
                  outputType.typeName.c_str(), ir.shownName.c_str(), ir.description.c_str(), mix, gain,
                  renderSeconds > 0.0 ? audioSeconds / renderSeconds : 0.0);
    std::string text = line;
    if (output.clippedSamples() > 0) text += "; " + std::to_string(output.clippedSamples()) + " samples clipped";
    if (options.plotFile) text += "; picture " + *options.plotFile;
    if (options.savePresetFile) text += "; preset " + *options.savePresetFile;
    std::fprintf(summary, "%s\n", text.c_str());
    std::fflush(summary);
  }
}

}  // namespace render
