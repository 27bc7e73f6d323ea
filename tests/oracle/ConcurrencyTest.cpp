// The engine in a host's situation: several instances rendering at once on
// their own threads, and a new response prepared on a loader thread (filters
// partitioned on the engine's own kernel) while the render thread runs. Each
// output is still the reference; under ThreadSanitizer these also show that
// nothing is shared between instances or threads without synchronisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "tests/oracle/EngineHarness.h"
#include "tests/oracle/OracleCases.h"
#include "tests/oracle/Reference.h"

namespace Oracle {
namespace {

TEST(ConcurrentInstances, EachInstanceOnItsOwnThreadMatchesItsReference) {
  struct Instance {
    unsigned slice;
    bool threaded;
    Routing routing;
    CaseSignals signals;
    Channels outputs;
  };
  std::vector<Instance> instances = {{64, true, Routing::SplitStereo, {}, {}},
                                     {512, true, Routing::TrueStereo, {}, {}},
                                     {1156, false, Routing::Mono, {}, {}},
                                     {2048, false, Routing::MonoIROnStereo, {}, {}}};
  for (std::size_t i = 0; i < instances.size(); ++i)
    instances[i].signals = makeSignals(instances[i].slice, 12007, instances[i].routing, 900 + unsigned(i));

  std::vector<std::thread> threads;
  for (Instance& instance : instances) {
    threads.emplace_back([&instance] {
      EngineRun run(instance.routing, instance.slice, instance.threaded, instance.signals.irs);
      run.convolveAll(instance.signals.inputs, instance.slice);
      instance.outputs = run.outputs();
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (const Instance& instance : instances) {
    const ReferenceChannels reference = referenceOutputs(instance.routing, instance.signals.inputs, instance.signals.irs);
    for (std::size_t o = 0; o < reference.size(); ++o) {
      const Reference::Comparison cmp =
          Reference::compare(instance.outputs[o].data(), reference[o], 0, instance.signals.length, kTolerance);
      EXPECT_TRUE(cmp.ok()) << "slices of " << instance.slice << ", " << routingName(instance.routing) << ", output "
                            << o << ": " << cmp.describe();
    }
  }
}

struct LoaderCase {
  unsigned slice;
  bool threaded;
};

class LoaderThreadTest : public ::testing::TestWithParam<LoaderCase> {};

// As the effect's loader does: build the new filters on the engine's kernel
// and pattern and queue the set-up from another thread, while the render
// thread keeps rendering. The set-up is installed at some slice no later than
// the first one rendered after the loader finished; from there on, after the
// longer response and a large partition, the output is the new response's.
TEST_P(LoaderThreadTest, ResponseQueuedFromALoaderThreadTakesOver) {
  const unsigned n = GetParam().slice;
  const unsigned large = largeSizeForSlice(n);
  const unsigned lenA = 9001, lenB = 20011;
  const Channels irsA = {Reference::decayingNoiseIR(951, lenA), Reference::decayingNoiseIR(952, lenA)};
  const Channels irsB = {Reference::decayingNoiseIR(953, lenB), Reference::decayingNoiseIR(954, lenB),
                         Reference::decayingNoiseIR(955, lenB), Reference::decayingNoiseIR(956, lenB)};
  const std::size_t settle = std::max(lenA, lenB) + large + n;
  // Enough input for the loader to finish (it partitions 4 x 20011 samples),
  // however slowly it is scheduled: rendering waits for it below if needed.
  const std::size_t startLoaderAt = (lenA + 3 * large) / n * n + n;
  const std::size_t maxLength = startLoaderAt + 40 * settle;
  const Channels inputs = {Reference::noise(961, maxLength), Reference::noise(962, maxLength)};

  EngineRun run(Routing::SplitStereo, n, GetParam().threaded, irsA);
  for (auto& out : run.outputs()) out.assign(maxLength, 0.0f);
  std::size_t position = 0;
  for (; position < startLoaderAt; position += n) run.convolveSlice(inputs, position, n);

  std::atomic<bool> queued{false};
  std::thread loader([&] {
    std::vector<boost::shared_ptr<Convolver::Filter>> filters;
    for (unsigned f = 0; f < 4; ++f)
      filters.push_back(boost::shared_ptr<Convolver::Filter>(new Convolver::Filter(
          run.convolver().kernel, run.convolver().blockPattern, irsB[f].data(), lenB, "loaded[" + std::to_string(f) + "]")));
    bool mayChange = false;
    unsigned numOutputs = 2;
    run.convolver().setupStereoIn(filters, mayChange, numOutputs, 1.0f);
    queued.store(true, std::memory_order_release);
  });
  // Render while the loader works; stop short of the end so the settling
  // span always fits.
  while (!queued.load(std::memory_order_acquire) && position + settle + 4 * large < maxLength - settle) {
    run.convolveSlice(inputs, position, n);
    position += n;
  }
  loader.join();
  RecordProperty("slicesRenderedDuringLoad", std::to_string((position - startLoaderAt) / n));
  const std::size_t installedBy = position + n;  // the next slice installs it at the latest
  const std::size_t end = std::min(maxLength, (installedBy + settle + 4 * large) / n * n);
  for (; position < end; position += n) run.convolveSlice(inputs, position, n);

  Channels rendered = inputs;
  for (auto& in : rendered) in.resize(end);
  const ReferenceChannels before = referenceOutputs(Routing::SplitStereo, rendered, irsA);
  const ReferenceChannels after = referenceOutputs(Routing::TrueStereo, rendered, irsB);
  for (unsigned o = 0; o < 2; ++o) {
    EXPECT_EQ(firstNonFinite(run.outputs()[o], 0, end), -1) << "output " << o;
    const Reference::Comparison first = Reference::compare(run.outputs()[o].data(), before[o], 0, startLoaderAt, kTolerance);
    EXPECT_TRUE(first.ok()) << "output " << o << " before the load: " << first.describe();
    const Reference::Comparison last =
        Reference::compare(run.outputs()[o].data(), after[o], installedBy + settle, end, kTolerance);
    EXPECT_TRUE(last.ok()) << "output " << o << " after the load (installed by sample " << installedBy
                           << "): " << last.describe();
  }
}

INSTANTIATE_TEST_SUITE_P(Slices, LoaderThreadTest,
                         ::testing::Values(LoaderCase{64, true}, LoaderCase{512, true}, LoaderCase{512, false},
                                           LoaderCase{1024, true}, LoaderCase{4096, false}),
                         [](const ::testing::TestParamInfo<LoaderCase>& info) {
                           return "Slice" + std::to_string(info.param.slice) +
                                  (info.param.threaded ? "_Threaded" : "_SingleThread");
                         });

}  // namespace
}  // namespace Oracle
