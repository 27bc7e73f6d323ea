/*
 * Streams audio between files and per-channel float buffers through libsndfile. InputFile::read()
 * empties one interleaved chunk at a time and has refill() decode the next, which also checks it
 * for errors, non-finite samples and an early end. For writing, chooseOutputType() settles the
 * container and sample format first, and OutputFile takes its result. OutputFile::write()
 * interleaves the samples, quantizes them for integer formats and gathers them until flush() hands
 * a full chunk to libsndfile. commit() must come last: destroying an OutputFile does not write out
 * the frames still pending.
 */
#include "hosts/render/SoundFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "hosts/files/Interruption.h"

namespace render {

namespace {

// Frames gathered in memory before flush() writes them; for stereo, 32768 samples.
constexpr std::size_t kChunkFrames = 16384;
// libsndfile reports a decoding error more reliably in reads of this size.
constexpr std::size_t kInputChunkFrames = 4096;

std::string secondsText(std::uint64_t frames, double rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(frames) / rate);
  return text;
}

// "Error : flac decoder lost sync." -> "flac decoder lost sync"
std::string decoderReason(const char* text) {
  std::string reason = text ? text : "";
  const std::string prefix = "Error : ";
  if (reason.compare(0, prefix.size(), prefix) == 0) reason.erase(0, prefix.size());
  while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ')) reason.pop_back();
  return reason;
}

}  // namespace

