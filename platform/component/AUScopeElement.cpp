// Elements and scopes: parameters, stream formats, buffers and input pulls.
#include "platform/AUScopeElement.h"

#include <cstring>

#include "platform/AUBase.h"
#include "platform/internal/ComponentRecords.h"

// ----- AUElement -----

AUElement::AUElement(AUBase& audioUnit) : mAudioUnit(audioUnit) {}

AUElement::~AUElement() = default;

// Makes parameters with IDs 0 to count - 1, all starting at zero. Calling it again discards the
// current values. A negative count is treated as zero, and the array has at least one entry.
void AUElement::UseIndexedParameters(int numberOfParameters) {
  const UInt32 count = numberOfParameters > 0 ? static_cast<UInt32>(numberOfParameters) : 0;
  auto values = std::make_unique<std::atomic<AudioUnitParameterValue>[]>(count ? count : 1);
  for (UInt32 i = 0; i < count; ++i) values[i].store(0.0f, std::memory_order_relaxed);
  mParameters = std::move(values);
  mNumberOfParameters = count;
}

AudioUnitParameterValue AUElement::GetParameter(AudioUnitParameterID id) const {
  return id < mNumberOfParameters ? mParameters[id].load(std::memory_order_relaxed) : 0.0f;
}

OSStatus AUElement::SetParameter(AudioUnitParameterID id, AudioUnitParameterValue value) {
  if (id >= mNumberOfParameters) return kAudioUnitErr_InvalidParameter;
  // Relaxed order is enough because each value stands alone: readers get a whole old or new value,
  // but no ordering between different parameters.
  mParameters[id].store(value, std::memory_order_relaxed);
  return noErr;
}

// The caller's array must have room for mNumberOfParameters entries.
void AUElement::GetParameterList(AudioUnitParameterID* outList) const {
  for (UInt32 i = 0; i < mNumberOfParameters; ++i) outList[i] = i;
}

// ----- AUIOElement -----

namespace {
AudioStreamBasicDescription CanonicalFormat(Float64 rate, UInt32 channels) {
  return AudioStreamBasicDescriptionMakeCanonical(rate, channels);
}
}  // namespace

AUIOElement::AUIOElement(AUBase& audioUnit)
    : AUElement(audioUnit), mFormat(CanonicalFormat(44100.0, 2)), mSampleRate(44100.0), mChannels(2) {}

AUIOElement::~AUIOElement() = default;

AudioStreamBasicDescription AUIOElement::GetStreamFormat() const {
  std::lock_guard<std::mutex> lock(mFormatMutex);
  return mFormat;
}

// The rate and channel count are mirrored in atomics, so they can be read without the mutex.
// Existing buffers are not resized; they keep the channel count taken by the last AllocateBuffer.
void AUIOElement::SetStreamFormat(const AudioStreamBasicDescription& format) {
  std::lock_guard<std::mutex> lock(mFormatMutex);
  mFormat = format;
  mSampleRate.store(format.mSampleRate, std::memory_order_release);
  mChannels.store(format.mChannelsPerFrame, std::memory_order_release);
}

void AUIOElement::AllocateBuffer(UInt32 maxFrames) {
  const UInt32 channels = NumberChannels();
  // One block holds all channels, one after another, each maxFrames long. With 2 channels and 512
  // frames, channel 1 starts at sample 512. New memory is built in locals first, so an allocation
  // that throws leaves the old buffers in place.
  std::vector<Float32> storage(static_cast<std::size_t>(channels) * maxFrames, 0.0f);
  auto listBytes = std::make_unique<unsigned char[]>(AudioBufferListByteSize(channels));
  mStorage.swap(storage);
  mOwnListBytes = std::move(listBytes);
  mOwnList = reinterpret_cast<AudioBufferList*>(mOwnListBytes.get());
  mMaxFrames = maxFrames;
  mBufferChannels = channels;
  PrepareBuffer(maxFrames);
}

void AUIOElement::DeallocateBuffer() {
  // Swapping with an empty vector gives the memory back, whereas clear() would keep the capacity.
  std::vector<Float32>().swap(mStorage);
  mOwnListBytes.reset();
  mOwnList = nullptr;
  mCurrentList = nullptr;
  mMaxFrames = 0;
  mBufferChannels = 0;
}

// Points the element's own list at its own storage and makes it current. Every field is rewritten
// each time because a source may have changed them during the last pull. Needs a prior
// AllocateBuffer, and `frames` must not exceed its maxFrames.
AudioBufferList& AUIOElement::PrepareBuffer(UInt32 frames) {
  mOwnList->mNumberBuffers = mBufferChannels;
  for (UInt32 c = 0; c < mBufferChannels; ++c) {
    AudioBuffer& buffer = mOwnList->mBuffers[c];
    buffer.mNumberChannels = 1;
    buffer.mDataByteSize = frames * static_cast<UInt32>(sizeof(Float32));
    // The stride is the allocated length, not `frames`, so a channel keeps its address when the
    // slice size varies.
    buffer.mData = mStorage.data() + static_cast<std::size_t>(c) * mMaxFrames;
  }
  mCurrentList = mOwnList;
  return *mOwnList;
}

Float32* AUIOElement::GetChannelData(UInt32 channel) {
  if (!mCurrentList || channel >= mCurrentList->mNumberBuffers) return nullptr;
  return static_cast<Float32*>(mCurrentList->mBuffers[channel].mData);
}

