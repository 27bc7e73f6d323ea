/*
 * Opens or creates a regular audio file, runs libsndfile on it through callbacks, and turns every
 * failure into a platform status. A descriptor is opened and checked first, then openVirtual()
 * hands libsndfile the object itself, so its reads, writes and seeks come back to the static io
 * functions, which share fd_ and position_. Opening for reading also compares the audio chunk's
 * claimed size with the file and settles frames_, by decoding once if the header gives no length.
 * describe() needs the open handle, and close() must finish that handle before it drops the
 * descriptor.
 */
#include "platform/audio/SoundFile.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/CoreServices.h"
#include "platform/ExtendedAudioFile.h"
#include "support/LogSink.h"

namespace cathedrix_audio {
namespace {

// libsndfile keeps the error of a failed open in a process-wide variable, so
// opening and asking for that error happen under one lock.
std::mutex& openMutex() {
  // Built on first use, which the language makes thread-safe, so no initialization order matters.
  static std::mutex mutex;
  return mutex;
}

// Meant for the moment after an open returned no handle, with openMutex() still held. That is why
// SF_ERR_NO_ERROR maps to a failure too: the open failed, only without a reason.
OSStatus statusFromSndfileError(int error) {
  switch (error) {
    case SF_ERR_NO_ERROR:
      return kAudioFileUnspecifiedError;
    case SF_ERR_UNRECOGNISED_FORMAT:
      return kAudioFileUnsupportedFileTypeError;
    case SF_ERR_SYSTEM:
      return ioErr;
    case SF_ERR_MALFORMED_FILE:
      return kAudioFileInvalidFileError;
    case SF_ERR_UNSUPPORTED_ENCODING:
      return kAudioFileUnsupportedDataFormatError;
    default: {
      // The detailed codes are libsndfile's own; all but memory trouble mean
      // a header it could not make sense of.
      const char* text = sf_error_number(error);
      if (text && strstr(text, "alloc")) return memFullErr;
      return kAudioFileInvalidFileError;
    }
  }
}

// The casts come before the shifts because a byte promotes to int, and 0x80 or more shifted by 24
// would not fit one. The bytes 00 00 01 00 give 256 big-endian and 65536 little-endian.
std::uint32_t read32(const unsigned char* p, bool bigEndian) {
  return bigEndian ? (std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3])
                   : (std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0]);
}

// The audio chunk of a WAVE or AIFF file as its header describes it.
struct AudioChunk {
  const char* name = nullptr;  // nullptr: not found, or another container
  // Both sizes are 64-bit, so a claim of 0xFFFFFFFF stays a large positive number; claimed >
  // present is the sign of a short file.
  std::int64_t claimed = 0;    // bytes its header claims
  std::int64_t present = 0;    // of those, bytes the file holds
};

// libsndfile quietly reads only what an audio chunk that claims more bytes
// than the file holds really has. That is right for a file of a streaming
// writer (which leaves 0xFFFFFFFF there) or a copy cut short, but it should
// not happen unseen, so the two container types we promise are walked here,
// chunk by chunk, to find out. Other containers are left to libsndfile.
AudioChunk findAudioChunk(int fd, off_t fileSize) {
  AudioChunk found;
  unsigned char head[12];
  // pread leaves the descriptor's own offset alone, and a file shorter than 12 bytes simply counts
  // as not found.
  if (pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return found;
  bool bigEndian;
  const char* audioChunk;
  if ((!memcmp(head, "RIFF", 4) || !memcmp(head, "RIFX", 4)) && !memcmp(head + 8, "WAVE", 4)) {
    // RIFX is the big-endian twin of RIFF, and the fourth letter tells them apart.
    bigEndian = head[3] == 'X';
    audioChunk = "data";
  } else if (!memcmp(head, "FORM", 4) && (!memcmp(head + 8, "AIFF", 4) || !memcmp(head + 8, "AIFC", 4))) {
    bigEndian = true;
    audioChunk = "SSND";
  } else {
    return found;
  }
  std::int64_t position = 12;
  // Each step advances at least 8 bytes, so the walk ends even on zero-sized chunks; the cap of
  // 4096 bounds the reads spent on a file made of tiny ones.
  for (int chunks = 0; chunks < 4096 && position + 8 <= fileSize; ++chunks) {
    unsigned char chunk[8];
    if (pread(fd, chunk, sizeof chunk, position) != static_cast<ssize_t>(sizeof chunk)) return found;
    const std::int64_t size = read32(chunk + 4, bigEndian);
    if (!memcmp(chunk, audioChunk, 4)) {
      found.name = audioChunk;
      found.claimed = size;
      // The loop condition keeps the difference from going negative. In a file of 1000 bytes, a
      // chunk at 36 that claims 2000 has its data at 44, so 956 are present.
      found.present = std::min<std::int64_t>(size, fileSize - (position + 8));
      return found;
    }
    // Chunks are padded to an even length that the size field leaves out: a size of 5 at position
    // 12 puts the next chunk at 12 + 8 + 5 + 1 = 26.
    position += 8 + size + (size & 1);
  }
  return found;  // no audio chunk: libsndfile decides
}

}  // namespace

