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

// One run, stage by stage: open the files, prepare the effect with its IR
// and parameters, render the input, render the tail that rings on after
// it, then commit what was written. Members are declared in the order the
// stages make them, so that they go in the reverse order on any failure:
// the effect first, then the uncommitted files, which remove themselves.
class RenderJob {
 public:
  // Opening: the input, the settings of a preset or plug-in state, and every
  // file that will be written, so that a folder that cannot take one fails
  // the run before any work is done.
  explicit RenderJob(const RenderOptions& given);

  // The effect opened, prepared and given its IR and parameters.
  void prepare();
  // The input's slices through the effect, to the input's end.
  void renderInput();
  // Silent slices until the tail has rung out.
  void renderTail();
  // The picture and the preset, then every file under its name, then the
  // summary line.
  void commit(std::FILE* summary);

 private:
  void readPreset();
  void refuseOverlaps() const;
  // One slice of `block_` frames from in_ to out_; `fromFile` of them came
  // from the input.
  void renderSlice(std::size_t fromFile);
  void writePicture();
  void writeSummary(std::FILE* summary) const;

  RenderOptions options_;
  InputFile input_;
  const unsigned channels_;
  const double rate_;
  OutputType outputType_;
  std::optional<CFHolder> preset_;

  std::optional<OutputFile> output_;
  std::unique_ptr<AtomicFile> plotFile_, presetFile_;

  std::unique_ptr<CathedrixClient> effect_;
  LoadedIR ir_;
  float mix_ = 0.0f, gain_ = 0.0f;
  double tailSeconds_ = 0.0;
  std::uint64_t tail_ = 0;  // frames rendered after the input's end
  std::unique_ptr<WaveformEnvelope> inputEnvelope_, outputEnvelope_;

  unsigned block_ = 0;
  std::vector<std::vector<float>> inStorage_, outStorage_;
  std::vector<float*> in_, out_;
  std::optional<ProgressBar> progress_;
  std::chrono::steady_clock::time_point started_;
  double renderSeconds_ = 0.0;
  std::uint64_t inputFrames_ = 0, done_ = 0;
};

RenderJob::RenderJob(const RenderOptions& given)
    : options_(given), input_(options_.input), channels_(input_.channels()), rate_(input_.sampleRate()) {
  if (rate_ < kMinSampleRate || rate_ > kMaxSampleRate)
    throw RunError(options_.input + ": a sample rate of " + std::to_string(static_cast<long>(rate_)) +
                   " Hz is outside what the effect renders (" + std::to_string(static_cast<long>(kMinSampleRate)) +
                   " to " + std::to_string(static_cast<long>(kMaxSampleRate)) + " Hz)");
  if (channels_ != 1 && channels_ != 2)
    throw UsageError(options_.input + ": " + std::to_string(channels_) +
                     " channels; the effect renders mono or stereo input only");
  outputType_ = chooseOutputType(options_.output, options_.format, channels_, rate_);
  readPreset();
  refuseOverlaps();

  output_.emplace(options_.output, outputType_, channels_, rate_);
  if (options_.plotFile) plotFile_ = std::make_unique<AtomicFile>(*options_.plotFile);
  if (options_.savePresetFile) presetFile_ = std::make_unique<AtomicFile>(*options_.savePresetFile);
  throwIfInterrupted();
}

void RenderJob::readPreset() {
  if (options_.presetFile && cathedrix_lv2::isLV2State(*options_.presetFile)) {
    // A plug-in state or preset: its values, where the command line gives
    // none, as a host would restore them.
    std::string error;
    const auto state = cathedrix_lv2::readLV2State(*options_.presetFile, &error);
    if (!state) throw RunError(error);
    if (state->irMissing && !options_.irFile) throw RunError(*options_.presetFile + ": IR missing: " + state->irName);
    if (!options_.irFile && !state->irPath.empty()) options_.irFile = state->irPath;
    if (!options_.mixPercent) options_.mixPercent = state->mix;
    if (!options_.gainDb) options_.gainDb = state->gain;
    for (const auto& [id, value] : state->wetPath) options_.wetPath.emplace(id, value);
  } else if (options_.presetFile) {
    CFHolder read(readPresetFile(*options_.presetFile));
    // The effect takes the IR path as it stands; one relative to the preset
    // is made whole first.
    const std::string irPath = presetIRFilename(read.get());
    const std::string resolved = absolutePath(resolveBesidePreset(irPath, *options_.presetFile));
    if (irPath.empty() || resolved == irPath)
      preset_.emplace(CFRetain(read.get()));
    else
      preset_.emplace(presetWithIRFilename(read.get(), resolved));
  }
}