InputFile::InputFile(const std::string& path) : path_(path) {
  {
    // Opening a FIFO waits for its writer, and libsndfile reads the header
    // from a pipe as it comes.
    BlockingWait wait;
    // Standard input is duplicated so that closing fd_ later closes the copy and leaves descriptor
    // 0 open.
    fd_ = path == "-" ? dup(STDIN_FILENO) : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw RunError(path + ": cannot read: " + std::strerror(errno));
    // SF_FALSE keeps the descriptor ours: sf_close() leaves it open, so each path closes both, and
    // checkComplete() can ask it for its position.
    file_ = sf_open_fd(fd_, SFM_READ, &info_, SF_FALSE);
  }
  if (!file_) {
    // The destructor does not run when a constructor throws, so the handles are released by hand
    // here and below.
    close(fd_);
    throw RunError(path + ": cannot read: " + sf_strerror(nullptr));
  }
  // Later code divides by both values: the rate turns frames into seconds, and the channel count
  // splits a sample's index into frame and channel.
  if (info_.channels <= 0 || info_.samplerate <= 0) {
    sf_close(file_);
    close(fd_);
    throw RunError(path + ": cannot read: no channels or no sample rate");
  }
  // Float reads of integer files give -1.0 .. 1.0.
  sf_command(file_, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
}

InputFile::~InputFile() {
  sf_close(file_);
  close(fd_);
}

std::optional<std::uint64_t> InputFile::frames() const {
  // libsndfile gives SF_COUNT_MAX when the length is unknown. A negative count would turn into a
  // huge one in the cast below.
  if (info_.frames == SF_COUNT_MAX || info_.frames < 0) return std::nullopt;
  return static_cast<std::uint64_t>(info_.frames);
}

void InputFile::throwDamaged(const std::string& reason) const {
  // Called from refill(), this is the number of frames delivered by earlier chunks, as
  // chunkFrames_ is then 0. After two chunks of 4096 at 48000 Hz the message says 0.171 s.
  const std::uint64_t done = chunkStart_ + chunkFrames_;
  std::string text = path_ + ": the audio cannot be read past " + secondsText(done, sampleRate());
  if (frames()) text += " of " + secondsText(*frames(), sampleRate());
  text += ": the file is damaged or cut short";
  if (!reason.empty()) text += " (" + reason + ")";
  throw RunError(text);
}

void InputFile::throwNotFinite(std::uint64_t frame, std::size_t channel) const {
  // Sample and channel are counted from 1 in the message, while the time comes from the zero-based
  // frame, so the first sample is at 0.000 s.
  char where[96];
  std::snprintf(where, sizeof where, "sample %llu of channel %zu (at %.3f s)",
                static_cast<unsigned long long>(frame + 1), channel + 1, static_cast<double>(frame) / sampleRate());
  throw RunError(path_ + ": " + where + " is not a finite number (NaN or infinity)");
}

void InputFile::checkComplete() const {
  const std::uint64_t done = chunkStart_ + chunkFrames_;
  const int major = info_.format & SF_FORMAT_TYPEMASK;
  // Lossy streams give an estimate of their length; every other header
  // gives it exactly.
  const bool exactLength = major != SF_FORMAT_OGG && major != SF_FORMAT_MPEG;
  // With 48000 frames in the header and 40960 decoded at 48000 Hz, an exact format fails with
  // "0.853 s of 1.000 s". Ogg and MPEG pass, because their estimate may be too high.
  if (frames()) {
    if (exactLength && done < *frames()) throwDamaged("");
    return;
  }
  // No length to compare with: a decoder that gave up leaves the rest of a
  // file unread.
  struct stat info {};
  // Only a regular file has a size to compare with. libsndfile reads through this same descriptor,
  // so an offset short of the size means unread bytes.
  if (fstat(fd_, &info) == 0 && S_ISREG(info.st_mode)) {
    const off_t position = lseek(fd_, 0, SEEK_CUR);
    if (position >= 0 && position < info.st_size) throwDamaged("");
  }
}

bool InputFile::refill() {
  // Once the end is reached it stays reached: further reads neither decode nor repeat
  // checkComplete().
  if (ended_) return false;
  const std::size_t count = channels();
  interleaved_.resize(kInputChunkFrames * count);
  // Moves past the old chunk before its size is cleared; in the other order chunkStart_ would
  // stand still and error positions would be wrong.
  chunkStart_ += chunkFrames_;
  chunkFrames_ = chunkPosition_ = 0;
  sf_count_t got;
  {
    BlockingWait wait;  // a pipe's writer may stall
    got = sf_readf_float(file_, interleaved_.data(), static_cast<sf_count_t>(kInputChunkFrames));
  }
  // The error state is checked even when frames came back, so a partly decoded chunk fails the
  // run.
  if (got < 0 || sf_error(file_) != SF_ERR_NO_ERROR) throwDamaged(decoderReason(sf_strerror(file_)));
  chunkFrames_ = static_cast<std::size_t>(got);
  // For stereo, i = 5 is frame 2, channel 1 of the chunk, reported as sample chunkStart_ + 3 of
  // channel 2.
  for (std::size_t i = 0; i < chunkFrames_ * count; ++i)
    if (!std::isfinite(interleaved_[i])) throwNotFinite(chunkStart_ + i / count, i % count);
  if (got == 0) {
    ended_ = true;
    checkComplete();
  }
  return got > 0;
}

// The size of channels is also the stride through the interleaved chunk, so it must equal
// channels(), and each pointer needs room for the requested frames.
std::size_t InputFile::read(const std::vector<float*>& channels, std::size_t frames) {
  const std::size_t count = channels.size();
  std::size_t done = 0;
  while (done < frames) {
    // Both are 0 at first, so the first read loads a chunk. A request for 10000 frames then takes
    // 4096, 4096 and 1808, and leaves 2288 for the next call.
    if (chunkPosition_ == chunkFrames_ && !refill()) break;
    const std::size_t take = std::min(frames - done, chunkFrames_ - chunkPosition_);
    const float* source = interleaved_.data() + chunkPosition_ * count;
    for (std::size_t c = 0; c < count; ++c) {
      float* out = channels[c] + done;
      for (std::size_t f = 0; f < take; ++f) out[f] = source[f * count + c];
    }
    chunkPosition_ += take;
    done += take;
  }
  for (std::size_t c = 0; c < count; ++c) std::fill(channels[c] + done, channels[c] + frames, 0.0f);
  return done;
}

namespace {

struct TypeRow {
  const char* extension;
  int major;
  const char* name;
};

// Extensions are in lower case, as chooseOutputType() lowers the name's before comparing.
const TypeRow kTypes[] = {
    {"wav", SF_FORMAT_WAV, "WAV"},    {"wave", SF_FORMAT_WAV, "WAV"},   {"aif", SF_FORMAT_AIFF, "AIFF"},
    {"aiff", SF_FORMAT_AIFF, "AIFF"}, {"aifc", SF_FORMAT_AIFF, "AIFF"}, {"flac", SF_FORMAT_FLAC, "FLAC"},
    {"caf", SF_FORMAT_CAF, "CAF"},    {"w64", SF_FORMAT_W64, "W64"},    {"rf64", SF_FORMAT_RF64, "RF64"},
    {"au", SF_FORMAT_AU, "AU"},       {"snd", SF_FORMAT_AU, "AU"},
};

int subtypeOf(SampleFormat samples) {
  switch (samples) {
    case SampleFormat::Float: return SF_FORMAT_FLOAT;
    case SampleFormat::Int24: return SF_FORMAT_PCM_24;
    case SampleFormat::Int16: return SF_FORMAT_PCM_16;
  }
  return SF_FORMAT_FLOAT;
}

// Asks libsndfile whether this container, subtype, channel count and rate go together, without
// opening a file.
bool formatWorks(int format, unsigned channels, double sampleRate) {
  SF_INFO info{};
  info.format = format;
  info.channels = static_cast<int>(channels);
  info.samplerate = static_cast<int>(sampleRate);
  return sf_format_check(&info) == SF_TRUE;
}

}  // namespace

OutputType chooseOutputType(const std::string& path, std::optional<SampleFormat> requested, unsigned channels,
                            double sampleRate) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  // The dot must belong to the file name and have something after it: "takes.v2/out" (dot at 5,
  // slash at 8) and "out." are both refused.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 == path.size())
    throw UsageError(path + ": no file type; end OUTPUT with .wav, .aiff, .flac, .caf, ...");
  std::string extension = path.substr(dot + 1);
  // tolower() is undefined for negative values, which a plain char may hold for non-ASCII bytes.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  const TypeRow* row = nullptr;
  for (const auto& candidate : kTypes)
    if (extension == candidate.extension) row = &candidate;
  if (!row)
    throw UsageError(path + ": unknown file type '." + extension +
                     "' (use .wav, .aif, .aiff, .aifc, .flac, .caf, "
                     ".w64, .rf64 or .au)");

  OutputType type;
  type.typeName = row->name;
  type.samples = requested.value_or(SampleFormat::Float);
  // Only the default gives way: FLAC holds no float samples, so it gets 24-bit. An explicit
  // request is kept and fails below if it does not fit.
  if (!requested && !formatWorks(row->major | SF_FORMAT_FLOAT, channels, sampleRate))
    type.samples = SampleFormat::Int24;
  type.sndfileFormat = row->major | subtypeOf(type.samples);
  if (!formatWorks(type.sndfileFormat, channels, sampleRate))
    throw UsageError(path + ": " + type.typeName + " files cannot hold " + formatName(type.samples) + " samples at " +
                     std::to_string(static_cast<long>(sampleRate)) + " Hz");
  return type;
}

