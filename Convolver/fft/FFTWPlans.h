// The FFTW3f plans of the process: one pair per transform size, shared by
// every FFT object of that size (FFTW runs one plan on several threads at
// once when each call brings its own arrays).
//
// A size is planned when it is first asked for, on the thread that asks (the
// IR loader, or the thread setting a block pattern up), and that has to stay
// quick: the size gets FFTW's measured plans only when FFTW has wisdom for it
// (the system's, the machine's wisdom file, or another FFTW user of the
// process), otherwise plans by estimate, which take milliseconds. A size
// planned by estimate is then measured (FFTW_MEASURE, up to a second or so
// for the largest sizes) on one background planner thread of the process, at
// the lowest priority (SCHED_IDLE) and smallest size first, which swaps the
// measured plans in for every FFT object of the size, old and new, and
// rewrites the user's wisdom file after each plan (forward, then inverse),
// so that later processes plan the size from wisdom at once and a process
// that ends while measuring loses at most the plan in progress. Each plan
// waits until the measuring stays within a tenth of the CPU time the rest of
// the process has used, so that a short process (a render of a few seconds,
// a host opened briefly) costs about what it would with wisdom, and the
// sizes get measured over the longer runs. A machine whose wisdom was filled
// at install (scripts/fftw-wisdom.sh, run by the package) measures nothing.
//
// Threads: the transforms load a size's plans from its atomics on every call,
// without a lock (the render thread's path). Plans swapped out are kept, never
// destroyed, since an FFT object may be running one at that moment; so is the
// registry, which a detached planner thread may still use while the process
// exits. Every FFTW planner call (planning, wisdom import and export) is made
// under one planner lock; the planner thread takes it for one plan at a time
// and only once no thread has asked for a new size for a moment, so a thread
// asking for one waits for at most one measured plan.
#pragma once

#include <fftw3.h>

#include <atomic>

namespace Convolver {
namespace fftw {

struct SizePlans {
  std::atomic<fftwf_plan> forward{nullptr};
  std::atomic<fftwf_plan> inverse{nullptr};
  std::atomic<bool> measured{false};  // both plans measured, here or by wisdom
};

// The plans of the size, planned on the first call for it. Any thread but the
// render thread; throws std::bad_alloc when FFTW cannot plan the size.
SizePlans& plansFor(unsigned timeSize);

// For tests and benchmarks; any thread.
bool hasMeasuredPlans(unsigned timeSize);
unsigned sizesMeasuredHere();
// Measures what is queued at once, without waiting for the CPU share, from
// now on, and blocks until the planner has nothing left to do.
void waitForMeasuredPlans();
// Whether the planner thread is waiting for the rest of the process to earn
// the CPU share of its next plan; the CPU seconds it spent measuring so far.
bool plannerWaitsForItsShare();
double measuringCpuSeconds();

}  // namespace fftw
}  // namespace Convolver
