// Listener services over the platform's test gain component: deliveries on
// the listener's main context whatever thread made the change, coalescing at
// the listener's interval, the sending registration left out, nothing after
// removal or dispose, and a restored state reaching every parameter.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/AudioUnit.h"
#include "platform/AudioUnitUtilities.h"
#include "tests/platform/component/TestGainProperties.h"

using namespace test_gain;

namespace {

// One callback as Record saw it. The event is held by value, so a test can still read it long
// after the callback has returned.
struct Delivery {
  // Microseconds from the monotonic clock; the gap between two entries can be compared with an
  // interval in seconds times 1e6.
  gint64 time;
  bool onContextThread;
  // The object the registration was added with. Tests compare it by address and never read through
  // it.
  void* object;
  AudioUnitEvent event;
  Float32 value;
};

// One test's main context, pushed as the thread's default, and what reached it.
class ListenerTest : public ::testing::Test {
 protected:
  // The bundle has to be registered before the search can find the component. The context has to
  // be the thread default before any listener exists, because the tests create their listeners
  // with a null run loop and then iterate only this context.
  void SetUp() override {
    ASSERT_EQ(RegisterComponentBundle(TEST_GAIN_BUNDLE), noErr);
    // The two trailing zeros are flags and mask, so only type, subtype and manufacturer decide the
    // match.
    ComponentDescription description = {kType, kSubType, kManufacturer, 0, 0};
    Component component = FindNextComponent(nullptr, &description);
    ASSERT_NE(component, nullptr);
    ASSERT_EQ(OpenAComponent(component, &unit), noErr);
    context = g_main_context_new();
    g_main_context_push_thread_default(context);
    contextThread = std::this_thread::get_id();
  }