// ----- AUInputElement -----

AUInputElement::AUInputElement(AUBase& audioUnit) : AUIOElement(audioUnit) {}

AUInputElement::~AUInputElement() = default;

// Replaces the source without making the render path wait. Old records stay in mSources, so a
// PullInput that has already loaded the previous pointer can go on using it. The mutex guards only
// the vector.
void AUInputElement::Install(const Source& source) {
  auto record = std::make_unique<Source>(source);
  const Source* published = record.get();
  {
    std::lock_guard<std::mutex> lock(mRetiredMutex);
    mSources.push_back(std::move(record));
  }
  // Published after the record is complete and owned. The release store pairs with the acquire
  // loads, so a reader that sees the pointer also sees the record's contents.
  mSource.store(published, std::memory_order_release);
}

// The new record has an empty connection, so a callback replaces a connection, and SetConnection
// likewise drops the callback. A null inputProc leaves the input inactive.
void AUInputElement::SetRenderCallback(const AURenderCallbackStruct& callback) {
  Source source = {};
  source.callback = callback;
  Install(source);
}

AURenderCallbackStruct AUInputElement::GetRenderCallback() const {
  const Source* source = mSource.load(std::memory_order_acquire);
  return source ? source->callback : AURenderCallbackStruct{nullptr, nullptr};
}

void AUInputElement::SetConnection(const AudioUnitConnection& connection) {
  Source source = {};
  source.connection = connection;
  Install(source);
}

AudioUnitConnection AUInputElement::GetConnection() const {
  const Source* source = mSource.load(std::memory_order_acquire);
  return source ? source->connection : AudioUnitConnection{nullptr, 0, 0};
}

bool AUInputElement::IsActive() const {
  const Source* source = mSource.load(std::memory_order_acquire);
  return source && (source->callback.inputProc || source->connection.sourceAudioUnit);
}

// Fetches one slice from the callback or the connected unit into this element's buffers. The
// source is loaded once, so the whole pull uses one record even if another is installed meanwhile.
OSStatus AUInputElement::PullInput(AudioUnitRenderActionFlags& ioActionFlags,
                                   const AudioTimeStamp& inTimeStamp, AudioUnitElement inElement,
                                   UInt32 frames) {
  const Source* source = mSource.load(std::memory_order_acquire);
  AudioBufferList& list = PrepareBuffer(frames);
  const UInt32 channels = list.mNumberBuffers;
  OSStatus result;
  if (source && source->callback.inputProc) {
    result = source->callback.inputProc(source->callback.inputProcRefCon, &ioActionFlags, &inTimeStamp,
                                        inElement, frames, &list);
  } else if (source && source->connection.sourceAudioUnit) {
    ComponentParameters params = {};
    params.what = kAudioUnitRenderSelect;
    // The connected unit is asked for its own output number; inElement matters only to a callback.
    params.params.render = {&ioActionFlags, &inTimeStamp, source->connection.sourceOutputNumber, frames,
                            &list};
    result = cathedrix::component::CallInstance(source->connection.sourceAudioUnit, params);
  } else {
    return kAudioUnitErr_NoConnection;
  }
  if (result != noErr) return result;
  // The source may point the buffers at its own memory, but must give one
  // buffer per channel holding the whole slice.
  bool valid = list.mNumberBuffers == channels;
  for (UInt32 c = 0; valid && c < channels; ++c)
    valid = list.mBuffers[c].mData && list.mBuffers[c].mDataByteSize >= frames * sizeof(Float32);
  if (!valid) {
    // Restores the element's own pointers and sizes, so that nothing later follows what the source
    // left in the list.
    PrepareBuffer(frames);
    return paramErr;
  }
  SetBufferList(list);
  return noErr;
}

// ----- AUOutputElement -----

AUOutputElement::AUOutputElement(AUBase& audioUnit) : AUIOElement(audioUnit) {}

// ----- AUScope -----

void AUScope::Initialize(AUBase& audioUnit, AudioUnitScope scope, ElementKind kind, UInt32 count) {
  mScope = scope;
  mKind = kind;
  // Destroys the previous elements, so pointers obtained earlier from GetElement are no longer
  // valid.
  mElements.clear();
  for (UInt32 i = 0; i < count; ++i) {
    switch (kind) {
      case ElementKind::Input:
        mElements.push_back(std::make_unique<AUInputElement>(audioUnit));
        break;
      case ElementKind::Output:
        mElements.push_back(std::make_unique<AUOutputElement>(audioUnit));
        break;
      default:
        // Other kinds get a plain element, which has parameters but no stream format or buffers.
        mElements.push_back(std::make_unique<AUElement>(audioUnit));
        break;
    }
  }
}

// The scope keeps ownership; an index out of range gives null.
AUElement* AUScope::GetElement(UInt32 index) const {
  return index < mElements.size() ? mElements[index].get() : nullptr;
}

AUIOElement* AUScope::GetIOElement(UInt32 index) const {
  // This check is what makes the cast below valid, since only input and output elements derive
  // from AUIOElement. A null element stays null through the cast.
  if (mKind != ElementKind::Input && mKind != ElementKind::Output) return nullptr;
  return static_cast<AUIOElement*>(GetElement(index));
}
