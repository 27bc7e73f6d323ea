// How fast the engine renders: stereo input through a 3 s stereo IR at 48 kHz
// (split stereo, as the effect routes a two-channel file), for the slice sizes
// hosts commonly use, without and with the worker threads. Run by hand:
//   engine_benchmark [--benchmark_filter=...]
//
// BM_StereoThreeSecondIR renders flat out, one render call per iteration:
//   rtf_wall         seconds of audio per second of wall-clock time
//   rtf_render_cpu   seconds of audio per second of the render thread's CPU time
//   rtf_process_cpu  seconds of audio per second of the whole process's CPU
//                    time (render thread plus worker threads)
// Flat out, the worker gets no idle time between render calls, so a threaded
// engine waits for it there; BM_StereoThreeSecondIR_RealTimePace renders 3 s
// at a live host's pace (one call per slice period) and shows what the
// render thread costs in real use. Both report the wall-clock time of one
// render call (slice_median_us, slice_p99_us, slice_max_us), the time one
// slice lasts at 48 kHz (slice_budget_us) and how many calls took longer
// (over_budget). Timing starts after one IR length plus two large partitions,
// so every partition of the response is in play.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "EngineRig.h"
#include "support/LogSink.h"

namespace {

using bench::kSampleRate;

double cpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// The engine with a 3 s response, kept from being optimised away.
class Rig {
 public:
  Rig(unsigned slice, bool threaded) : rig_(std::size_t(3 * kSampleRate), slice, threaded) {}
  void renderOne() {
    rig_.renderOne();
    benchmark::DoNotOptimize(rig_.output(0)[0]);
  }

 private:
  bench::EngineRig rig_;
};

void reportSliceTimes(benchmark::State& state, std::vector<double>& sliceSeconds, unsigned slice) {
  const double budget = slice / kSampleRate;
  state.counters["slice_budget_us"] = 1e6 * budget;
  if (sliceSeconds.empty()) return;
  std::sort(sliceSeconds.begin(), sliceSeconds.end());
  state.counters["slice_median_us"] = 1e6 * sliceSeconds[sliceSeconds.size() / 2];
  state.counters["slice_p99_us"] = 1e6 * sliceSeconds[sliceSeconds.size() * 99 / 100];
  state.counters["slice_max_us"] = 1e6 * sliceSeconds.back();
  state.counters["over_budget"] =
      double(sliceSeconds.end() - std::upper_bound(sliceSeconds.begin(), sliceSeconds.end(), budget));
}

// Flat out: render calls back to back, as an offline render would.
void BM_StereoThreeSecondIR(benchmark::State& state) {
  const unsigned slice = static_cast<unsigned>(state.range(0));
  Rig rig(slice, state.range(1) != 0);

  std::vector<double> sliceSeconds;
  sliceSeconds.reserve(1 << 20);
  std::size_t slices = 0;
  const double threadStart = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  const double processStart = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  const auto wallStart = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    rig.renderOne();
    const auto t1 = std::chrono::steady_clock::now();
    if (sliceSeconds.size() < sliceSeconds.capacity())
      sliceSeconds.push_back(std::chrono::duration<double>(t1 - t0).count());
    ++slices;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  const double threadCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - threadStart;
  const double processCpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processStart;

  const double audio = double(slices) * slice / kSampleRate;
  state.counters["rtf_wall"] = wall > 0 ? audio / wall : 0.0;
  state.counters["rtf_render_cpu"] = threadCpu > 0 ? audio / threadCpu : 0.0;
  state.counters["rtf_process_cpu"] = processCpu > 0 ? audio / processCpu : 0.0;
  reportSliceTimes(state, sliceSeconds, slice);
}

// At the pace of a live host: one render call per slice period, for 3 s of
// audio, so the worker threads get the time between calls that they would
// get in real use. Reports the render thread's own time per call (the
// benchmark's time is the sum of the render calls) and the process's CPU.
void BM_StereoThreeSecondIR_RealTimePace(benchmark::State& state) {
  const unsigned slice = static_cast<unsigned>(state.range(0));
  Rig rig(slice, state.range(1) != 0);
  const std::size_t count = std::size_t(3 * kSampleRate) / slice;
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(slice / kSampleRate));

  std::vector<double> sliceSeconds;
  sliceSeconds.reserve(count);
  for (auto _ : state) {
    sliceSeconds.clear();
    double rendering = 0.0;
    const double threadStart = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const double processStart = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    auto deadline = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < count; ++i) {
      deadline += period;
      const auto t0 = std::chrono::steady_clock::now();
      rig.renderOne();
      const auto t1 = std::chrono::steady_clock::now();
      const double seconds = std::chrono::duration<double>(t1 - t0).count();
      sliceSeconds.push_back(seconds);
      rendering += seconds;
      std::this_thread::sleep_until(deadline);
    }
    const double threadCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - threadStart;
    const double processCpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processStart;
    state.SetIterationTime(rendering);
    const double audio = double(count) * slice / kSampleRate;
    state.counters["rtf_render_cpu"] = threadCpu > 0 ? audio / threadCpu : 0.0;
    state.counters["rtf_process_cpu"] = processCpu > 0 ? audio / processCpu : 0.0;
  }
  reportSliceTimes(state, sliceSeconds, slice);
}

void discardLine(LogSink::Stream, const char*, std::size_t, void*) {}

}  // namespace

BENCHMARK(BM_StereoThreeSecondIR)
    ->ArgNames({"slice", "threaded"})
    ->ArgsProduct({{64, 256, 512, 1024}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

BENCHMARK(BM_StereoThreeSecondIR_RealTimePace)
    ->ArgNames({"slice", "threaded"})
    ->ArgsProduct({{64, 256, 512, 1024}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(1);

int main(int argc, char** argv) {
  LogSink::setSink(discardLine, nullptr);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  LogSink::flush();
  LogSink::resetSink();
  return 0;
}
