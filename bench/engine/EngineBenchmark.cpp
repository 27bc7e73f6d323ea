// How fast the engine renders: stereo input through a 3 s stereo IR at 48 kHz
// (split stereo, as the effect routes a two-channel file), for the slice sizes
// hosts commonly use, without and with the worker threads.
//
// Each iteration is one render call (one convolve of one slice). Counters:
//   rtf_wall         seconds of audio per second of wall-clock time
//   rtf_render_cpu   seconds of audio per second of the render thread's CPU time
//   rtf_process_cpu  seconds of audio per second of the whole process's CPU
//                    time (render thread plus worker threads)
//   slice_median_us, slice_max_us   wall-clock time of one render call
//   slice_budget_us  the time one slice lasts at 48 kHz (the real-time limit)
// Before timing, the engine renders one IR length plus two large partitions,
// so every partition of the response is in play.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Convolver/Convolver.h"
#include "support/LogSink.h"
#include "tests/oracle/Reference.h"

namespace {

constexpr double kSampleRate = 48000.0;

double cpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

boost::shared_ptr<Convolver::BlockPattern> patternFor(unsigned n) {
  if (n <= 512) return boost::shared_ptr<Convolver::BlockPattern>(new Convolver::TwoSizeBlockPattern(n, 8 * n, 8));
  if (n <= 1024) return boost::shared_ptr<Convolver::BlockPattern>(new Convolver::TwoSizeBlockPattern(n, 4 * n, 4));
  if (n <= 2047) return boost::shared_ptr<Convolver::BlockPattern>(new Convolver::TwoSizeBlockPattern(n, 2 * n, 2));
  return boost::shared_ptr<Convolver::BlockPattern>(new Convolver::FixedSizeBlockPattern(n));
}

void BM_StereoThreeSecondIR(benchmark::State& state) {
  const unsigned slice = static_cast<unsigned>(state.range(0));
  const bool threaded = state.range(1) != 0;
  const unsigned irLength = static_cast<unsigned>(3 * kSampleRate);

  Convolver::Convolver convolver(patternFor(slice), threaded);
  std::vector<boost::shared_ptr<Convolver::Filter>> filters;
  for (unsigned c = 0; c < 2; ++c) {
    const std::vector<float> ir = Reference::decayingNoiseIR(50 + c, irLength, 60.0);
    filters.push_back(boost::shared_ptr<Convolver::Filter>(
        new Convolver::Filter(convolver.kernel, convolver.blockPattern, ir.data(), irLength, "bench")));
  }
  bool mayChange = false;
  unsigned numOutputs = 2;
  convolver.setupStereoIn(filters, mayChange, numOutputs, 1.0f);

  // One second of stereo noise, played in a loop; a whole number of slices.
  const std::size_t loop = std::size_t(kSampleRate) / slice * slice;
  const std::vector<std::vector<float>> input = {Reference::noise(60, loop, 0.5f), Reference::noise(61, loop, 0.5f)};
  std::vector<std::vector<float>> output(2, std::vector<float>(slice));
  std::vector<const float*> in(2);
  std::vector<float*> out = {output[0].data(), output[1].data()};
  std::size_t position = 0;
  auto renderOne = [&] {
    in[0] = input[0].data() + position;
    in[1] = input[1].data() + position;
    convolver.convolve(in, out, slice, 0.0f, 1.0f);
    position += slice;
    if (position >= loop) position = 0;
  };

  const unsigned large = convolver.blockPattern->maximumBlockSize();
  for (std::size_t done = 0; done < irLength + 2 * large; done += slice) renderOne();

  std::vector<double> sliceSeconds;
  sliceSeconds.reserve(1 << 20);
  std::size_t slices = 0;
  const double threadStart = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  const double processStart = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  const auto wallStart = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    renderOne();
    const auto t1 = std::chrono::steady_clock::now();
    if (sliceSeconds.size() < sliceSeconds.capacity()) sliceSeconds.push_back(std::chrono::duration<double>(t1 - t0).count());
    benchmark::DoNotOptimize(output[0][0]);
    ++slices;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  const double threadCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - threadStart;
  const double processCpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processStart;

  const double audio = double(slices) * slice / kSampleRate;
  state.counters["rtf_wall"] = wall > 0 ? audio / wall : 0.0;
  state.counters["rtf_render_cpu"] = threadCpu > 0 ? audio / threadCpu : 0.0;
  state.counters["rtf_process_cpu"] = processCpu > 0 ? audio / processCpu : 0.0;
  if (!sliceSeconds.empty()) {
    std::sort(sliceSeconds.begin(), sliceSeconds.end());
    state.counters["slice_median_us"] = 1e6 * sliceSeconds[sliceSeconds.size() / 2];
    state.counters["slice_max_us"] = 1e6 * sliceSeconds.back();
  }
  state.counters["slice_budget_us"] = 1e6 * slice / kSampleRate;
}

void discardLine(LogSink::Stream, const char*, std::size_t, void*) {}

}  // namespace

BENCHMARK(BM_StereoThreeSecondIR)
    ->ArgNames({"slice", "threaded"})
    ->ArgsProduct({{64, 256, 512, 1024}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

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