  // Listeners go before the unit they are registered on, and the context goes last. A test that
  // has already disposed or closed something sets the member to null, which keeps it from being
  // released twice here.
  void TearDown() override {
    if (parameterListener) AUListenerDispose(parameterListener);
    if (eventListener) AUListenerDispose(eventListener);
    if (unit) CloseComponent(unit);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // Iterates the context for the given time.
  void Run(std::chrono::milliseconds duration) {
    // Milliseconds become the clock's microseconds: 30 ms adds 30000.
    const gint64 end = g_get_monotonic_time() + duration.count() * 1000;
    while (g_get_monotonic_time() < end) {
      // The iteration below blocks until some source is ready. Without this 5 ms timer a quiet
      // context would hold the loop past its end time.
      GSource* wake = g_timeout_source_new(5);
      g_source_set_callback(wake, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(wake, context);
      g_main_context_iteration(context, TRUE);
      // When another source ended the iteration first, the timer is still attached and must be
      // taken off the context. If it has already fired, destroying it again does nothing, and the
      // unref drops the reference from its creation.
      g_source_destroy(wake);
      g_source_unref(wake);
    }
  }

  // Wraps the parameter in an event of the value-change type, so that both kinds of listener end
  // up in Record and tests inspect one structure.
  static void OnParameter(void* refCon, void* object, const AudioUnitParameter* parameter, Float32 value) {
    auto* self = static_cast<ListenerTest*>(refCon);
    AudioUnitEvent event = {};
    event.mEventType = kAudioUnitEvent_ParameterValueChange;
    event.mArgument.mParameter = *parameter;
    self->Record(object, event, value);
  }

  // The time argument is ignored; Record takes its own reading, so spacing is measured where the
  // callback really runs.
  static void OnEvent(void* refCon, void* object, const AudioUnitEvent* event, UInt64, Float32 value) {
    static_cast<ListenerTest*>(refCon)->Record(object, *event, value);
  }

  // The delivery is stored before any disposal, so the callback that disposes its own listener
  // still counts as one.
  void Record(void* object, const AudioUnitEvent& event, Float32 value) {
    deliveries.push_back({g_get_monotonic_time(), std::this_thread::get_id() == contextThread, object, event, value});
    if (disposeInCallback) {
      AUListenerDispose(disposeInCallback);
      // Whichever member held the listener is cleared, otherwise TearDown would dispose it a
      // second time.
      if (disposeInCallback == parameterListener) parameterListener = nullptr;
      if (disposeInCallback == eventListener) eventListener = nullptr;
      disposeInCallback = nullptr;
    }
  }

  // The interval is in seconds, so 0.1f means 100 ms. The fixture is the callback's refCon and has
  // to outlive the listener, which TearDown ensures.
  void MakeParameterListener(Float32 interval) {
    ASSERT_EQ(AUListenerCreate(OnParameter, this, nullptr, kCFRunLoopDefaultMode, interval, &parameterListener),
              noErr);
  }
  void MakeEventListener(Float32 interval) {
    // One value serves as both notification interval and value-change granularity, leaving the
    // tests a single number to reckon with.
    ASSERT_EQ(AUEventListenerCreate(OnEvent, this, nullptr, kCFRunLoopDefaultMode, interval, interval,
                                    &eventListener),
              noErr);
  }

  AudioUnitParameter Parameter(AudioUnitParameterID id) const { return {unit, id, kAudioUnitScope_Global, 0}; }
  AudioUnitEvent PropertyEvent(AudioUnitPropertyID id) const {
    AudioUnitEvent event = {};
    event.mEventType = kAudioUnitEvent_PropertyChange;
    event.mArgument.mProperty = {unit, id, kAudioUnitScope_Global, 0};
    return event;
  }
  // Has the unit notify kNotified: 1 on the calling thread, 2 on a thread of its own.
  void Notify(UInt32 how) const {
    // The property written is kNotify, whose value picks the thread, while listeners register for
    // kNotified. A registration on kNotify would not test the same thing.
    ASSERT_EQ(AudioUnitSetProperty(unit, kNotify, kAudioUnitScope_Global, 0, &how, sizeof how), noErr);
  }

  // Owned by the fixture; null once a test has closed it.
  AudioUnit unit = nullptr;
  GMainContext* context = nullptr;
  std::thread::id contextThread;
  AUParameterListenerRef parameterListener = nullptr;
  AUEventListenerRef eventListener = nullptr;
  // Armed by a test with the listener that the next callback should dispose; Record clears it, so
  // it acts once.
  AUParameterListenerRef disposeInCallback = nullptr;
  // In order of arrival. A test with a second phase clears it in between, to count that phase
  // alone.
  std::vector<Delivery> deliveries;
};

// ---- coalescing and hand-over, as a table ----

enum class Kind { Parameter, Property };
// Who makes the change. UnitThread matters only for properties: the changer thread still makes the
// call, but asks the unit to notify from a thread of its own.
enum class Source { ContextThread, OtherThread, UnitThread };

// The name becomes part of the generated test name, so it must be unique and made of letters,
// digits or underscores.
struct CoalescingCase {
  const char* name;
  Kind kind;
  Float32 interval;
  Source source;
};

// ListenerTest is already a Test, so the parameter comes in through WithParamInterface rather than
// TestWithParam, which would bring a second Test base.
class Coalescing : public ListenerTest, public ::testing::WithParamInterface<CoalescingCase> {};

// 40 changes spread over 200 ms: every delivery on the context's thread, at
// least an interval apart, few of them, and the last change delivered last.
TEST_P(Coalescing, DeliversOnTheContextAtMostOncePerInterval) {
  const CoalescingCase& c = GetParam();
  if (c.kind == Kind::Parameter) {
    MakeParameterListener(c.interval);
    const AudioUnitParameter gain = Parameter(kGain);
    ASSERT_EQ(AUListenerAddParameter(parameterListener, nullptr, &gain), noErr);
  } else {
    MakeEventListener(c.interval);
    const AudioUnitEvent event = PropertyEvent(kNotified);
    ASSERT_EQ(AUEventListenerAddEventType(eventListener, nullptr, &event), noErr);
  }
  constexpr int kChanges = 40;
  // Parameter values climb from 0.01 to 0.40, each different, so the value of the final delivery
  // tells whether the last change got through.
  auto change = [&](int i) {
    if (c.kind == Kind::Parameter) {
      const AudioUnitParameter gain = Parameter(kGain);
      AUParameterSet(nullptr, nullptr, &gain, 0.01f * static_cast<float>(i + 1), 0);
    } else {
      Notify(c.source == Source::UnitThread ? 2 : 1);
    }
  };
  std::thread changer;
  const gint64 start = g_get_monotonic_time();
  if (c.source == Source::ContextThread) {
    // Here the changes and the loop share one thread, so the pause between changes has to be a
    // Run; a plain sleep would let no delivery happen until all 40 were made.
    for (int i = 0; i < kChanges; ++i) {
      change(i);
      Run(std::chrono::milliseconds(5));
    }
  } else {
    // The lambda borrows locals by reference, which holds because the thread is joined before the
    // first assertion that could leave the test.
    changer = std::thread([&] {
      for (int i = 0; i < kChanges; ++i) {
        change(i);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  Run(std::chrono::milliseconds(250));
  // Joining before the last Run makes sure the final change has been made before the closing wait
  // begins.
  if (changer.joinable()) changer.join();
  // One full interval plus 100 ms lets a held-back last change arrive: 200 ms in all for an
  // interval of 0.1 s.
  Run(std::chrono::milliseconds(static_cast<int>(c.interval * 1000) + 100));
  const double elapsed = static_cast<double>(g_get_monotonic_time() - start) / 1e6;

  // With fewer than two there would be no gap to check, and back() below needs at least one.
  ASSERT_GE(deliveries.size(), 2u);
  // For example, 650 ms at an interval of 0.1 s gives 6 + 2 = 8 deliveries at most, far below the
  // 40 changes. The extra two leave room for the first delivery and for rounding.
  EXPECT_LE(deliveries.size(), static_cast<std::size_t>(elapsed / c.interval) + 2);
  // In microseconds, 100000 for 0.1 s. The check below gives 1 ms of slack, so a gap of 99000
  // still passes.
  const gint64 spacing = static_cast<gint64>(c.interval * 1e6);
  for (std::size_t i = 0; i < deliveries.size(); ++i) {
    EXPECT_TRUE(deliveries[i].onContextThread) << "delivery " << i;
    if (i > 0) {
      EXPECT_GE(deliveries[i].time - deliveries[i - 1].time, spacing - 1000) << "delivery " << i;
    }
  }
  if (c.kind == Kind::Parameter) {
    // 0.01 times 40 is the value set last; an older one here would mean that coalescing kept the
    // first change instead of the latest.
    EXPECT_FLOAT_EQ(deliveries.back().value, 0.01f * kChanges);
    EXPECT_EQ(deliveries.back().event.mArgument.mParameter.mParameterID, kGain);
  } else {
    EXPECT_EQ(deliveries.back().event.mEventType, static_cast<AudioUnitEventType>(kAudioUnitEvent_PropertyChange));
    EXPECT_EQ(deliveries.back().event.mArgument.mProperty.mPropertyID, static_cast<AudioUnitPropertyID>(kNotified));
  }
}

// Only the property rows include UnitThread, since the parameter branch of the change lambda does
// not look at the source.
INSTANTIATE_TEST_SUITE_P(
    Listeners, Coalescing,
    ::testing::Values(CoalescingCase{"ParametersSetOnTheContextThread", Kind::Parameter, 0.1f, Source::ContextThread},
                      CoalescingCase{"ParametersSetOnAnotherThread", Kind::Parameter, 0.1f, Source::OtherThread},
                      CoalescingCase{"PropertiesChangedOnTheContextThread", Kind::Property, 0.05f,
                                     Source::ContextThread},
                      CoalescingCase{"PropertiesChangedOnAnotherThread", Kind::Property, 0.05f, Source::OtherThread},
                      CoalescingCase{"PropertiesChangedOnTheUnitsOwnThread", Kind::Property, 0.05f,
                                     Source::UnitThread}),
    [](const ::testing::TestParamInfo<CoalescingCase>& info) { return std::string(info.param.name); });

// ---- what is delivered, and what never is ----

TEST_F(ListenerTest, ASingleChangeArrivesWithinOneIteration) {
  // The interval is 100 ms, yet the test waits only 30 ms: an interval spaces deliveries apart and
  // must not delay the first one.
  MakeParameterListener(0.1f);
  const AudioUnitParameter gain = Parameter(kGain);
  ASSERT_EQ(AUListenerAddParameter(parameterListener, nullptr, &gain), noErr);
  ASSERT_EQ(AUParameterSet(nullptr, nullptr, &gain, 1.5f, 0), noErr);
  // The context has not been iterated since the set, so even a change made on the listener's own
  // thread has to wait for Run.
  EXPECT_TRUE(deliveries.empty()) << "never on the setting call itself";
  Run(std::chrono::milliseconds(30));
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_FLOAT_EQ(deliveries[0].value, 1.5f);
  // Read back from the unit, to show that the call changed the parameter as well as telling the
  // listener.
  AudioUnitParameterValue value = 0;
  ASSERT_EQ(AudioUnitGetParameter(unit, kGain, kAudioUnitScope_Global, 0, &value), noErr);
  EXPECT_FLOAT_EQ(value, 1.5f);
}

TEST_F(ListenerTest, TheSendingRegistrationIsLeftOutButTheSameListenerWithoutObjectHearsIt) {
  MakeParameterListener(0.0f);
  // Only the addresses matter; they stand for two separate registrations of one listener.
  int control = 0, other = 0;
  const AudioUnitParameter gain = Parameter(kGain);
  ASSERT_EQ(AUListenerAddParameter(parameterListener, &control, &gain), noErr);
  ASSERT_EQ(AUListenerAddParameter(parameterListener, nullptr, &gain), noErr);
  ASSERT_EQ(AUListenerAddParameter(parameterListener, &other, &gain), noErr);
  ASSERT_EQ(AUListenerAddParameter(parameterListener, &other, &gain), noErr) << "a second add keeps one";
  // Three distinct registrations exist: control, null and other. The sender, control, is left out,
  // so 3 - 1 = 2 deliveries remain; a counted duplicate would make it 3.
  ASSERT_EQ(AUParameterSet(parameterListener, &control, &gain, 0.5f, 0), noErr);
  Run(std::chrono::milliseconds(30));
  ASSERT_EQ(deliveries.size(), 2u);
  for (const Delivery& d : deliveries) EXPECT_NE(d.object, &control);
}

TEST_F(ListenerTest, NotifyReportsTheCurrentValueOfOneOrEveryParameterAndSetsNothing) {
  MakeParameterListener(0.0f);
  const AudioUnitParameter gain = Parameter(kGain), scratch = Parameter(kScratch);
  ASSERT_EQ(AUListenerAddParameter(parameterListener, nullptr, &gain), noErr);
  ASSERT_EQ(AUListenerAddParameter(parameterListener, nullptr, &scratch), noErr);
  // Setting the unit directly tells no listener, so the single delivery below can come only from
  // the notify call.
  ASSERT_EQ(AudioUnitSetParameter(unit, kScratch, kAudioUnitScope_Global, 0, 0.25f, 0), noErr);
  ASSERT_EQ(AUParameterListenerNotify(nullptr, nullptr, &scratch), noErr);
  Run(std::chrono::milliseconds(30));
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].event.mArgument.mParameter.mParameterID, kScratch);
  EXPECT_FLOAT_EQ(deliveries[0].value, 0.25f);

  deliveries.clear();
  // Copying gain keeps the unit, scope and element; only the ID becomes the wildcard. With two
  // parameters registered, two deliveries are due.
  AudioUnitParameter every = gain;
  every.mParameterID = kAUParameterListener_AnyParameter;
  ASSERT_EQ(AUParameterListenerNotify(nullptr, nullptr, &every), noErr);
  Run(std::chrono::milliseconds(30));
  EXPECT_EQ(deliveries.size(), 2u);
}

TEST_F(ListenerTest, ARestoredStateReachesEveryRegisteredParameter) {
  MakeParameterListener(0.0f);
  const AudioUnitParameter gain = Parameter(kGain);
  ASSERT_EQ(AUListenerAddParameter(parameterListener, nullptr, &gain), noErr);
  ASSERT_EQ(AudioUnitSetParameter(unit, kGain, kAudioUnitScope_Global, 0, 0.75f, 0), noErr);
  CFPropertyListRef state = nullptr;
  UInt32 size = sizeof state;
  ASSERT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &state, &size), noErr);
  // Moves the gain away from the saved 0.75, so that a delivery of 0.75 can only come from the
  // restored state.
  ASSERT_EQ(AudioUnitSetParameter(unit, kGain, kAudioUnitScope_Global, 0, 1.25f, 0), noErr);
  // Draining the context here shows that the plain sets queued nothing which could later pass for
  // the restore's delivery.
  Run(std::chrono::milliseconds(20));
  ASSERT_TRUE(deliveries.empty()) << "a plain set notifies nobody";
  ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &state, sizeof state),
            noErr);
  // Ends the reference this test received from the property get, once the set has returned.
  CFRelease(state);
  Run(std::chrono::milliseconds(30));
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_FLOAT_EQ(deliveries[0].value, 0.75f);
}

TEST_F(ListenerTest, EventListenersHearParameterChangesAndGestures) {
  MakeEventListener(0.0f);
  AudioUnitEvent value = {}, begin = {};
  value.mEventType = kAudioUnitEvent_ParameterValueChange;
  value.mArgument.mParameter = Parameter(kGain);
  // The copy shares the same parameter, so the two events differ in type alone and must not be
  // merged with each other.
  begin = value;
  begin.mEventType = kAudioUnitEvent_BeginParameterChangeGesture;
  ASSERT_EQ(AUEventListenerAddEventType(eventListener, nullptr, &value), noErr);
  ASSERT_EQ(AUEventListenerAddEventType(eventListener, nullptr, &begin), noErr);
  // The gesture is sent before the value, and the two deliveries are expected in that same order.
  ASSERT_EQ(AUEventListenerNotify(nullptr, nullptr, &begin), noErr);
  const AudioUnitParameter gain = Parameter(kGain);
  ASSERT_EQ(AUParameterSet(nullptr, nullptr, &gain, 0.3f, 0), noErr);
  Run(std::chrono::milliseconds(30));
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[0].event.mEventType, static_cast<AudioUnitEventType>(kAudioUnitEvent_BeginParameterChangeGesture));
  EXPECT_EQ(deliveries[1].event.mEventType, static_cast<AudioUnitEventType>(kAudioUnitEvent_ParameterValueChange));
  EXPECT_FLOAT_EQ(deliveries[1].value, 0.3f);
}

