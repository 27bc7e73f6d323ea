#include "Convolver/fft/FFTWPlans.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "Convolver/fft/FFTWWisdom.h"
#include "support/LogSink.h"

namespace Convolver {
namespace fftw {

namespace {

using Clock = std::chrono::steady_clock;

// The planner thread starts on a size once no new size has been asked for
// this long: a block pattern asks for its sizes one after another, each of
// which would otherwise wait behind the measuring of the one before.
constexpr std::chrono::milliseconds kQuietBeforeMeasuring{250};

// The longest the planner thread measures one transform, in seconds of wall
// time. A thread that asks for a new size waits for the measuring in
// progress (FFTW plans one thing at a time): a host's Initialize, or the
// loader. Sizes up to some 2^17 points finish well within it; a larger one
// (a million points takes over ten seconds) keeps the best plan FFTW found
// by then.
constexpr double kLongestMeasuring = 2.0;

// Measuring costs at most this share of the CPU time the rest of the process
// has used (rendering, loading): a process that renders a few seconds, or a
// host opened briefly, runs on estimated plans (within some 5 % of measured
// ones up to 16384 points, 1.5x at the largest) and measures next to
// nothing; one that runs for minutes measures its sizes one after another.
constexpr double kMeasuringShare = 0.1;

// What measuring one transform is expected to cost before any was measured
// in this process, in CPU seconds per point (128 points take some 25 ms).
constexpr double kFirstCostPerPoint = 2e-4;

double cpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// Arrays of FFTW's alignment for planning, freed when they go.
struct PlanningArrays {
  explicit PlanningArrays(unsigned n) : time(fftwf_alloc_real(n)), freq(fftwf_alloc_complex(n / 2 + 1)) {}
  ~PlanningArrays() {
    fftwf_free(freq);
    fftwf_free(time);
  }
  PlanningArrays(const PlanningArrays&) = delete;
  PlanningArrays& operator=(const PlanningArrays&) = delete;
  bool made() const { return time && freq; }
  float* time;
  fftwf_complex* freq;
};

// Lock order: plannerMutex, then tableMutex or queueMutex; the last two are
// never held together.
class Registry {
 public:
  // Never destroyed: FFT objects of static lifetime may outlive any other
  // owner, and the planner thread may still be measuring while the process
  // exits.
  static Registry& instance() {
    static Registry* registry = new Registry;
    return *registry;
  }

  SizePlans& plansFor(unsigned n) {
    if (Entry* known = find(n)) return *known;
    Asking asking(*this);
    std::lock_guard<std::mutex> planning(plannerMutex);
    // Another thread may have planned the size while this one waited.
    if (Entry* known = find(n)) return *known;
    PlanningArrays arrays(n);
    if (!arrays.made()) throw std::bad_alloc();
    const int size = static_cast<int>(n);
    fftwf_plan forward = fftwf_plan_dft_r2c_1d(size, arrays.time, arrays.freq, FFTW_MEASURE | FFTW_WISDOM_ONLY);
    fftwf_plan inverse = fftwf_plan_dft_c2r_1d(size, arrays.freq, arrays.time, FFTW_MEASURE | FFTW_WISDOM_ONLY);
    const bool measured = forward && inverse;
    if (!forward) forward = fftwf_plan_dft_r2c_1d(size, arrays.time, arrays.freq, FFTW_ESTIMATE);
    if (!inverse) inverse = fftwf_plan_dft_c2r_1d(size, arrays.freq, arrays.time, FFTW_ESTIMATE);
    if (!forward || !inverse) {
      fftwf_destroy_plan(forward);  // null is fine
      fftwf_destroy_plan(inverse);
      throw std::bad_alloc();
    }
    Entry* entry;
    {
      std::lock_guard<std::mutex> lock(tableMutex);
      entry = &table[n];
      entry->forward.store(forward, std::memory_order_release);
      entry->inverse.store(inverse, std::memory_order_release);
      entry->measured.store(measured, std::memory_order_release);
    }
    if (!measured && measuring) queueForMeasuring(n);
    return *entry;
  }

  bool hasMeasuredPlans(unsigned n) {
    const Entry* entry = find(n);
    return entry && entry->measured.load(std::memory_order_acquire);
  }

  unsigned sizesMeasuredHere() const { return measuredHere.load(std::memory_order_acquire); }

  // Measures what is queued without waiting for the CPU share from now on.
  void waitUntilIdle() {
    std::unique_lock<std::mutex> lock(queueMutex);
    atOnce = true;
    queueChanged.notify_all();
    queueChanged.wait(lock, [this] { return !plannerRunning; });
  }

  bool waitsForItsShare() const { return waitingForShare.load(std::memory_order_acquire); }

  double measuringSeconds() {
    std::lock_guard<std::mutex> lock(queueMutex);
    return measuringCpu;
  }