OutputFile::OutputFile(const std::string& path, const OutputType& type, unsigned channels, double sampleRate)
    : path_(path), file_(path), channels_(channels), samples_(type.samples) {
  SF_INFO info{};
  info.format = type.sndfileFormat;
  info.channels = static_cast<int>(channels);
  info.samplerate = static_cast<int>(sampleRate);
  const int fd = file_.releaseDescriptor();
  // SF_TRUE hands the descriptor over, so sf_close() closes it too.
  sndfile_ = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
  if (!sndfile_) {
    close(fd);
    throw RunError(path + ": cannot write: " + sf_strerror(nullptr));
  }
  // No PEAK chunk: it carries the time of writing, and the same render should
  // give the same file byte for byte.
  sf_command(sndfile_, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  // Float output leaves dither_ null, and clippedSamples() then reports 0.
  if (samples_ == SampleFormat::Int24) dither_ = std::make_unique<TpdfDither>(24);
  if (samples_ == SampleFormat::Int16) dither_ = std::make_unique<TpdfDither>(16);
}

OutputFile::~OutputFile() {
  // Null after commit(), so the handle is not closed twice. This runs before the member file_ is
  // destroyed.
  if (sndfile_) sf_close(sndfile_);
}

void OutputFile::write(const std::vector<float*>& channels, std::size_t frames) {
  const std::size_t count = channels_;
  std::size_t done = 0;
  while (done < frames) {
    // Takes no more than the chunk has room for. With 16000 frames pending, 1000 new ones go in as
    // 384, a flush, and then 616.
    const std::size_t take = std::min(frames - done, kChunkFrames - pendingFrames_);
    const std::size_t base = pendingFrames_ * count;
    switch (samples_) {
      case SampleFormat::Float:
        // The size is the same on each call, so only the first one allocates and pending samples
        // stay in place.
        floats_.resize(kChunkFrames * count);
        for (std::size_t f = 0; f < take; ++f)
          for (std::size_t c = 0; c < count; ++c) floats_[base + f * count + c] = channels[c][done + f];
        break;
      case SampleFormat::Int24:
        // libsndfile takes 24-bit samples in the top bits of a 32-bit integer.
        ints_.resize(kChunkFrames * count);
        // The shift is done unsigned so that negative samples keep their bit pattern: -1 becomes
        // 0xFFFFFF00, which is -256 as an int.
        for (std::size_t f = 0; f < take; ++f)
          for (std::size_t c = 0; c < count; ++c)
            ints_[base + f * count + c] =
                static_cast<int>(static_cast<std::uint32_t>(dither_->quantize(channels[c][done + f])) << 8);
        break;
      case SampleFormat::Int16:
        shorts_.resize(kChunkFrames * count);
        // Samples reach the one quantizer frame by frame, then channel by channel, so their order
        // does not depend on how the caller slices the audio.
        for (std::size_t f = 0; f < take; ++f)
          for (std::size_t c = 0; c < count; ++c)
            shorts_[base + f * count + c] = static_cast<short>(dither_->quantize(channels[c][done + f]));
        break;
    }
    pendingFrames_ += take;
    done += take;
    // Flushing a full chunk at once leaves room on the next pass, so take is never 0 and the loop
    // moves on.
    if (pendingFrames_ == kChunkFrames) flush();
  }
}

void OutputFile::flush() {
  if (pendingFrames_ == 0) return;
  const auto frames = static_cast<sf_count_t>(pendingFrames_);
  sf_count_t written = 0;
  switch (samples_) {
    case SampleFormat::Float: written = sf_writef_float(sndfile_, floats_.data(), frames); break;
    case SampleFormat::Int24: written = sf_writef_int(sndfile_, ints_.data(), frames); break;
    case SampleFormat::Int16: written = sf_writef_short(sndfile_, shorts_.data(), frames); break;
  }
  // Cleared before the check, so a chunk that failed is not written again. A short count is an
  // error, not something to resume.
  pendingFrames_ = 0;
  if (written != frames) throw RunError(path_ + ": cannot write: " + sf_strerror(sndfile_));
}

void OutputFile::commit() {
  flush();
  // Closing completes the file, so it has to succeed before the rename. The pointer is cleared
  // before the throw to keep the destructor off the closed handle, and the message comes from the
  // returned code because the handle is gone.
  const int closed = sf_close(sndfile_);
  sndfile_ = nullptr;
  if (closed != 0) throw RunError(path_ + ": cannot write: " + sf_error_number(closed));
  file_.commit();
}

}  // namespace render