// Nothing is delivered after dispose or removal, however the changes were queued.
enum class Ending { DisposeBeforeDelivery, DisposeInsideTheFirstCallback, RemoveBeforeDelivery, CloseUnitThenDispose };

struct EndingCase {
  const char* name;
  Ending ending;
};

class NothingAfterTheEnd : public ListenerTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(NothingAfterTheEnd, QueuedDeliveriesAreDropped) {
  // At 50 ms, each 120 ms run below spans more than two intervals, long enough for a late timer to
  // show itself.
  MakeEventListener(0.05f);
  const AudioUnitEvent notified = PropertyEvent(kNotified);
  AudioUnitEvent gainEvent = {};
  gainEvent.mEventType = kAudioUnitEvent_ParameterValueChange;
  gainEvent.mArgument.mParameter = Parameter(kGain);
  ASSERT_EQ(AUEventListenerAddEventType(eventListener, nullptr, &notified), noErr);
  ASSERT_EQ(AUEventListenerAddEventType(eventListener, nullptr, &gainEvent), noErr);
  Notify(2);  // from the unit's own thread
  // The second change comes from the context's thread. The context has not run since either
  // change, so both are still undelivered when the ending takes place.
  const AudioUnitParameter gain = Parameter(kGain);
  ASSERT_EQ(AUParameterSet(nullptr, nullptr, &gain, 0.5f, 0), noErr);

