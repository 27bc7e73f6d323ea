/*
 * Tries out an audio file by opening it, reading its format and length, and decoding its first
 * frames at the given rate. Each step runs only if the one before it succeeded, and the first
 * failure becomes the text that is returned; an empty text means that all of them passed. Once the
 * file is open, every outcome runs through the single dispose at the end.
 */
#include "hosts/files/IRProbe.h"

#include <vector>

#include "hosts/client/BufferList.h"
#include "platform/CoreServices.h"
#include "platform/ExtendedAudioFile.h"

namespace render {

namespace {

std::string failure(const char* operation, OSStatus status) {
  char code[16];
  FormatOSStatus(status, code, sizeof code);
  return std::string("An error occurred in ") + operation + " (" + code + ": " + GetMacOSStatusCommentString(status) +
         ")";
}

}  // namespace

std::string probeIRFile(const std::string& path, double sampleRate) {
  FSRef ref;
  Boolean isFolder = false;
  OSStatus status = FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, &isFolder);
  // Up to the successful open there is nothing to dispose, so these two failures may return
  // directly.
  if (status != noErr) return failure("FSPathMakeRef", status);

  ExtAudioFileRef file = nullptr;
  status = ExtAudioFileOpen(&ref, &file);
  if (status != noErr) return failure("ExtAudioFileOpen", status);

  std::string reason;
  AudioStreamBasicDescription format{};
  // The property call takes the buffer's size here and writes back the size it filled, hence the
  // new value before the next property.
  UInt32 size = sizeof format;
  SInt64 frames = 0;
  if ((status = ExtAudioFileGetProperty(file, kExtAudioFileProperty_FileDataFormat, &size, &format)) != noErr) {
    reason = failure("kExtAudioFileProperty_FileDataFormat", status);
  } else if (size = sizeof frames, (status = ExtAudioFileGetProperty(file, kExtAudioFileProperty_FileLengthFrames,
                                                                     &size, &frames)) != noErr) {
    reason = failure("kExtAudioFileProperty_FileLengthFrames", status);
  } else if (format.mChannelsPerFrame == 0) {
    reason = "The file has no channels";
  } else if (frames <= 0) {
    reason = "The file holds no audio frames";
  } else {
    // The file's channel count is kept and only the rate is changed, so the trial read also
    // exercises the conversion, say from 44100 to 48000.
    AudioStreamBasicDescription client = AudioStreamBasicDescriptionMakeCanonical(sampleRate, format.mChannelsPerFrame);
    if ((status = ExtAudioFileSetProperty(file, kExtAudioFileProperty_ClientDataFormat, sizeof client, &client)) !=
        noErr) {
      reason = failure("kExtAudioFileProperty_ClientDataFormat", status);
    } else {
      // A little of the data is enough to find a broken body in most files.
      constexpr UInt32 kFrames = 4096;
      const UInt32 channels = format.mChannelsPerFrame;
      cathedrix::BufferList buffers(channels, kFrames);
      // Goes in as the room in the buffers and comes back as the frames read; zero without an
      // error means the end of the file, whatever length it declared.
      UInt32 count = kFrames;
      if ((status = ExtAudioFileRead(file, &count, buffers.list())) != noErr)
        reason = failure("ExtAudioFileRead", status);
      else if (count == 0)
        reason = "The file holds no audio frames";
    }
  }
  ExtAudioFileDispose(file);
  return reason;
}

}  // namespace render
