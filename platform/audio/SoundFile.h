// The libsndfile side shared by the audio-file services: opening a regular
// file safely, checking what its header promises, describing its format, and
// turning libsndfile's failures into platform status codes.
#pragma once

#include <sndfile.h>

#include <new>

#include "platform/AudioFile.h"
#include "platform/CoreAudioTypes.h"
#include "platform/MacTypes.h"

namespace cathedrix_audio {

// One open libsndfile handle with the descriptor it reads or writes. The
// descriptor is ours: libsndfile never closes it. Not copyable.
class SoundFile {
 public:
  SoundFile() = default;
  ~SoundFile() { close(); }
  SoundFile(const SoundFile&) = delete;
  SoundFile& operator=(const SoundFile&) = delete;

  // Opens the regular file at path for reading. Never blocks on special
  // files; refuses folders, damaged headers and sizes beyond the limits of
  // ExtendedAudioFile.h.
  OSStatus openForReading(const char* path);

  // Creates (or, with erase, replaces) the file at path and opens it for
  // writing with the given libsndfile format.
  OSStatus createForWriting(const char* path, bool erase, int sampleRate, int channels, int format);

  // Releases the handle and the descriptor; the status of finishing the file.
  OSStatus close();

  SNDFILE* handle() const { return sndfile_; }
  const SF_INFO& info() const { return info_; }
  // The file's data format; linear PCM formats carry their exact layout.
  const AudioStreamBasicDescription& format() const { return format_; }
  // True when the data is stored as linear PCM bytes that can be read raw.
  bool hasRawBytes() const { return format_.mFormatID == kAudioFormatLinearPCM && format_.mBytesPerFrame > 0; }

 private:
  void describe();

  SNDFILE* sndfile_ = nullptr;
  int fd_ = -1;
  SF_INFO info_{};
  AudioStreamBasicDescription format_{};
};

// Status for an errno value of open(), stat() or realpath().
OSStatus statusFromErrno(int error);

// Runs f, turning an escaping exception into a status (C callers must never
// see one).
template <typename F>
OSStatus guarded(F&& f) noexcept {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return memFullErr;
  } catch (...) {
    return kAudioFileUnspecifiedError;
  }
}

}  // namespace cathedrix_audio
