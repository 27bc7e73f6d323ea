// The process FFTWPlansTest.cpp runs, a fresh one for every step, as a host's
// process starts: it reads the wisdom file named in its environment when it
// first plans, and measures (or not) as its environment says.
//
//   fftw_plans_probe sizes N...  makes an FFT of each size and prints
//                                "N measured" or "N estimated"; then waits for
//                                the background planner and prints
//                                "measured here: K" and each size's state again.
//                                Every transform is checked by a round trip.
//   fftw_plans_probe swap N      runs the transforms of an object made on the
//                                estimated plans on a thread of their own while
//                                the measured ones come in, checking each
//                                against the first results.
//   fftw_plans_probe exit N...   makes the sizes, then ends (returning from
//                                main) while the planner is measuring them.
//   fftw_plans_probe ask N M     makes N, then, once the planner is measuring
//                                it, makes M and prints "waited S s for M".
//   fftw_plans_probe idle N      makes N, does nothing else and prints
//                                "N measured" if the planner measures it, or
//                                "N waits" once the planner waits for its share
//                                of the CPU.
//   fftw_plans_probe busy N      makes N and runs its transforms until the
//                                planner has measured it, then prints
//                                "work W measuring M" (CPU seconds of the rest
//                                of the process and of the measuring).
//
// Exit status 0 when every check held; failures are printed as "FAIL: ...".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include "Convolver/ConvolverFFT.h"
#include "Convolver/fft/FFTWPlans.h"
#include "support/LogSink.h"

namespace {

using Convolver::Complex;
using Convolver::FFT;

int failures = 0;

void fail(const std::string& what) {
  std::printf("FAIL: %s\n", what.c_str());
  ++failures;
}

// Arrays on a 64-byte boundary, as the engine's blocks are: the transforms
// run on them directly, not through an object's scratch.
template <typename T>
struct Aligned {
  explicit Aligned(std::size_t n)
      : data(static_cast<T*>(std::aligned_alloc(64, (n * sizeof(T) + 63) / 64 * 64))), size(n) {
    std::memset(static_cast<void*>(data), 0, n * sizeof(T));
  }
  ~Aligned() { std::free(data); }
  Aligned(const Aligned&) = delete;
  Aligned& operator=(const Aligned&) = delete;
  T* data;
  std::size_t size;
};

void fillNoise(float* x, std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  for (std::size_t i = 0; i < n; ++i) x[i] = uniform(random);
}

const char* state(unsigned n) { return FFT::hasMeasuredPlans(n) ? "measured" : "estimated"; }

// Forward then inverse (unscaled, so n times the input).
void roundTrip(unsigned n) {
  FFT fft(n);
  Aligned<float> x(n), y(n);
  Aligned<Complex> bins(fft.freqSize);
  fillNoise(x.data, n, n);
  fft.forward(x.data, bins.data);
  fft.inverse(bins.data, y.data);
  double worst = 0.0;
  for (unsigned i = 0; i < n; ++i) worst = std::max(worst, std::fabs(double(y.data[i]) / n - double(x.data[i])));
  if (!(worst < 1e-5)) fail("round trip of " + std::to_string(n) + " points is off by " + std::to_string(worst));
}

int sizes(const std::vector<unsigned>& ns) {
  std::vector<std::unique_ptr<FFT>> made;
  for (unsigned n : ns) {
    made.push_back(std::make_unique<FFT>(n));
    std::printf("%u %s\n", n, state(n));
  }
  for (unsigned n : ns) roundTrip(n);
  FFT::waitForMeasuredPlans();
  std::printf("measured here: %u\n", FFT::sizesMeasuredHere());
  for (unsigned n : ns) {
    std::printf("%u %s\n", n, state(n));
    roundTrip(n);
  }
  return 0;
}

// Largest difference between a and b, against the largest magnitude of b.
double relativeDifference(const float* a, const float* b, std::size_t n) {
  double difference = 0.0, magnitude = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    difference = std::max(difference, std::fabs(double(a[i]) - double(b[i])));
    magnitude = std::max(magnitude, std::fabs(double(b[i])));
  }
  return difference / magnitude;
}
double relativeDifference(const Complex* a, const Complex* b, std::size_t n) {
  return relativeDifference(reinterpret_cast<const float*>(a), reinterpret_cast<const float*>(b), 2 * n);
}

template <typename T>
bool same(const T* a, const T* b, std::size_t n) {
  return std::memcmp(a, b, n * sizeof(T)) == 0;
}

