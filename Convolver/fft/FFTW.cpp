// The FFTW3f back-end. A plan is made once per size for the whole process
// and shared by every FFT object of that size: FFTW runs one plan on several
// threads at once when each call brings its own arrays (the new-array
// execute functions). Planning is not real-time safe, so it happens when an
// FFT object of a new size is made, which the Kernel does when it is given a
// block pattern.
//
// Plans are out of place. Sizes that FFTW has wisdom for (the system's, or
// what the process planned with FFTW_MEASURE, for instance another
// convolver in the same host) get the measured plan; others are planned by
// FFTW's estimate, which takes a few milliseconds rather than the best part
// of a second.
#include <fftw3.h>

#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "Convolver/ConvolverFFT.h"

namespace Convolver {

static_assert(sizeof(fftwf_complex) == sizeof(Complex), "FFTW's complex type has the layout of Complex");

namespace {

struct Plans {
  fftwf_plan forward = nullptr;
  fftwf_plan inverse = nullptr;
};

// Every plan made so far, by size. Never destroyed: FFT objects of static
// lifetime may outlive any other owner.
class PlanRegistry {
 public:
  static PlanRegistry& instance() {
    static PlanRegistry* registry = new PlanRegistry;
    return *registry;
  }

  Plans plansFor(unsigned n) {
    {
      std::lock_guard<std::mutex> lock(tableMutex);
      auto found = table.find(n);
      if (found != table.end()) return found->second;
    }
    // Planned outside the table's lock, so that threads looking up sizes
    // already planned do not wait for a plan being made.
    std::lock_guard<std::mutex> planning(plannerMutex);
    {
      std::lock_guard<std::mutex> lock(tableMutex);
      auto found = table.find(n);
      if (found != table.end()) return found->second;
    }
    Plans plans;
    float* time = fftwf_alloc_real(n);
    fftwf_complex* freq = fftwf_alloc_complex(n / 2 + 1);
    if (!time || !freq) throw std::bad_alloc();
    const int size = static_cast<int>(n);
    plans.forward = fftwf_plan_dft_r2c_1d(size, time, freq, FFTW_MEASURE | FFTW_WISDOM_ONLY);
    if (!plans.forward) plans.forward = fftwf_plan_dft_r2c_1d(size, time, freq, FFTW_ESTIMATE);
    plans.inverse = fftwf_plan_dft_c2r_1d(size, freq, time, FFTW_MEASURE | FFTW_WISDOM_ONLY);
    if (!plans.inverse) plans.inverse = fftwf_plan_dft_c2r_1d(size, freq, time, FFTW_ESTIMATE);
    fftwf_free(freq);
    fftwf_free(time);
    if (!plans.forward || !plans.inverse) throw std::bad_alloc();
    std::lock_guard<std::mutex> lock(tableMutex);
    table.emplace(n, plans);
    return plans;
  }

 private:
  PlanRegistry() {
    // Other code of the process (another plug-in in the same host) may plan
    // on its own threads; this makes FFTW serialise all planning.
    fftwf_make_planner_thread_safe();
    fftwf_import_system_wisdom();
  }

  // Our own planning calls are serialised here too, which keeps a thread
  // that only looks a size up from waiting behind one being planned.
  std::mutex plannerMutex;
  std::mutex tableMutex;
  std::map<unsigned, Plans> table;
};

bool aligned(const void* p) { return fftwf_alignment_of(static_cast<float*>(const_cast<void*>(p))) == 0; }

}  // namespace

// The plans of the size, and scratch for arrays off FFTW's alignment (a plan
// only runs on arrays aligned as those it was made with).
struct FFT::Backend {
  Plans plans;
  float* time;
  fftwf_complex* freq;
};

const char* FFT::backendName() { return "FFTW3f"; }

FFT::FFT(unsigned timeSize)
    : timeSize(timeSize),
      freqSize(timeSize / 2 + 1),
      normalisation(static_cast<float>(1.0 / std::sqrt(static_cast<double>(timeSize)))),
      backend(new Backend{PlanRegistry::instance().plansFor(timeSize), fftwf_alloc_real(timeSize),
                          fftwf_alloc_complex(timeSize / 2 + 1)}) {
  if (!backend->time || !backend->freq) {
    fftwf_free(backend->time);
    fftwf_free(backend->freq);
    delete backend;
    throw std::bad_alloc();
  }
}

FFT::~FFT() {
  fftwf_free(backend->time);
  fftwf_free(backend->freq);
  delete backend;
}

void FFT::forward(const float* samples, Complex* bins) {
  float* in = const_cast<float*>(samples);  // an out-of-place real forward transform leaves its input alone
  if (!aligned(in)) {
    std::memcpy(backend->time, samples, timeSize * sizeof(float));
    in = backend->time;
  }
  if (aligned(bins)) {
    fftwf_execute_dft_r2c(backend->plans.forward, in, reinterpret_cast<fftwf_complex*>(bins));
  } else {
    fftwf_execute_dft_r2c(backend->plans.forward, in, backend->freq);
    std::memcpy(bins, backend->freq, freqSize * sizeof(Complex));
  }
}

void FFT::inverse(Complex* bins, float* samples) {
  fftwf_complex* in = reinterpret_cast<fftwf_complex*>(bins);
  if (!aligned(in)) {
    std::memcpy(backend->freq, bins, freqSize * sizeof(Complex));
    in = backend->freq;
  }
  if (aligned(samples)) {
    fftwf_execute_dft_c2r(backend->plans.inverse, in, samples);
  } else {
    fftwf_execute_dft_c2r(backend->plans.inverse, in, backend->time);
    std::memcpy(samples, backend->time, timeSize * sizeof(float));
  }
}

}  // namespace Convolver
