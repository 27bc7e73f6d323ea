// Once warm, a render through the base classes allocates nothing: not for the
// pull, not for split slices, not for handing the output over.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "platform/AudioUnit.h"
#include "hosts/client/BufferList.h"
#include "tests/platform/component/TestGainProperties.h"
#include "tests/support/AllocationTrap.h"

namespace {

// The input of the unit under test: each channel gets 0, 0.001, 0.002 and so on, restarting at 0
// with each call. It runs while allocations are counted, so it must not allocate either.
struct Ramp {
  static OSStatus Render(void*, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32 frames,
                         AudioBufferList* data) {
    for (UInt32 c = 0; c < data->mNumberBuffers; ++c)
      for (UInt32 i = 0; i < frames; ++i) static_cast<float*>(data->mBuffers[c].mData)[i] = 0.001f * i;
    return noErr;
  }
};

}  // namespace

TEST(RenderAllocation, AWarmRenderAllocatesNothing) {
#if !ALLOCATION_TRAP_AVAILABLE
  // Ends the test at this point, before a component is opened.
  GTEST_SKIP() << "sanitizers keep their own allocator";
#endif
  using namespace test_gain;
  ComponentDescription description = {kType, kSubType, kManufacturer, 0, 0};
  Component component = FindNextComponent(nullptr, &description);
  ASSERT_NE(component, nullptr);
  AudioUnit unit = nullptr;
  ASSERT_EQ(OpenAComponent(component, &unit), noErr);
  const UInt32 maxFrames = 512;
  // Set before AudioUnitInitialize, and equal to the 512 frames that each render asks for.
  ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, &maxFrames,
                                 sizeof maxFrames),
            noErr);
  AURenderCallbackStruct callback = {&Ramp::Render, nullptr};
  ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &callback,
                                 sizeof callback),
            noErr);
  ASSERT_EQ(AudioUnitInitialize(unit), noErr);

  std::vector<float> left(512), right(512);
  cathedrix::BufferList buffers(2);
  AudioUnitParameterEvent events[2] = {};
  for (AudioUnitParameterEvent& event : events) {
    event.scope = kAudioUnitScope_Global;
    event.parameter = kGain;
    event.eventType = kParameterEvent_Immediate;
  }
  // The offsets 100 and 300 cut the 512 frames into pieces of 100, 200 and 212, so each render
  // takes the path for split slices.
  events[0].eventValues.immediate = {100, 0.5f};
  events[1].eventValues.immediate = {300, 0.25f};

  auto renderOnce = [&](bool ownBuffers) {
    // Pointed anew before each render. Null pointers ask the unit to hand over buffers of its own,
    // which it does by writing into this list.
    buffers.point(0, ownBuffers ? left.data() : nullptr, 512);
    buffers.point(1, ownBuffers ? right.data() : nullptr, 512);
    AudioUnitRenderActionFlags flags = 0;
    AudioTimeStamp stamp = {};
    // Scheduled again for each render, so that all of them are split and not just the first.
    EXPECT_EQ(AudioUnitScheduleParameters(unit, events, 2), noErr);
    EXPECT_EQ(AudioUnitRender(unit, &flags, &stamp, 0, 512, buffers.list()), noErr);
  };
  // One warm-up for each kind of output, so that whatever is allocated on first use is allocated
  // before the counting starts.
  renderOnce(true);
  renderOnce(false);

  // Lives outside the trap's block, so the check, which may allocate a message when it fails, runs
  // after the counting has ended.
  unsigned allocations = 0;
  {
    allocation_trap::Scope trap;
    // Alternates between the two kinds of output, 50 renders each.
    for (int i = 0; i < 100; ++i) renderOnce(i % 2 == 0);
    allocations = trap.count();
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(CloseComponent(unit), noErr);
}
