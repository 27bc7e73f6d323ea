// What a render call costs when the host changes its slice length, with a
// 10 s stereo IR at 48 kHz (split stereo, worker threads on, the effect's
// pattern for 512-frame slices). Run by hand:
//   slice_change_benchmark [seconds of audio per scenario, default 2] [both|repattern|asis] [scenario text]
//
// Each scenario is rendered two ways:
//   repattern  the way the effect used to follow a new slice length: the
//              engine's pattern is changed and the IR re-partitioned on the
//              render thread inside the render call that brings the length;
//   as is      the engine keeps its pattern and takes the call as it comes
//              (a call that ends inside a frame is answered from the part
//              frame at once).
// After one IR length of 512-frame calls (not timed) the scenario's calls
// come at a live host's pace, and each call's wall-clock time is measured:
// the worst, the median, and the share of calls over their slice's budget.
// The repattern way is limited to a few calls where single frames come, and
// every scenario gives up after a minute of calls (one such call can take
// many seconds).
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Convolver/Convolver.h"
#include "support/LogSink.h"
#include "tests/oracle/Reference.h"

namespace {

constexpr double kRate = 48000.0;
constexpr unsigned kNominal = 512;

boost::shared_ptr<Convolver::BlockPattern> patternFor(unsigned n) {
  if (n <= 512) return Convolver::MultiSizeBlockPattern::make(n, 8);
  if (n <= 1024) return Convolver::MultiSizeBlockPattern::make(n, 4);
  if (n <= 2047) return Convolver::MultiSizeBlockPattern::make(n, 2);
  return boost::shared_ptr<Convolver::BlockPattern>(new Convolver::FixedSizeBlockPattern(n));
}

struct Result {
  double worstUs = 0, medianUs = 0;
  std::size_t calls = 0, overBudget = 0;
  bool stopped = false;  // gave up after a minute of calls
};

class Rig {
 public:
  explicit Rig(bool repattern) : repattern_(repattern), convolver_(patternFor(kNominal), true) {
    const unsigned irLength = static_cast<unsigned>(10 * kRate);
    for (unsigned c = 0; c < 2; ++c) {
      irs_.push_back(Reference::decayingNoiseIR(70 + c, irLength, 60.0));
      filters_.push_back(boost::shared_ptr<Convolver::Filter>(new Convolver::Filter(
          convolver_.kernel, convolver_.blockPattern, irs_.back().data(), irLength, "bench")));
    }
    bool mayChange = false;
    unsigned outputs = 2;
    convolver_.setupStereoIn(filters_, mayChange, outputs, 1.0f);
    for (unsigned c = 0; c < 2; ++c) noise_.push_back(Reference::noise(80 + c, 1 << 16));
    out_.assign(2, std::vector<float>(8192));
  }

  // One render call of n frames; its wall-clock time in microseconds.
  double render(unsigned n) {
    const auto start = std::chrono::steady_clock::now();
    if (repattern_ && n != frameSize_) {
      frameSize_ = n;
      boost::shared_ptr<Convolver::BlockPattern> pattern = patternFor(n);
      convolver_.setBlockPattern(pattern);
      for (auto& filter : filters_) filter->setBlockPattern(convolver_.kernel, pattern);
    }
    if (position_ + n > noise_[0].size()) position_ = 0;
    std::vector<const float*> in{noise_[0].data() + position_, noise_[1].data() + position_};
    std::vector<float*> out{out_[0].data(), out_[1].data()};
    convolver_.convolve(in, out, n, 0.0f, 1.0f);
    position_ += n;
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  }

  Result run(const std::function<unsigned(std::size_t)>& length, std::size_t samples, std::size_t maxCalls) {
    for (std::size_t done = 0; done < irs_[0].size() + 2 * 4096; done += kNominal) render(kNominal);
    std::vector<double> times;
    Result result;
    auto next = std::chrono::steady_clock::now();
    const auto giveUp = next + std::chrono::seconds(60);
    for (std::size_t done = 0, call = 0; done < samples && call < maxCalls; ++call) {
      if (std::chrono::steady_clock::now() > giveUp) {
        result.stopped = true;  // a minute is enough to make the point
        break;
      }
      const unsigned n = length(call);
      const double us = render(n);
      times.push_back(us);
      if (us > 1e6 * n / kRate) ++result.overBudget;
      done += n;
      next += std::chrono::nanoseconds(static_cast<long long>(1e9 * n / kRate));
      std::this_thread::sleep_until(next);
      if (std::chrono::steady_clock::now() > next + std::chrono::milliseconds(50))
        next = std::chrono::steady_clock::now();  // far behind: do not try to catch up
    }
    result.calls = times.size();
    if (!times.empty()) {
      result.worstUs = *std::max_element(times.begin(), times.end());
      std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
      result.medianUs = times[times.size() / 2];
    }
    return result;
  }

 private:
  bool repattern_;
  unsigned frameSize_ = kNominal;
  Convolver::Convolver convolver_;
  std::vector<std::vector<float>> irs_, noise_, out_;
  std::vector<boost::shared_ptr<Convolver::Filter>> filters_;
  std::size_t position_ = 0;
};

struct Scenario {
  const char* name;
  std::function<unsigned(std::size_t)> length;
  std::size_t repatternCallLimit;
};

}  // namespace

int main(int argc, char** argv) {
  LogSink::setEnabled(false);
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const std::string ways = argc > 2 ? argv[2] : "both";
  const std::string only = argc > 3 ? argv[3] : "";  // scenarios whose name contains it
  const std::size_t samples = static_cast<std::size_t>(seconds * kRate);
  std::vector<unsigned> randomLengths;
  Reference::Random random(5);
  for (int i = 0; i < 4096; ++i) randomLengths.push_back(1 + static_cast<unsigned>(random.next() % 512));
  const Scenario scenarios[] = {
      {"512 throughout", [](std::size_t) { return 512u; }, ~std::size_t(0)},
      {"one 1-frame call after 512s", [](std::size_t call) { return call == 8 ? 1u : 512u; }, 12},
      {"512 split 100 + 412 every 4th cycle",
       [](std::size_t call) {
         const std::size_t k = call % 5;
         return k == 3 ? 100u : k == 4 ? 412u : 512u;
       },
       400},
      {"256 from the 9th call on", [](std::size_t call) { return call < 8 ? 512u : 256u; }, ~std::size_t(0)},
      {"random 1 to 512", [&](std::size_t call) { return randomLengths[call % randomLengths.size()]; }, 40},
  };
  std::printf("10 s stereo IR, 48 kHz, pattern (512, 4096, 8), threaded; %.1f s of audio per scenario\n", seconds);
  std::printf("%-38s %-10s %8s %12s %12s %12s\n", "scenario", "way", "calls", "worst_us", "median_us",
              "over_budget");
  for (const Scenario& s : scenarios) {
    if (std::string(s.name).find(only) == std::string::npos) continue;
    for (bool repattern : {true, false}) {
      if (ways != "both" && (ways == "repattern") != repattern) continue;
      Rig rig(repattern);
      const Result r = rig.run(s.length, samples, repattern ? s.repatternCallLimit : ~std::size_t(0));
      std::printf("%-38s %-10s %8zu %12.0f %12.1f %12zu%s\n", s.name, repattern ? "repattern" : "as is", r.calls,
                  r.worstUs, r.medianUs, r.overBudget, r.stopped ? "  (stopped after a minute)" : "");
      std::fflush(stdout);
    }
  }
  return 0;
}