// No file is written over one that the run reads, or written twice.
void RenderJob::refuseOverlaps() const {
  std::vector<PlannedFile> files = {PlannedFile::read("INPUT", options_.input)};
  if (options_.irFile)
    files.push_back(PlannedFile::read("the IR", *options_.irFile));
  else if (preset_ && !presetIRFilename(preset_->get()).empty())
    files.push_back(PlannedFile::read("the IR", presetIRFilename(preset_->get())));
  if (options_.presetFile) files.push_back(PlannedFile::read("the preset", *options_.presetFile));
  files.push_back(PlannedFile::write("OUTPUT", options_.output));
  if (options_.plotFile) files.push_back(PlannedFile::write("--plot", *options_.plotFile));
  if (options_.savePresetFile)
    files.push_back(PlannedFile::write("--save-preset", *options_.savePresetFile, "the preset"));
  refuseOverlappingFiles(files);
}

void RenderJob::prepare() {
  effect_ = openEffect();
  CathedrixClient& host = *effect_;
  if (options_.verbose) std::fprintf(stderr, "cathedrix-render: effect bundle %s\n", host.bundlePath().c_str());
  // Nothing here has a deadline: the effect may choose its engine for
  // throughput (the output is the same).
  check(host.setOfflineRender(true));
  check(host.prepare(channels_, rate_, options_.blockFrames));
  // The response's shape before the load, so that the IR is built once
  // with it (set again below, after a preset).
  for (const auto& [id, value] : options_.wetPath)
    if (cathedrixParameter(id).shapesResponse) check(host.setParameter(id, value));
  ir_ = loadImpulseResponse(host, options_, preset_ ? static_cast<CFPropertyListRef>(preset_->get()) : nullptr, rate_);
  // Parameters given on the command line win over the preset's.
  if (options_.mixPercent) check(host.setParameter(kCathedrixParam_DryWetMix, *options_.mixPercent));
  if (options_.gainDb) check(host.setParameter(kCathedrixParam_OutputGain, *options_.gainDb));
  for (const auto& [id, value] : options_.wetPath) check(host.setParameter(id, value));
  {
    // A shape other than the preset's rebuilds the response: rendered once
    // it is in.
    const IRLoadingStatus record = valueOf(
        host.waitForLoad(std::chrono::milliseconds(static_cast<long long>(options_.loadTimeoutSeconds * 1000.0))));
    if (record.status != kIRLoadingStatus_Loaded)
      throw RunError(ir_.shownName + ": the IR's shape could not be applied (loading status " +
                     std::to_string(record.status) + ")");
    const IRInfo info = valueOf(host.irInfo());
    ir_.description = describeIR(info.numChannels, info.seconds);
  }
  // The effect renders a value out of range (from a preset) as the nearest
  // one in range: hold it there, so that the summary, the picture and a
  // saved preset tell what is rendered.
  check(host.holdParametersInRange());
  mix_ = valueOf(host.parameter(kCathedrixParam_DryWetMix));
  gain_ = valueOf(host.parameter(kCathedrixParam_OutputGain));

  // The tail time as the parameters make it (a pre-delay lengthens it).
  tailSeconds_ = valueOf(host.tailTimeSeconds());
  tail_ = options_.renderTail ? tailFrames(tailSeconds_, rate_) : 0;
  if (plotFile_) {
    inputEnvelope_ = std::make_unique<WaveformEnvelope>(channels_, PlotLayout::plotColumns());
    outputEnvelope_ = std::make_unique<WaveformEnvelope>(channels_, PlotLayout::plotColumns());
  }

  // Every slice has the same size, the tail's too: a host that keeps its
  // slice size spares the effect a change of block pattern. The last slice
  // may reach past the end; its surplus frames are not written.
  block_ = options_.blockFrames;
  inStorage_.assign(channels_, std::vector<float>(block_));
  outStorage_.assign(channels_, std::vector<float>(block_));
  in_.resize(channels_);
  out_.resize(channels_);
  for (unsigned c = 0; c < channels_; ++c) {
    in_[c] = inStorage_[c].data();
    out_[c] = outStorage_[c].data();
  }
}

void RenderJob::renderSlice(std::size_t fromFile) {
  if (inputEnvelope_ && fromFile > 0) inputEnvelope_->add(in_, done_, fromFile);
  const cathedrix::Status rendered = effect_->render(in_, out_, block_);
  if (!rendered.ok()) throw RunError("the effect failed to render: " + rendered.codeText());
  // Once the input has ended, only what is left of the tail is kept.
  const std::uint64_t end = inputFrames_ + tail_;
  const std::size_t keep = fromFile < block_ ? static_cast<std::size_t>(std::min<std::uint64_t>(block_, end - done_))
                                             : block_;
  refuseNonFinite(out_, keep, done_, rate_);
  output_->write(out_, keep);
  if (outputEnvelope_) outputEnvelope_->add(out_, done_, keep);
  done_ += keep;
  progress_->update(done_);
}