 private:
  struct Entry : SizePlans {
    // The estimated plans a measured pair replaced: an FFT object may have
    // been running them at the swap, so they are never destroyed, and kept
    // here so that they stay reachable.
    fftwf_plan replacedForward = nullptr;
    fftwf_plan replacedInverse = nullptr;
  };

  // Counts a thread on its way to the planner lock for a new size, which the
  // planner thread lets go first.
  class Asking {
   public:
    explicit Asking(Registry& registry) : registry_(registry) {
      std::lock_guard<std::mutex> lock(registry_.queueMutex);
      ++registry_.asking;
      registry_.lastRequest = Clock::now();
    }
    ~Asking() {
      {
        std::lock_guard<std::mutex> lock(registry_.queueMutex);
        --registry_.asking;
        registry_.lastRequest = Clock::now();
      }
      registry_.queueChanged.notify_all();
    }
    Asking(const Asking&) = delete;
    Asking& operator=(const Asking&) = delete;

   private:
    Registry& registry_;
  };

  Registry()
      : wisdomPath(wisdomFilePath()),
        measuring(measuringMode() != Measuring::Off),
        atOnce(measuringMode() == Measuring::AtOnce) {
    // The process may end while the planner thread writes the wisdom file:
    // the end waits for that write (milliseconds, never for a measuring), so
    // that no temporary file is left behind, and no write starts after it.
    std::atexit([] { instance().stopWriting(); });
    // Other code of the process (another plug-in in the same host) may plan
    // on its own threads; this makes FFTW serialise all planning.
    fftwf_make_planner_thread_safe();
    std::lock_guard<std::mutex> planning(plannerMutex);
    fftwf_import_system_wisdom();
    importWisdomFile(machineWisdomFilePath());
    importWisdomFile(wisdomPath);
  }

  Entry* find(unsigned n) {
    std::lock_guard<std::mutex> lock(tableMutex);
    auto found = table.find(n);
    return found == table.end() ? nullptr : &found->second;
  }

  void queueForMeasuring(unsigned n) {
    {
      std::lock_guard<std::mutex> lock(queueMutex);
      // Smallest first (behind the one being measured): the small sizes take
      // a fraction of the time of the large ones, so a short process keeps
      // as many sizes as it can.
      auto at = queue.begin();
      if (plannerRunning && at != queue.end()) ++at;
      while (at != queue.end() && *at < n) ++at;
      queue.insert(at, n);
      lastRequest = Clock::now();
      if (!plannerRunning) {
        try {
          // Detached: the process may end while a size is being measured,
          // which then simply stops (the wisdom file is only ever renamed
          // into place whole).
          std::thread([this] { plannerLoop(); }).detach();
          plannerRunning = true;
        } catch (const std::system_error& e) {
          queue.clear();
          LogSink::Line(LogSink::Stream::Err)
              << "FFT: no planner thread (" << e.what() << "); sizes keep their estimated plans";
        }
      }
    }
    queueChanged.notify_all();
  }

  // The planner thread: measures the queued sizes one after another, then
  // ends; the next size queued starts it again.
  void plannerLoop() {
    // The lowest priority there is: measuring takes only time that no other
    // thread of the machine wants, audio threads above all.
    if (idlePriorityMeasuring()) {
      sched_param idle{};
      pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
    }
    std::unique_lock<std::mutex> lock(queueMutex);
    while (!queue.empty()) {
      const unsigned n = queue.front();
      lock.unlock();
      measure(n);
      lock.lock();
      queue.pop_front();
    }
    plannerRunning = false;
    lock.unlock();
    queueChanged.notify_all();
  }

  // Until no thread is asking for a new size and none has for a moment.
  void waitForQuiet() {
    std::unique_lock<std::mutex> lock(queueMutex);
    for (;;) {
      if (asking > 0) {
        queueChanged.wait(lock);
        continue;
      }
      const Clock::time_point quietFrom = lastRequest + kQuietBeforeMeasuring;
      if (Clock::now() >= quietFrom) return;
      queueChanged.wait_until(lock, quietFrom);
    }
  }

  // CPU seconds the measuring of one transform of n points is expected to
  // take: in proportion to the size from the last one measured (the cost
  // grows slower than the size, so this errs high), never below it, and
  // within FFTW's time limit. Under queueMutex.
  double expectedCost(unsigned n) const {
    const double cost = lastCostPoints == 0 ? kFirstCostPerPoint * n
                        : n > lastCostPoints ? lastCost * n / lastCostPoints
                                             : lastCost;
    return std::min(cost, kLongestMeasuring);
  }

