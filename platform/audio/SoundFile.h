// The libsndfile side shared by the audio-file services: opening a regular
// file safely, checking what its header promises, describing its format, and
// turning libsndfile's failures into platform status codes.
#pragma once

#include <sndfile.h>

#include <cxxabi.h>

#include <new>
#include <string>

#include "platform/AudioFile.h"
#include "platform/CoreAudioTypes.h"
#include "platform/MacTypes.h"

namespace cathedrix_audio {

// One open libsndfile handle with the descriptor it reads or writes.
// libsndfile sees the descriptor only through virtual I/O callbacks, so it
// never closes it (it would on some failed opens if handed the descriptor,
// closing it a second time under another thread's feet). Not copyable or
// movable: libsndfile keeps a pointer to the object.
class SoundFile {
 public:
  SoundFile() = default;
  ~SoundFile() { close(); }
  SoundFile(const SoundFile&) = delete;
  SoundFile& operator=(const SoundFile&) = delete;

  // Opens the regular file at path for reading. Never blocks on special
  // files; refuses folders, damaged headers and sizes beyond the limits of
  // ExtendedAudioFile.h. An audio chunk that claims more than the file holds
  // yields the whole frames present, with a warning; caller names the
  // platform call in log lines.
  OSStatus openForReading(const char* path, const char* caller);

  // Creates (or, with erase, replaces) the file at path and opens it for
  // writing with the given libsndfile format.
  OSStatus createForWriting(const char* path, bool erase, int sampleRate, int channels, int format);

  // Releases the handle and the descriptor; the status of finishing the file.
  OSStatus close();

  SNDFILE* handle() const { return sndfile_; }
  const SF_INFO& info() const { return info_; }
  // Frames the file holds: libsndfile's count, or ours when its header gives
  // none.
  sf_count_t frames() const { return frames_; }
  // False for streams whose length is an estimate; a stream of exact length
  // that ends early is damaged.
  bool lengthIsExact() const;
  // Logs, for the platform call caller, that decoding failed at frame (of
  // frames()), and why.
  void reportDamage(const char* caller, sf_count_t frame, const char* why) const;
  // The file's data format; linear PCM formats carry their exact layout.
  const AudioStreamBasicDescription& format() const { return format_; }
  // True when the data is stored as linear PCM bytes that can be read raw.
  bool hasRawBytes() const { return format_.mFormatID == kAudioFormatLinearPCM && format_.mBytesPerFrame > 0; }

 private:
  void describe();
  OSStatus countFrames(const char* caller);
  SNDFILE* openVirtual(int mode);

  static sf_count_t ioLength(void* self);
  static sf_count_t ioSeek(sf_count_t offset, int whence, void* self);
  static sf_count_t ioRead(void* data, sf_count_t count, void* self);
  static sf_count_t ioWrite(const void* data, sf_count_t count, void* self);
  static sf_count_t ioTell(void* self);

  SNDFILE* sndfile_ = nullptr;
  int fd_ = -1;
  sf_count_t position_ = 0;
  SF_INFO info_{};
  sf_count_t frames_ = 0;
  std::string path_;
  AudioStreamBasicDescription format_{};
};

// Status for an errno value of open(), stat() or realpath().
OSStatus statusFromErrno(int error);

// Runs f, turning an escaping exception into a status (C callers must never
// see one). A thread being cancelled unwinds on through.
template <typename F>
OSStatus guarded(F&& f) {
  try {
    return f();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    return memFullErr;
  } catch (...) {
    return kAudioFileUnspecifiedError;
  }
}

}  // namespace cathedrix_audio
