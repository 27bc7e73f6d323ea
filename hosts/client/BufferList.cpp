/*
 * Keeps the variable-length AudioBufferList in one zeroed byte block and afterwards only rewrites
 * its entries, so pointing and resetting allocate nothing.
 */
#include "hosts/client/BufferList.h"

#include <algorithm>
#include <cstring>

namespace cathedrix {

BufferList::BufferList(UInt32 channels)
    : channels_(channels),
      bytes_(new unsigned char[AudioBufferListByteSize(channels)]()),
      list_(reinterpret_cast<AudioBufferList*>(bytes_.get())) {
  list_->mNumberBuffers = channels;
  for (UInt32 c = 0; c < channels; ++c) list_->mBuffers[c] = AudioBuffer{1, 0, nullptr};
}

BufferList::BufferList(UInt32 channels, UInt32 frames) : BufferList(channels) {
  // Capacity and samples must be in place before reset(), which reads both.
  capacity_ = frames;
  own_.assign(channels, std::vector<float>(frames, 0.0f));
  reset(frames);
}

void BufferList::point(UInt32 channel, float* samples, UInt32 frames) {
  list_->mBuffers[channel] = AudioBuffer{1, static_cast<UInt32>(frames * sizeof(float)), samples};
}

void BufferList::point(float* const* channels, UInt32 frames) {
  list_->mNumberBuffers = channels_;
  for (UInt32 c = 0; c < channels_; ++c) point(c, channels[c], frames);
}

void BufferList::reset(UInt32 frames) {
  // A list made for 512 frames and reset to 1024 gets 512, so 2048 bytes per buffer; one without
  // samples gets null and size 0.
  const UInt32 count = std::min(frames, capacity_);
  list_->mNumberBuffers = channels_;
  for (UInt32 c = 0; c < channels_; ++c) point(c, own_.empty() ? nullptr : own_[c].data(), own_.empty() ? 0 : count);
}

}  // namespace cathedrix