  // Until measuring n keeps all measuring within its share of the rest of
  // the process's CPU time (or measuring is wanted at once). Rechecks now and
  // then: the rest of the process earns the share by working.
  void waitForShare(unsigned n) {
    std::unique_lock<std::mutex> lock(queueMutex);
    for (;;) {
      if (atOnce) break;
      const double others = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - measuringCpu;
      const double owed = (measuringCpu + expectedCost(n)) / kMeasuringShare - others;
      if (owed <= 0.0) break;
      waitingForShare.store(true, std::memory_order_release);
      queueChanged.wait_for(lock, std::chrono::duration<double>(std::clamp(owed, 0.05, 1.0)));
    }
    waitingForShare.store(false, std::memory_order_release);
  }

  void countCost(unsigned n, double seconds) {
    std::lock_guard<std::mutex> lock(queueMutex);
    measuringCpu += seconds;
    lastCost = seconds;
    lastCostPoints = n;
  }

  fftwf_plan measured(unsigned n, bool forward, const PlanningArrays& arrays) {
    waitForShare(n);
    waitForQuiet();
    std::lock_guard<std::mutex> planning(plannerMutex);
    const int size = static_cast<int>(n);
    // The limit is FFTW's, for the whole process: it is set for this call
    // only, and put back to FFTW's default (none) after it.
    fftwf_set_timelimit(kLongestMeasuring);
    fftwf_plan plan = forward ? fftwf_plan_dft_r2c_1d(size, arrays.time, arrays.freq, FFTW_MEASURE)
                              : fftwf_plan_dft_c2r_1d(size, arrays.freq, arrays.time, FFTW_MEASURE);
    fftwf_set_timelimit(FFTW_NO_TIMELIMIT);
    return plan;
  }

  // Each direction is kept in the wisdom file as soon as it is measured, so
  // that a process ending in the middle loses at most the plan in progress.
  void measure(unsigned n) {
    Entry* entry = find(n);
    PlanningArrays arrays(n);
    if (!arrays.made()) return;  // no memory for it now: the size keeps its estimated plans
    // Only this thread writes a size's plans once it is in the table. The
    // CPU time of each step (measuring and keeping it) counts as measuring.
    double start = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    fftwf_plan forward = measured(n, true, arrays);
    if (forward) {
      entry->replacedForward = entry->forward.exchange(forward, std::memory_order_acq_rel);
      saveWisdom();
    }
    countCost(n, cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start);
    start = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    fftwf_plan inverse = measured(n, false, arrays);
    if (inverse) {
      entry->replacedInverse = entry->inverse.exchange(inverse, std::memory_order_acq_rel);
      if (forward) {
        entry->measured.store(true, std::memory_order_release);
        measuredHere.fetch_add(1, std::memory_order_acq_rel);
      }
      saveWisdom();
    }
    countCost(n, cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start);
  }

  void saveWisdom() {
    if (wisdomPath.empty()) return;
    std::string text;
    {
      std::lock_guard<std::mutex> planning(plannerMutex);
      // What other processes wrote meanwhile joins ours, so that the file
      // keeps their sizes too.
      importWisdomFile(wisdomPath);
      if (char* exported = fftwf_export_wisdom_to_string()) {
        text = exported;
        std::free(exported);
      }
    }
    std::lock_guard<std::mutex> writing(fileMutex);
    if (!text.empty() && !exiting) writeWisdomFile(wisdomPath, text);
  }

  void stopWriting() {
    std::lock_guard<std::mutex> writing(fileMutex);
    exiting = true;
  }

  const std::string wisdomPath;
  const bool measuring;

  std::mutex plannerMutex;  // every FFTW planner call of ours

  std::mutex fileMutex;  // held while the wisdom file is written
  bool exiting = false;

  std::mutex tableMutex;
  std::map<unsigned, Entry> table;  // entries never move or go

  std::mutex queueMutex;
  std::condition_variable queueChanged;
  std::deque<unsigned> queue;  // sizes to measure; the front one is being measured
  bool plannerRunning = false;
  unsigned asking = 0;
  Clock::time_point lastRequest;
  bool atOnce;                // measure without waiting for the CPU share
  double measuringCpu = 0.0;  // CPU seconds the planner thread spent measuring
  double lastCost = 0.0;      // of the last transform measured, of lastCostPoints
  unsigned lastCostPoints = 0;
  std::atomic<bool> waitingForShare{false};

  std::atomic<unsigned> measuredHere{0};
};

}  // namespace

SizePlans& plansFor(unsigned timeSize) { return Registry::instance().plansFor(timeSize); }
bool hasMeasuredPlans(unsigned timeSize) { return Registry::instance().hasMeasuredPlans(timeSize); }
unsigned sizesMeasuredHere() { return Registry::instance().sizesMeasuredHere(); }
bool plannerWaitsForItsShare() { return Registry::instance().waitsForItsShare(); }
double measuringCpuSeconds() { return Registry::instance().measuringSeconds(); }
void waitForMeasuredPlans() { Registry::instance().waitUntilIdle(); }

}  // namespace fftw
}  // namespace Convolver