// Never gives noErr: an unlisted value, 0 included, becomes ioErr. ENOTDIR counts as not found
// because a part of the path that should be a folder is not one.
OSStatus statusFromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return fnfErr;
    case EACCES:
    case EPERM:
    case EROFS:
      return permErr;
    case ENAMETOOLONG:
    case ELOOP:
      return bdNamErr;
    case EISDIR:
      return errFSNotAFile;
    case EEXIST:
      return dupFNErr;
    case ENOMEM:
      return memFullErr;
    default:
      return ioErr;
  }
}

OSStatus SoundFile::openForReading(const char* path, const char* caller) {
  if (!path) return paramErr;
  if (!*path) return fnfErr;
  // Lets one object be used for several files in turn; without it the previous handle and
  // descriptor would leak.
  close();
  path_ = path;
  // O_NONBLOCK so that a FIFO or a device node cannot stall the opening
  // thread; it is refused right after.
  fd_ = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd_ < 0) return statusFromErrno(errno);
  struct stat st;
  if (fstat(fd_, &st) != 0) {
    // Saved first, since close() makes system calls that may overwrite errno.
    const int error = errno;
    close();
    return statusFromErrno(error);
  }
  if (S_ISDIR(st.st_mode)) {
    close();
    return errFSNotAFile;
  }
  if (!S_ISREG(st.st_mode)) {
    close();
    return kAudioFileUnsupportedFileTypeError;
  }
  // Only the one flag is cleared; the others are read back and kept.
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  const AudioChunk chunk = findAudioChunk(fd_, st.st_size);
  {
    std::lock_guard<std::mutex> lock(openMutex());
    // libsndfile wants the structure zeroed before a read open, and this also drops the values of
    // an earlier file.
    info_ = SF_INFO{};
    sndfile_ = openVirtual(SFM_READ);
    if (!sndfile_) {
      // Read before close() and inside the lock, or another thread's open could replace the error.
      const OSStatus status = statusFromSndfileError(sf_error(nullptr));
      close();
      return status;
    }
  }
  // Later code divides by the channel count and the rate, so neither may be zero from here on.
  if (info_.channels <= 0 || info_.samplerate <= 0 || info_.frames < 0) {
    close();
    return kAudioFileInvalidFileError;
  }
  if (info_.channels > kExtAudioFileMaxChannels) {
    close();
    return kAudioFileUnsupportedDataFormatError;
  }
  describe();
  frames_ = info_.frames;
  if (chunk.name && chunk.claimed > chunk.present) {
    // A claim with no whole frame behind it is refused, while a chunk that honestly claims 0 bytes
    // opens as an empty file.
    if (frames_ == 0) {
      LogSink::Line(LogSink::Stream::Err) << caller << "(): " << path_ << ": the " << chunk.name << " chunk claims "
                                          << static_cast<long long>(chunk.claimed) << " bytes, the file holds "
                                          << static_cast<long long>(chunk.present) << " of them, not one whole frame";
      close();
      return kAudioFileInvalidFileError;
    }
    LogSink::Line(LogSink::Stream::Err) << "WARNING: " << caller << "(): " << path_ << ": the " << chunk.name
                                        << " chunk claims " << static_cast<long long>(chunk.claimed)
                                        << " bytes, the file holds " << static_cast<long long>(chunk.present)
                                        << " of them; reading the " << static_cast<long long>(frames_)
                                        << " whole frames present";
  }
  // Has to come before the size limits, which the placeholder SF_COUNT_MAX would otherwise be
  // measured against.
  if (frames_ == SF_COUNT_MAX) {
    // The header gives no length (a FLAC stream from a streaming encoder):
    // decode once to count, then start again from the top.
    const OSStatus counted = countFrames(caller);
    if (counted != noErr) {
      close();
      return counted;
    }
  }
  // The frame count is tested alone first, so the product is not formed for a count already over
  // the limit.
  if (frames_ > kExtAudioFileMaxFrames ||
      frames_ * info_.channels > static_cast<sf_count_t>(kExtAudioFileMaxFloatBytes / sizeof(float))) {
    close();
    return memFullErr;
  }
  return noErr;
}