  std::size_t expected = 0;
  switch (GetParam().ending) {
    case Ending::DisposeBeforeDelivery:
      ASSERT_EQ(AUListenerDispose(eventListener), noErr);
      eventListener = nullptr;
      break;
    case Ending::DisposeInsideTheFirstCallback:
      // Two changes are waiting, but the first callback disposes the listener, so exactly one is
      // recorded and the other must vanish.
      disposeInCallback = eventListener;
      expected = 1;
      break;
    case Ending::RemoveBeforeDelivery:
      // The listener stays alive here; only its registrations go. Removing one a second time has
      // to report an error rather than succeed quietly.
      ASSERT_EQ(AUEventListenerRemoveEventType(eventListener, nullptr, &notified), noErr);
      ASSERT_EQ(AUEventListenerRemoveEventType(eventListener, nullptr, &gainEvent), noErr);
      EXPECT_EQ(AUEventListenerRemoveEventType(eventListener, nullptr, &gainEvent), kAudioUnitErr_InvalidParameter);
      break;
    case Ending::CloseUnitThenDispose:
      // The unit goes while registrations still name it, and disposing the listener afterwards
      // must still return noErr. The null unit also skips the later changes below.
      ASSERT_EQ(CloseComponent(unit), noErr);
      unit = nullptr;
      ASSERT_EQ(AUListenerDispose(eventListener), noErr);
      eventListener = nullptr;
      break;
  }
  Run(std::chrono::milliseconds(120));
  if (unit) {  // later changes reach nobody either
    Notify(1);
    ASSERT_EQ(AUParameterSet(nullptr, nullptr, &gain, 0.25f, 0), noErr);
    Run(std::chrono::milliseconds(120));
  }
  // One count covers both runs, so a delivery caused by the later changes fails the test just as a
  // stale one would.
  EXPECT_EQ(deliveries.size(), expected);
}