int swap(unsigned n) {
  FFT early(n);
  if (FFT::hasMeasuredPlans(n)) {
    std::printf("SKIP: wisdom already has %u points\n", n);
    return 0;
  }
  const unsigned bins = early.freqSize;
  Aligned<float> x(n), estimatedTime(n);
  Aligned<Complex> estimatedBins(bins), scratch(bins);
  fillNoise(x.data, n, 7);
  early.forward(x.data, estimatedBins.data);
  std::memcpy(scratch.data, estimatedBins.data, bins * sizeof(Complex));
  early.inverse(scratch.data, estimatedTime.data);

  // What the render thread does: transforms on a made object, any moment,
  // with nothing allocated in the loop.
  constexpr double kTolerance = 1e-5;  // float rounding of one transform
  std::atomic<bool> stop{false};
  std::atomic<unsigned> runs{0}, runsOnMeasured{0};
  std::atomic<double> worst{0.0};
  std::thread render([&] {
    Aligned<float> time(n);
    Aligned<Complex> spectrum(bins);
    while (!stop.load(std::memory_order_acquire)) {
      const bool measuredBefore = FFT::hasMeasuredPlans(n);
      early.forward(x.data, spectrum.data);
      const double forwardOff = relativeDifference(spectrum.data, estimatedBins.data, bins);
      early.inverse(spectrum.data, time.data);
      const double inverseOff = relativeDifference(time.data, estimatedTime.data, n);
      const double off = std::max(forwardOff, inverseOff);
      if (off > worst.load()) worst.store(off);
      runs.fetch_add(1);
      if (measuredBefore) runsOnMeasured.fetch_add(1);
    }
  });
  FFT::waitForMeasuredPlans();
  if (!FFT::hasMeasuredPlans(n)) fail("the size has no measured plans after the planner is done");
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (runsOnMeasured.load() < 20 && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop.store(true, std::memory_order_release);
  render.join();
  if (runsOnMeasured.load() < 20) fail("the render thread ran too few transforms on the measured plans");
  if (!(worst.load() < kTolerance))
    fail("the early object's transforms differ from the estimated ones by " + std::to_string(worst.load()));

  // An object made now runs the measured plans; the early one runs the very
  // same ones, to the last bit.
  FFT late(n);
  Aligned<float> lateTime(n), earlyTime(n);
  Aligned<Complex> lateBins(bins), earlyBins(bins);
  late.forward(x.data, lateBins.data);
  early.forward(x.data, earlyBins.data);
  if (!same(lateBins.data, earlyBins.data, bins)) fail("the early object's forward transform is not the late one's");
  if (!(relativeDifference(lateBins.data, estimatedBins.data, bins) < kTolerance))
    fail("the measured forward transform differs from the estimated one");
  late.inverse(lateBins.data, lateTime.data);
  early.inverse(earlyBins.data, earlyTime.data);
  if (!same(lateTime.data, earlyTime.data, n)) fail("the early object's inverse transform is not the late one's");
  if (!(relativeDifference(lateTime.data, estimatedTime.data, n) < kTolerance))
    fail("the measured inverse transform differs from the estimated one");
  std::printf("transforms: %u, on measured plans: %u, largest difference %.3g\n", runs.load(), runsOnMeasured.load(),
              worst.load());
  return 0;
}

int exitWhileMeasuring(const std::vector<unsigned>& ns) {
  for (unsigned n : ns) FFT fft(n);
  // Past the planner's quiet moment, into the measuring of the first size
  // (which takes the better part of a second for the large ones).
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  std::printf("ending with %u of %zu size(s) measured\n", FFT::sizesMeasuredHere(), ns.size());
  return 0;
}

int askWhileMeasuring(unsigned busy, unsigned asked) {
  FFT first(busy);
  if (FFT::hasMeasuredPlans(busy)) {
    std::printf("SKIP: wisdom already has %u points\n", busy);
    return 0;
  }
  // Past the planner's quiet moment, into the measuring of the busy size.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const auto start = std::chrono::steady_clock::now();
  FFT second(asked);
  const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
  std::printf("waited %.3f s for %u\n", waited.count(), asked);
  roundTrip(asked);
  return 0;
}

// Polls for one of two events, for at most a minute.
bool waitFor(const std::function<bool()>& event) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!event()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

int idle(unsigned n) {
  FFT fft(n);
  if (!waitFor([n] { return FFT::hasMeasuredPlans(n) || Convolver::fftw::plannerWaitsForItsShare(); }))
    fail("neither measured nor waiting after a minute");
  std::printf("%u %s\n", n, FFT::hasMeasuredPlans(n) ? "measured" : "waits");
  return 0;
}

int busy(unsigned n) {
  FFT fft(n);
  Aligned<float> x(n);
  Aligned<Complex> bins(fft.freqSize);
  fillNoise(x.data, n, 3);
  if (!waitFor([&] {
        for (int i = 0; i < 1000; ++i) fft.forward(x.data, bins.data);
        return FFT::hasMeasuredPlans(n);
      }))
    fail("not measured after a minute of work");
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  const double measuring = Convolver::fftw::measuringCpuSeconds();
  std::printf("work %.3f measuring %.3f\n", double(t.tv_sec) + 1e-9 * double(t.tv_nsec) - measuring, measuring);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: fftw_plans_probe sizes|swap|exit|ask N...\n");
    return 2;
  }
  const std::string mode = argv[1];
  std::vector<unsigned> ns;
  for (int i = 2; i < argc; ++i) ns.push_back(unsigned(std::strtoul(argv[i], nullptr, 10)));
  int status = 2;
  if (mode == "sizes")
    status = sizes(ns);
  else if (mode == "swap")
    status = swap(ns[0]);
  else if (mode == "exit")
    status = exitWhileMeasuring(ns);
  else if (mode == "ask" && ns.size() == 2)
    status = askWhileMeasuring(ns[0], ns[1]);
  else if (mode == "idle")
    status = idle(ns[0]);
  else if (mode == "busy")
    status = busy(ns[0]);
  LogSink::flush();
  std::fflush(stdout);
  return failures ? 1 : status;
}