// Decodes the whole stream into a scratch buffer to learn its length, then reopens it, leaving the
// handle at frame 0. On failure the caller does the closing.
OSStatus SoundFile::countFrames(const char* caller) {
  // The tighter of the two limits openForReading() applies, with the float budget shared among the
  // channels: stereo gets half as many frames as mono.
  const sf_count_t limit = std::min<sf_count_t>(
      kExtAudioFileMaxFrames, static_cast<sf_count_t>(kExtAudioFileMaxFloatBytes / sizeof(float)) / info_.channels);
  constexpr sf_count_t kChunk = 4096;
  std::vector<float> scratch(static_cast<size_t>(kChunk) * static_cast<size_t>(info_.channels));
  sf_count_t frames = 0;
  for (;;) {
    const sf_count_t got = sf_readf_float(sndfile_, scratch.data(), kChunk);
    if (sf_error(sndfile_) != SF_ERR_NO_ERROR) {
      reportDamage(caller, frames + std::max<sf_count_t>(got, 0), sf_strerror(sndfile_));
      return kAudioFileInvalidFileError;
    }
    if (got <= 0) break;
    frames += got;
    // Tested after each chunk, so an overlong stream is given up at most 4096 frames past the
    // limit.
    if (frames > limit) return memFullErr;
  }
  std::lock_guard<std::mutex> lock(openMutex());
  // Ends only the libsndfile handle; fd_ stays open for the reopening. If that fails, sndfile_ is
  // null and close() will not release the old handle twice.
  sf_close(sndfile_);
  sndfile_ = openVirtual(SFM_READ);
  if (!sndfile_) return statusFromSndfileError(sf_error(nullptr));
  // Set last and kept apart from info_.frames, which the reopening fills from the header again.
  frames_ = frames;
  return noErr;
}

void SoundFile::reportDamage(const char* caller, sf_count_t frame, const char* why) const {
  LogSink::Line line(LogSink::Stream::Err);
  line << "WARNING: " << caller << "(): " << path_ << ": decoding failed at frame " << static_cast<long long>(frame);
  // While countFrames() runs the total is still unknown, so it is left out.
  if (frames_ != SF_COUNT_MAX) line << " of " << static_cast<long long>(frames_);
  line << ": " << why;
}

bool SoundFile::lengthIsExact() const {
  // Lossy streams give an estimate; everything else we read is sized by its
  // header (or was counted).
  const int major = info_.format & SF_FORMAT_TYPEMASK;
  // Decides what a reader makes of an early end: ExtAudioFileRead reports damage when this is true
  // and shortens its promised length when it is false. FLAC counts as exact.
  return major != SF_FORMAT_OGG && major != SF_FORMAT_MPEG;
}