INSTANTIATE_TEST_SUITE_P(Listeners, NothingAfterTheEnd,
                         ::testing::Values(EndingCase{"DisposeBeforeDelivery", Ending::DisposeBeforeDelivery},
                                           EndingCase{"DisposeInsideTheFirstCallback",
                                                      Ending::DisposeInsideTheFirstCallback},
                                           EndingCase{"RemoveBeforeDelivery", Ending::RemoveBeforeDelivery},
                                           EndingCase{"CloseUnitThenDispose", Ending::CloseUnitThenDispose}),
                         [](const ::testing::TestParamInfo<EndingCase>& info) { return std::string(info.param.name); });

TEST_F(ListenerTest, HostileCallsAreRefused) {
  AUParameterListenerRef listener = nullptr;
  EXPECT_EQ(AUListenerCreate(nullptr, this, nullptr, nullptr, 0.1f, &listener), paramErr);
  EXPECT_EQ(AUListenerCreate(OnParameter, this, nullptr, nullptr, -1.0f, &listener), paramErr);
  // Refused creation must leave the output reference as it was.
  EXPECT_EQ(listener, nullptr);
  MakeParameterListener(0.1f);
  AudioUnitParameter bogus = Parameter(kGain);
  // The address of a local: readable memory that is not a unit. The calls have to recognise that
  // and answer with badComponentInstance.
  bogus.mAudioUnit = reinterpret_cast<AudioUnit>(&bogus);
  EXPECT_EQ(AUListenerAddParameter(parameterListener, nullptr, &bogus), badComponentInstance);
  EXPECT_EQ(AUListenerAddParameter(parameterListener, nullptr, nullptr), paramErr);
  EXPECT_EQ(AUParameterSet(nullptr, nullptr, &bogus, 1.0f, 0), badComponentInstance);
  EXPECT_EQ(AUListenerDispose(nullptr), paramErr);
}

}  // namespace
