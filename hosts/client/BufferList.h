// An AudioBufferList of non-interleaved 32-bit float buffers, one per
// channel: the shape every call of the platform takes audio in (render,
// input callbacks, the audio-file service). The list's size depends on its
// buffer count, so it is built here once instead of by hand at each use.
//
// Threads: built and sized when preparing (it allocates then); pointing its
// buffers at other memory, clearing and reading it allocate nothing, so the
// render thread may do those. Not shared between threads.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/CoreAudioTypes.h"

namespace cathedrix {

class BufferList {
 public:
  // Room for `channels` buffers that point nowhere (no data, size 0).
  explicit BufferList(UInt32 channels);
  // The same with samples of its own: `frames` zeros per channel, the
  // buffers pointing at them.
  BufferList(UInt32 channels, UInt32 frames);
  BufferList(const BufferList&) = delete;
  BufferList& operator=(const BufferList&) = delete;

  AudioBufferList* list() { return list_; }
  const AudioBufferList* list() const { return list_; }
  UInt32 channels() const { return channels_; }

  // Points buffer `channel` at `frames` samples of someone else's.
  void point(UInt32 channel, float* samples, UInt32 frames);
  // Points every buffer, channels[c] for buffer c (channels() entries).
  void point(float* const* channels, UInt32 frames);
  void point(const std::vector<float*>& channels, UInt32 frames) { point(channels.data(), frames); }
  // Points every buffer back at the list's own samples, `frames` of them
  // (at most what it was made with), as a unit may have pointed them
  // elsewhere; restores the buffer count too.
  void reset(UInt32 frames);

  // Where buffer `channel` points now, and how many frames it holds.
  float* samples(UInt32 channel) const { return static_cast<float*>(list_->mBuffers[channel].mData); }
  UInt32 frames(UInt32 channel) const { return list_->mBuffers[channel].mDataByteSize / sizeof(float); }
  // The frames the list's own samples hold per channel (0 without).
  UInt32 capacity() const { return capacity_; }

 private:
  UInt32 channels_;
  UInt32 capacity_ = 0;
  std::unique_ptr<unsigned char[]> bytes_;
  AudioBufferList* list_;
  std::vector<std::vector<float>> own_;
};

}  // namespace cathedrix