OSStatus SoundFile::createForWriting(const char* path, bool erase, int sampleRate, int channels, int format) {
  if (!path) return paramErr;
  if (!*path) return fnfErr;
  close();
  info_ = SF_INFO{};
  info_.samplerate = sampleRate;
  info_.channels = channels;
  info_.format = format;
  // Checked before the file is touched, so an unsupported format cannot truncate an existing file.
  if (!sf_format_check(&info_)) return kAudioFileUnsupportedDataFormatError;
  // Without erase, O_EXCL makes an existing file fail with EEXIST, which the caller sees as
  // dupFNErr.
  const int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (erase ? O_TRUNC : O_EXCL);
  fd_ = ::open(path, flags, 0644);
  if (fd_ < 0) return statusFromErrno(errno);
  struct stat st;
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    close();
    return kAudioFileUnsupportedFileTypeError;
  }
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  {
    std::lock_guard<std::mutex> lock(openMutex());
    sndfile_ = openVirtual(SFM_WRITE);
    if (!sndfile_) {
      const OSStatus status = statusFromSndfileError(sf_error(nullptr));
      close();
      // There is no header to be malformed when writing, so the catch-all for bad headers becomes
      // an unspecified error.
      return status == kAudioFileInvalidFileError ? kAudioFileUnspecifiedError : status;
    }
  }
  describe();
  return noErr;
}

// Can be called repeatedly, as each member is reset once released. The first failure is the one
// returned. The destructor discards the status, so a writer that must know whether the file was
// finished has to call this itself.
OSStatus SoundFile::close() {
  OSStatus status = noErr;
  if (sndfile_) {
    // Goes first because finishing a written file may still call ioWrite(), which needs fd_.
    if (sf_close(sndfile_) != 0) status = kAudioFileUnspecifiedError;
    sndfile_ = nullptr;
  }
  if (fd_ >= 0) {
    if (::close(fd_) != 0 && status == noErr) status = ioErr;
    fd_ = -1;
  }
  return status;
}

// Callers hold openMutex() until they have read the error of a failed open. info_ is filled in
// when reading and supplies the format when writing.
SNDFILE* SoundFile::openVirtual(int mode) {
  static SF_VIRTUAL_IO io = {&SoundFile::ioLength, &SoundFile::ioSeek, &SoundFile::ioRead, &SoundFile::ioWrite,
                             &SoundFile::ioTell};
  // The callbacks keep their own position, so a second open on the same descriptor must be rewound
  // here.
  position_ = 0;
  return sf_open_virtual(&io, mode, &info_, this);
}

sf_count_t SoundFile::ioLength(void* self) {
  struct stat st;
  return fstat(static_cast<SoundFile*>(self)->fd_, &st) == 0 ? static_cast<sf_count_t>(st.st_size) : -1;
}

// Moves position_ only; pread and pwrite are given it explicitly. An offset of -10 from the end of
// a 100-byte file gives 90. A target past the end is accepted, one before the start is not.
sf_count_t SoundFile::ioSeek(sf_count_t offset, int whence, void* self) {
  SoundFile* file = static_cast<SoundFile*>(self);
  sf_count_t base = 0;
  if (whence == SEEK_CUR) {
    base = file->position_;
  } else if (whence == SEEK_END) {
    base = ioLength(self);
    if (base < 0) return -1;
  } else if (whence != SEEK_SET) {
    return -1;
  }
  // The overflow test precedes the addition. base is never negative, so a negative offset cannot
  // overflow.
  if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return -1;
  file->position_ = base + offset;
  return file->position_;
}

// Repeats short reads until count is met, so a smaller result means the end of the file or an
// error. position_ advances by what arrived, which keeps ioTell() right after a partial read.
sf_count_t SoundFile::ioRead(void* data, sf_count_t count, void* self) {
  SoundFile* file = static_cast<SoundFile*>(self);
  sf_count_t done = 0;
  while (done < count) {
    const ssize_t got = pread(file->fd_, static_cast<char*>(data) + done, static_cast<size_t>(count - done),
                              static_cast<off_t>(file->position_));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += got;
    file->position_ += got;
  }
  return done;
}

sf_count_t SoundFile::ioWrite(const void* data, sf_count_t count, void* self) {
  SoundFile* file = static_cast<SoundFile*>(self);
  sf_count_t done = 0;
  while (done < count) {
    const ssize_t put = pwrite(file->fd_, static_cast<const char*>(data) + done, static_cast<size_t>(count - done),
                               static_cast<off_t>(file->position_));
    if (put < 0 && errno == EINTR) continue;
    // Stopping on 0 as well as on an error keeps a write that makes no progress from looping
    // forever.
    if (put <= 0) break;
    done += put;
    file->position_ += put;
  }
  return done;
}

sf_count_t SoundFile::ioTell(void* self) { return static_cast<SoundFile*>(self)->position_; }