void RenderJob::renderInput() {
  // The input's length is known once it has been read to its end (a stream
  // gives none beforehand); the output ends `tail_` frames later.
  progress_.emplace(!options_.quiet && !options_.verbose && ProgressBar::standardErrorIsTerminal(),
                    input_.frames() ? *input_.frames() + tail_ : 0, rate_);
  started_ = std::chrono::steady_clock::now();
  for (;;) {
    throwIfInterrupted();
    const std::size_t fromFile = input_.read(in_, block_);  // zeros past the end
    inputFrames_ += fromFile;
    const bool ended = fromFile < block_;
    if (ended && done_ >= inputFrames_ + tail_) return;
    renderSlice(fromFile);
    if (ended) return;
  }
}

void RenderJob::renderTail() {
  while (done_ < inputFrames_ + tail_) {
    throwIfInterrupted();
    for (auto& channel : inStorage_) std::fill(channel.begin(), channel.end(), 0.0f);
    renderSlice(0);
  }
  renderSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  progress_->clear();
}

void RenderJob::writePicture() {
  CathedrixClient& host = *effect_;
  // The picture's time axis spans the output, or the IR when it is longer
  // (--no-tail).
  const std::uint64_t totalFrames = done_;
  const std::uint64_t plotFrames = std::max<std::uint64_t>(totalFrames, tailFrames(tailSeconds_, rate_));
  const std::vector<float> irSamples = valueOf(host.irSamples());
  WaveformEnvelope irEnvelope(1, PlotLayout::plotColumns());
  irEnvelope.add(std::vector<const float*>{irSamples.data()}, 0, irSamples.size());
  const double seconds = static_cast<double>(totalFrames) / rate_;
  char rateText[32];
  std::snprintf(rateText, sizeof rateText, "%.0f Hz", rate_);
  const IRInfo info = valueOf(host.irInfo());
  const std::string irChannels =
      info.numChannels > 1 ? ", channel 1 of " + std::to_string(info.numChannels) : std::string();
  std::vector<PlotPanel> panels = {
      {"Input: " + baseName(options_.input) + " (" + channelWord(channels_) + ", " + rateText + ", " +
           secondsText(static_cast<double>(inputFrames_) / rate_) + ")",
       inputEnvelope_.get(), 0.16, 0.38, 0.71},
      {"Impulse response: " + ir_.shownName + " (" + ir_.description + irChannels + ")", &irEnvelope, 0.72, 0.23,
       0.18},
      {"Output: " + baseName(options_.output) + " (mix " + std::to_string(static_cast<int>(std::lround(mix_))) +
           " %, gain " + std::to_string(static_cast<int>(std::lround(gain_))) + " dB, " + secondsText(seconds) + ")",
       outputEnvelope_.get(), 0.13, 0.55, 0.29},
  };
  writeWaveformPlot(plotFile_->temporaryPath(), plotFile_->target(),
                    "Cathedrix: " + baseName(options_.input) + " through " + ir_.shownName, panels, plotFrames, rate_);
}

void RenderJob::commit(std::FILE* summary) {
  if (plotFile_) writePicture();
  if (presetFile_) {
    const cathedrix::CFReference classInfo = valueOf(effect_->copyState());
    writePresetFile(classInfo.get(), presetFile_->temporaryPath(), presetFile_->target());
  }
  throwIfInterrupted();

  output_->commit();
  if (plotFile_) plotFile_->commit();
  if (presetFile_) presetFile_->commit();
  if (!options_.quiet) writeSummary(summary);
}

void RenderJob::writeSummary(std::FILE* summary) const {
  const double audioSeconds = static_cast<double>(done_) / rate_;
  char line[2048];
  std::snprintf(line, sizeof line,
                "%s -> %s: %s, %.0f Hz, %s + %s tail, %s %s; IR %s (%s); mix %g %%, gain %g dB; %.1fx real time",
                options_.input.c_str(), options_.output.c_str(), channelWord(channels_).c_str(), rate_,
                secondsText(static_cast<double>(inputFrames_) / rate_).c_str(),
                secondsText(static_cast<double>(tail_) / rate_).c_str(), formatName(outputType_.samples),
                outputType_.typeName.c_str(), ir_.shownName.c_str(), ir_.description.c_str(), mix_, gain_,
                renderSeconds_ > 0.0 ? audioSeconds / renderSeconds_ : 0.0);
  std::string text = line;
  if (output_->clippedSamples() > 0) text += "; " + std::to_string(output_->clippedSamples()) + " samples clipped";
  if (options_.plotFile) text += "; picture " + *options_.plotFile;
  if (options_.savePresetFile) text += "; preset " + *options_.savePresetFile;
  std::fprintf(summary, "%s\n", text.c_str());
  std::fflush(summary);
}

}  // namespace

void runRenderJob(const RenderOptions& options, std::FILE* summary) {
  RenderJob job(options);
  job.prepare();
  job.renderInput();
  job.renderTail();
  job.commit(summary);
}

}  // namespace render