void SoundFile::describe() {
  AudioStreamBasicDescription f{};
  f.mSampleRate = info_.samplerate;
  f.mChannelsPerFrame = static_cast<UInt32>(info_.channels);
  const int major = info_.format & SF_FORMAT_TYPEMASK;
  const int sub = info_.format & SF_FORMAT_SUBMASK;
  // Stays 0 for encodings without a fixed plain sample size, which sends them to the branches
  // below.
  UInt32 bits = 0;
  UInt32 flags = kAudioFormatFlagIsPacked;
  switch (sub) {
    case SF_FORMAT_PCM_S8: bits = 8; flags |= kAudioFormatFlagIsSignedInteger; break;
    // Unsigned, so the signed flag stays off.
    case SF_FORMAT_PCM_U8: bits = 8; break;
    case SF_FORMAT_PCM_16: bits = 16; flags |= kAudioFormatFlagIsSignedInteger; break;
    case SF_FORMAT_PCM_24: bits = 24; flags |= kAudioFormatFlagIsSignedInteger; break;
    case SF_FORMAT_PCM_32: bits = 32; flags |= kAudioFormatFlagIsSignedInteger; break;
    case SF_FORMAT_FLOAT: bits = 32; flags |= kAudioFormatFlagIsFloat; break;
    case SF_FORMAT_DOUBLE: bits = 64; flags |= kAudioFormatFlagIsFloat; break;
    default: break;
  }
  // These can report a subtype such as SF_FORMAT_PCM_16 although the stored bytes are compressed.
  // Calling them linear PCM would make hasRawBytes() true for data that cannot be read raw.
  const bool container = major == SF_FORMAT_FLAC || major == SF_FORMAT_OGG || major == SF_FORMAT_MPEG;
  if (bits && !container) {
    f.mFormatID = kAudioFormatLinearPCM;
    // A single byte has no byte order, so 8-bit data is not asked about. 16-bit AIFF, normally
    // big-endian, gets the flag.
    if (bits > 8 && sndfile_ && sf_command(sndfile_, SFC_RAW_DATA_NEEDS_ENDSWAP, nullptr, 0) == SF_TRUE)
      flags |= kAudioFormatFlagIsBigEndian;  // stored opposite to this little-endian machine
    f.mFormatFlags = flags;
    f.mBitsPerChannel = bits;
    f.mFramesPerPacket = 1;
    // 24-bit stereo gives 24 / 8 * 2 = 6 bytes per frame.
    f.mBytesPerFrame = bits / 8 * f.mChannelsPerFrame;
    f.mBytesPerPacket = f.mBytesPerFrame;
  } else if (sub == SF_FORMAT_ULAW || sub == SF_FORMAT_ALAW) {
    f.mFormatID = CATHEDRIX_FOURCC(sub == SF_FORMAT_ULAW ? "ulaw" : "alaw");
    f.mBitsPerChannel = 8;
    f.mFramesPerPacket = 1;
    // One byte per sample, so the layout is known, yet hasRawBytes() stays false because the
    // format is not linear PCM.
    f.mBytesPerFrame = f.mChannelsPerFrame;
    f.mBytesPerPacket = f.mBytesPerFrame;
  } else if (major == SF_FORMAT_FLAC) {
    // For the compressed formats from here on, the packet, frame and bit sizes stay 0.
    f.mFormatID = CATHEDRIX_FOURCC("flac");
  } else if (sub == SF_FORMAT_ALAC_16 || sub == SF_FORMAT_ALAC_20 || sub == SF_FORMAT_ALAC_24 ||
             sub == SF_FORMAT_ALAC_32) {
    f.mFormatID = CATHEDRIX_FOURCC("alac");
  } else if (sub == SF_FORMAT_VORBIS) {
    f.mFormatID = CATHEDRIX_FOURCC("vorb");
  } else if (sub == SF_FORMAT_OPUS) {
    f.mFormatID = CATHEDRIX_FOURCC("opus");
  } else if (major == SF_FORMAT_MPEG) {
    f.mFormatID = CATHEDRIX_FOURCC(".mp3");
  }
  // Other encodings have no platform id; they are described by rate and
  // channels only (mFormatID 0) and still decode.
  format_ = f;
}

}  // namespace cathedrix_audio
