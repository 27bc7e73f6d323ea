// Our engine next to zita-convolver on the same work: stereo input through a
// split-stereo impulse response at 48 kHz, white noise, for IR lengths of 1, 3
// and 10 s and slices of 64 to 1024 frames. Run by hand (never by ctest):
//
//   engine_vs_zita [--rounds N] [--seconds S] [--ir 1,3,10] [--slice 64,256,512,1024]
//   engine_vs_zita --paced [--seconds S] [--ir 10,3 --slice 64,256]
//   engine_vs_zita --silence [--seconds S] [--rounds N] [--ir 10,3,1 --slice 64,256,1024]
//   engine_vs_zita --cold [--seconds S] [--rounds N] [--ir 10 --slice 64]
//   engine_vs_zita --instances 1,4,8,16,32 [--seconds S] [--ir 10 --slice 64]
//   engine_vs_zita ... [--wisdom FILE]
//   engine_vs_zita ... [--only zita|plain|threaded]   (one engine alone, for a profiler)
//
// Flat out (the default), every row renders S seconds of audio (60) per
// engine, round after round (3), the engines and rows interleaved within each
// round, and prints the median real-time factor: seconds of audio per second
// of the whole process's CPU time (render thread plus every worker thread).
// Each engine renders one IR length plus two large partitions before the
// clock starts. zita-convolver runs its own threads and is driven with
// process(sync = true) here, so it does all of its work, as our engine does
// when it waits for its worker; "ratio" is ours over zita's.
//
// Paced (--paced), each engine renders S seconds (30) at a live host's pace,
// one call per slice period, threaded; the table shows the 99th and 99.9th
// percentile and the worst wall-clock time of one call as a fraction of the
// period, and the calls over the period. zita runs with process(sync = false)
// as a host would, so its calls never wait: its late count is the cycles it
// reported late (FL_LATE), whose output misses a contribution. Without
// --ir/--slice the paced rows are 10 s / 64 and 3 s / 256.
//
// zita-convolver plans its transforms with FFTW_MEASURE; the FFTW wisdom is
// read from and saved to FILE (default $TMPDIR/cathedrix-bench.fftwf-wisdom),
// so later runs plan at once. Our engine shares that wisdom when it runs on
// FFTW, and measures the sizes it has no wisdom for in the background (kept
// in its own wisdom file): before the clock starts, every row's engine is
// built once and the run waits until those sizes run on measured plans.
#include <fftw3.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zita-convolver.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Convolver/ConvolverFFT.h"
#include "Convolver/SSEConvolution.h"
#include "EngineRig.h"
#include "support/LogSink.h"

namespace {

using bench::kSampleRate;

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// zita-convolver with the same response and input as our rig, warmed up the
// same way. Its options: transforms planned with FFTW_MEASURE, and partitions
// from the slice up to its largest (8192), density 0.5 for two responses
// among the four input-output pairs.
class ZitaRig {
 public:
  ZitaRig(std::size_t irLength, unsigned slice) : slice_(slice), noise_(slice) {
    proc_.set_options(Convproc::OPT_FFTW_MEASURE | Convproc::OPT_VECTOR_MODE);
    const unsigned minPart = std::max<unsigned>(slice, Convproc::MINPART);
    if (proc_.configure(2, 2, unsigned(irLength), slice, minPart, Convproc::MAXPART, 0.5f) != 0)
      throw std::runtime_error("zita-convolver: configure failed");
    std::vector<std::vector<float>> ir = bench::stereoIR(irLength);
    for (unsigned c = 0; c < 2; ++c)
      if (proc_.impdata_create(c, c, 1, ir[c].data(), 0, int(irLength)) != 0)
        throw std::runtime_error("zita-convolver: impdata_create failed");
    if (proc_.start_process(0, SCHED_OTHER) != 0) throw std::runtime_error("zita-convolver: start_process failed");
    const std::size_t warmUp = bench::warmUpSamples(irLength, Convproc::MAXPART);
    for (std::size_t done = 0; done < warmUp; done += slice) renderOne(true);
  }
  ~ZitaRig() {
    proc_.stop_process();
    while (!proc_.check_stop()) usleep(1000);
    proc_.cleanup();
  }

  // zita-convolver stops processing for good after a few late cycles in a
  // row (without OPT_LATE_CONTIN): its output is then silence and its CPU falls.
  bool stopped() const { return proc_.state() != Convproc::ST_PROC; }

  // True when zita reported a level late (its output misses that level).
  bool renderOne(bool sync, bool silent = false) {
    for (unsigned c = 0; c < 2; ++c) {
      if (silent)
        std::memset(proc_.inpdata(c), 0, slice_ * sizeof(float));
      else
        std::memcpy(proc_.inpdata(c), noise_.channel(c), slice_ * sizeof(float));
    }
    const int flags = proc_.process(sync);
    sink_ += proc_.outdata(0)[0] + proc_.outdata(1)[slice_ - 1];
    noise_.advance();
    return (flags & Convproc::FL_LATE) != 0;
  }

 private:
  unsigned slice_;
  bench::NoiseLoop noise_;
  Convproc proc_;
  volatile float sink_ = 0.0f;
};

struct Options {
  std::vector<unsigned> irSeconds{1, 3, 10};
  std::vector<unsigned> slices{64, 256, 512, 1024};
  bool rowsGiven = false;
  unsigned rounds = 3;
  double seconds = 0.0;  // 0: the mode's default
  bool paced = false;
  bool silence = false;
  bool cold = false;
  std::vector<unsigned> instances;  // --instances: paced runs of N instances in one process
  std::string firstRun;  // child of --cold: "run" (ours, paced), "fill" (wait for measured plans) or "zita"
  std::string wisdom;
  std::string only;  // flat out: run only this engine ("zita", "plain", "threaded"), for profiling
};

std::vector<unsigned> parseList(const std::string& text) {
  std::vector<unsigned> values;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) values.push_back(unsigned(std::stoul(item)));
  return values;
}

[[noreturn]] void usage(const char* message) {
  std::fprintf(stderr,
               "engine_vs_zita: %s\n"
               "usage: engine_vs_zita [--paced | --silence | --cold | --instances LIST] [--rounds N] [--seconds S] [--ir LIST] [--slice LIST] "
               "[--wisdom FILE] [--only zita|plain|threaded]\n",
               message);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  bool irGiven = false, sliceGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value after " + arg).c_str());
      return argv[++i];
    };
    try {
      if (arg == "--paced") o.paced = true;
      else if (arg == "--silence") o.silence = true;
      else if (arg == "--cold") o.cold = true;
      else if (arg == "--instances") o.instances = parseList(value());
      else if (arg == "--first-run") o.firstRun = value();
      else if (arg == "--rounds") o.rounds = unsigned(std::stoul(value()));
      else if (arg == "--seconds") o.seconds = std::stod(value());
      else if (arg == "--ir") o.irSeconds = parseList(value()), irGiven = true;
      else if (arg == "--slice") o.slices = parseList(value()), sliceGiven = true;
      else if (arg == "--wisdom") o.wisdom = value();
      else if (arg == "--only") o.only = value();
      else usage(("unknown option " + arg).c_str());
    } catch (const std::logic_error&) {
      usage(("bad value for " + arg).c_str());
    }
  }
  for (unsigned s : o.slices)
    if (s < 64 || s > 8192 || (s & (s - 1)) != 0) usage("slices are powers of two from 64 to 8192");
  if (o.rounds == 0 || o.irSeconds.empty() || o.slices.empty()) usage("nothing to run");
  if (!o.only.empty() && o.only != "zita" && o.only != "plain" && o.only != "threaded")
    usage("--only takes zita, plain or threaded");
  o.rowsGiven = irGiven || sliceGiven;
  if (o.wisdom.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    o.wisdom = std::string(tmp && *tmp ? tmp : "/tmp") + "/cathedrix-bench.fftwf-wisdom";
  }
  return o;
}

std::string machine() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line, model = "unknown CPU";
  while (std::getline(cpuinfo, line))
    if (line.rfind("model name", 0) == 0) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  return model + ", " + std::to_string(std::thread::hardware_concurrency()) + " logical CPUs";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Process CPU seconds of rendering `calls` slices with render().
double cpuOfCalls(std::size_t calls, const std::function<void()>& render) {
  const double start = processCpuSeconds();
  for (std::size_t i = 0; i < calls; ++i) render();
  return processCpuSeconds() - start;
}

// Builds our engine for every row once, untimed, and waits until the
// background planner has measured the transform sizes they use (at once when
// the machine's wisdom has them), so that no timed round runs on estimated
// plans or shares the CPU with the measuring.
void measureOurSizes(const std::vector<std::pair<unsigned, unsigned>>& rows) {
  for (const auto& row : rows) bench::EngineRig rig(std::size_t(row.first * kSampleRate), row.second, false);
  const unsigned before = Convolver::FFT::sizesMeasuredHere();
  const auto start = std::chrono::steady_clock::now();
  Convolver::FFT::waitForMeasuredPlans();
  if (const unsigned measured = Convolver::FFT::sizesMeasuredHere() - before)
    std::fprintf(stderr, "  our engine: %u transform size(s) measured in %.1f s\n", measured,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

void flatOut(const Options& o) {
  const double seconds = o.seconds > 0 ? o.seconds : 60.0;
  struct Row {
    unsigned ir, slice;
    std::vector<double> zita, ours, oursThreaded;
  };
  std::vector<Row> rows;
  std::vector<std::pair<unsigned, unsigned>> sizes;
  for (unsigned ir : o.irSeconds)
    for (unsigned slice : o.slices) rows.push_back(Row{ir, slice, {}, {}, {}}), sizes.emplace_back(ir, slice);
  if (o.only != "zita") measureOurSizes(sizes);

  std::printf("flat out: %.0f s of audio per engine and row, %u round(s), RTF = audio s / process CPU s\n",
              seconds, o.rounds);
  std::fflush(stdout);
  for (unsigned round = 0; round < o.rounds; ++round) {
    for (Row& row : rows) {
      const std::size_t irLength = std::size_t(row.ir * kSampleRate);
      const std::size_t calls = std::size_t(seconds * kSampleRate) / row.slice;
      const double audio = double(calls) * row.slice / kSampleRate;
      const auto runs = [&](const char* engine) { return o.only.empty() || o.only == engine; };
      if (runs("zita")) {
        ZitaRig zita(irLength, row.slice);
        row.zita.push_back(audio / cpuOfCalls(calls, [&] { zita.renderOne(true); }));
      }
      for (bool threaded : {false, true}) {
        if (!runs(threaded ? "threaded" : "plain")) continue;
        bench::EngineRig ours(irLength, row.slice, threaded);
        (threaded ? row.oursThreaded : row.ours).push_back(audio / cpuOfCalls(calls, [&] { ours.renderOne(); }));
      }
      std::fprintf(stderr, "  round %u: %2u s / %4u done\n", round + 1, row.ir, row.slice);
    }
  }
  std::printf("\n| IR / slice | zita-convolver | ours, not threaded | ratio | ours, threaded | ratio |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const Row& row : rows) {
    const auto of = [](const std::vector<double>& v) { return v.empty() ? 0.0 : median(v); };
    const double z = of(row.zita), u = of(row.ours), t = of(row.oursThreaded);
    std::printf("| %2u s / %-4u | %6.1f | %6.1f | %5.2f | %6.1f | %5.2f |\n", row.ir, row.slice, z, u, u / z, t,
                t / z);
  }
  // How the cost (1 / RTF) grows from the shortest response to the longest.
  if (o.irSeconds.size() < 2 || !o.only.empty()) return;
  const unsigned shortest = *std::min_element(o.irSeconds.begin(), o.irSeconds.end());
  const unsigned longest = *std::max_element(o.irSeconds.begin(), o.irSeconds.end());
  std::printf("\ncost from %u s to %u s:", shortest, longest);
  for (unsigned slice : o.slices) {
    const Row *from = nullptr, *to = nullptr;
    for (const Row& row : rows) {
      if (row.slice != slice) continue;
      if (row.ir == shortest) from = &row;
      if (row.ir == longest) to = &row;
    }
    if (!from || !to) continue;
    std::printf(" at %u: zita %.1fx, ours %.1fx, threaded %.1fx;", slice, median(from->zita) / median(to->zita),
                median(from->ours) / median(to->ours), median(from->oursThreaded) / median(to->oursThreaded));
  }
  std::printf("\n");
}

struct CallTimes {
  double p99 = 0, p999 = 0, worst = 0;  // fractions of the period
  std::size_t over = 0, late = 0;
};

CallTimes paceCalls(std::size_t calls, unsigned slice, const std::function<bool()>& render) {
  const double period = slice / kSampleRate;
  const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(period));
  std::vector<double> times;
  times.reserve(calls);
  CallTimes result;
  auto deadline = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < calls; ++i) {
    deadline += step;
    const auto t0 = std::chrono::steady_clock::now();
    if (render()) ++result.late;
    const auto t1 = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double>(t1 - t0).count() / period);
    std::this_thread::sleep_until(deadline);
  }
  std::sort(times.begin(), times.end());
  auto at = [&](double q) { return times[std::min(times.size() - 1, std::size_t(q * double(times.size())))]; };
  result.p99 = at(0.99);
  result.p999 = at(0.999);
  result.worst = times.back();
  result.over = std::size_t(times.end() - std::upper_bound(times.begin(), times.end(), 1.0));
  return result;
}

void paced(Options o) {
  const double seconds = o.seconds > 0 ? o.seconds : 30.0;
  std::vector<std::pair<unsigned, unsigned>> rows;
  if (o.rowsGiven) {
    for (unsigned ir : o.irSeconds)
      for (unsigned slice : o.slices) rows.emplace_back(ir, slice);
  } else {
    rows = {{10, 64}, {3, 256}};
  }
  measureOurSizes(rows);
  const std::shared_ptr<Convolver::WorkerPool> pool = Convolver::WorkerPool::shared();
  std::printf("paced: %.0f s per engine and row, one call per slice period, threaded (ours as the effect runs "
              "it: the process's shared pool, spread cycles); call times as a fraction of the period; CPU: the "
              "process's CPU seconds over the run, and the paced RTF (audio s / CPU s, what a host's meter "
              "shows)\n\n",
              seconds);
  std::printf("| IR / slice | engine | p99 | p99.9 | worst | calls over | late cycles | CPU s | paced RTF |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& row : rows) {
    const std::size_t irLength = std::size_t(row.first * kSampleRate);
    const std::size_t calls = std::size_t(seconds * kSampleRate) / row.second;
    const double audio = double(calls) * row.second / kSampleRate;
    CallTimes ours, zita;
    double oursCpu = 0, zitaCpu = 0;
    if (o.only != "zita") {
      bench::EngineRig rig(irLength, row.second, true, pool.get(), true);
      const double start = processCpuSeconds();
      ours = paceCalls(calls, row.second, [&] {
        rig.renderOne();
        return false;
      });
      oursCpu = processCpuSeconds() - start;
    }
    if (o.only.empty() || o.only == "zita") {
      ZitaRig rig(irLength, row.second);
      const double start = processCpuSeconds();
      zita = paceCalls(calls, row.second, [&] { return rig.renderOne(false); });
      zitaCpu = processCpuSeconds() - start;
    }
    std::printf("| %2u s / %-4u | ours | %.3f | %.3f | %.3f | %zu | - | %.2f | %.1f |\n", row.first, row.second,
                ours.p99, ours.p999, ours.worst, ours.over, oursCpu, audio / oursCpu);
    std::printf("| %2u s / %-4u | zita | %.3f | %.3f | %.3f | %zu | %zu | %.2f | %.1f |\n", row.first, row.second,
                zita.p99, zita.p999, zita.worst, zita.over, zita.late, zitaCpu, audio / zitaCpu);
    std::fflush(stdout);
  }
}

// Silence against noise: each engine renders S seconds (20) of noise and then,
// after a silence as long as the response and two of its largest
// partitions (untimed, so that everything rings out), S seconds of silence,
// flat out, threaded; the table shows the CPU time per second of audio of
// each and the share silence costs of noise (median of the rounds).
void silenceVsNoise(const Options& o) {
  const double seconds = o.seconds > 0 ? o.seconds : 20.0;
  std::vector<std::pair<unsigned, unsigned>> rows;
  if (o.rowsGiven) {
    for (unsigned ir : o.irSeconds)
      for (unsigned slice : o.slices) rows.emplace_back(ir, slice);
  } else {
    rows = {{10, 64}, {3, 256}, {1, 1024}};
  }
  measureOurSizes(rows);
  std::printf("silence vs noise: %.0f s of each per engine and row, flat out, threaded, %u round(s); "
              "CPU ms per second of audio\n\n",
              seconds, o.rounds);
  std::printf("| IR / slice | engine | noise | silence | silence / noise |\n");
  std::printf("|---|---|---|---|---|\n");
  for (const auto& row : rows) {
    const std::size_t irLength = std::size_t(row.first * kSampleRate);
    const std::size_t calls = std::size_t(seconds * kSampleRate) / row.second;
    const double audio = double(calls) * row.second / kSampleRate;
    const std::size_t ringOut = (irLength + 2 * 32768) / row.second + 1;
    std::vector<double> oursNoise, oursSilence, zitaNoise, zitaSilence;
    for (unsigned round = 0; round < o.rounds; ++round) {
      {
        bench::EngineRig rig(irLength, row.second, true);
        oursNoise.push_back(cpuOfCalls(calls, [&] { rig.renderOne(); }) / audio);
        for (std::size_t i = 0; i < ringOut; ++i) rig.renderOne(true);
        oursSilence.push_back(cpuOfCalls(calls, [&] { rig.renderOne(true); }) / audio);
      }
      {
        ZitaRig rig(irLength, row.second);
        zitaNoise.push_back(cpuOfCalls(calls, [&] { rig.renderOne(true); }) / audio);
        for (std::size_t i = 0; i < ringOut; ++i) rig.renderOne(true, true);
        zitaSilence.push_back(cpuOfCalls(calls, [&] { rig.renderOne(true, true); }) / audio);
      }
    }
    const double on = median(oursNoise), os = median(oursSilence), zn = median(zitaNoise), zs = median(zitaSilence);
    std::printf("| %2u s / %-4u | ours | %.2f | %.3f | %.2f %% |\n", row.first, row.second, 1e3 * on, 1e3 * os,
                100.0 * os / on);
    std::printf("| %2u s / %-4u | zita | %.2f | %.3f | %.2f %% |\n", row.first, row.second, 1e3 * zn, 1e3 * zs,
                100.0 * zs / zn);
    std::fflush(stdout);
  }
}

// ---- many instances in one process ----

// N stereo instances of the row, called one after another in each period on
// one thread, paced at the slice period for S seconds (20): the period's
// time (all N calls) as a fraction of the period, the periods over, and the
// process's CPU seconds; ours as the effect runs it (the process's shared
// pool, spread cycles), then as it ran before (a worker thread per channel,
// every cycle from frame 0), and zita's (process(sync = false), its late
// cycles counted over all instances) in turn for each N.
void manyInstances(const Options& o) {
  const unsigned ir = o.rowsGiven ? o.irSeconds.front() : 10, slice = o.rowsGiven ? o.slices.front() : 64;
  const double seconds = o.seconds > 0 ? o.seconds : 20.0;
  const std::size_t irLength = std::size_t(ir * kSampleRate);
  const std::size_t calls = std::size_t(seconds * kSampleRate) / slice;
  const std::shared_ptr<Convolver::WorkerPool> pool = Convolver::WorkerPool::shared();
  measureOurSizes({{ir, slice}});
  std::printf("N stereo instances of %u s / %u in one process, called in turn each period, paced for %.0f s "
              "(%zu periods); period time as a fraction of the period\n\n",
              ir, slice, seconds, calls);
  std::printf("ours: as the effect runs it (the process's shared pool of %u threads, each channel at another "
              "place in the cycles); own threads: a worker thread per channel, every cycle from frame 0\n\n",
              pool->threadCount());
  std::printf("| N | engine | p99 | p99.9 | worst | periods over | late cycles | CPU s |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (unsigned n : o.instances) {
    CallTimes zita;
    double zitaCpu = 0;
    unsigned stoppedZitas = 0;
    struct Variant {
      const char* name;
      Convolver::WorkerPool* pool;
      bool spread;
      CallTimes times;
      double cpu;
    } variants[] = {{"ours", pool.get(), true, {}, 0}, {"ours, own threads", nullptr, false, {}, 0}};
    for (Variant& variant : variants) {
      std::vector<std::unique_ptr<bench::EngineRig>> rigs;
      for (unsigned i = 0; i < n; ++i)
        rigs.emplace_back(new bench::EngineRig(irLength, slice, true, variant.pool, variant.spread));
      const double start = processCpuSeconds();
      variant.times = paceCalls(calls, slice, [&] {
        for (auto& rig : rigs) rig->renderOne();
        return false;
      });
      variant.cpu = processCpuSeconds() - start;
    }
    {
      std::vector<std::unique_ptr<ZitaRig>> rigs;
      for (unsigned i = 0; i < n; ++i) rigs.emplace_back(new ZitaRig(irLength, slice));
      std::size_t late = 0;
      const double start = processCpuSeconds();
      zita = paceCalls(calls, slice, [&] {
        for (auto& rig : rigs) late += rig->renderOne(false) ? 1 : 0;
        return false;
      });
      zitaCpu = processCpuSeconds() - start;
      zita.late = late;
      for (auto& rig : rigs) stoppedZitas += rig->stopped() ? 1 : 0;
    }
    for (const Variant& v : variants)
      std::printf("| %2u | %s | %.3f | %.3f | %.3f | %zu | - | %.2f |\n", n, v.name, v.times.p99, v.times.p999,
                  v.times.worst, v.times.over, v.cpu);
    std::printf("| %2u | zita (%u of %u stopped) | %.3f | %.3f | %.3f | %zu | %zu | %.2f |\n", n, stoppedZitas, n,
                zita.p99, zita.p999, zita.worst, zita.over, zita.late, zitaCpu);
    std::fflush(stdout);
  }
}

// ---- the first run on a machine ----

// A child of --cold: one engine alone for the row, built at once. Ours has
// no wisdom but the files its environment names; "run": paced for S
// seconds, printing its call times; "fill": waits until the sizes it uses
// run on measured plans. "zita": zita-convolver paced for S seconds, with
// the FFTW wisdom of --wisdom FILE (none when it is missing), which it then
// keeps there.
int firstRunChild(const Options& o) {
  const unsigned ir = o.irSeconds.front(), slice = o.slices.front();
  const std::size_t irLength = std::size_t(ir * kSampleRate);
  const double seconds = o.seconds > 0 ? o.seconds : 20.0;
  const std::size_t calls = std::size_t(seconds * kSampleRate) / slice;
  if (o.firstRun == "zita") {
    fftwf_import_wisdom_from_filename(o.wisdom.c_str());
    CallTimes t;
    {
      ZitaRig rig(irLength, slice);
      t = paceCalls(calls, slice, [&] { return rig.renderOne(false); });
    }
    fftwf_export_wisdom_to_filename(o.wisdom.c_str());
    std::printf("%.3f %.3f %.3f %zu %u\n", t.p99, t.p999, t.worst, t.over, 0u);
    return 0;
  }
  bench::EngineRig rig(irLength, slice, true);
  if (o.firstRun == "fill") {
    Convolver::FFT::waitForMeasuredPlans();
    return 0;
  }
  const CallTimes t = paceCalls(calls, slice, [&] {
    rig.renderOne();
    return false;
  });
  std::printf("%.3f %.3f %.3f %zu %u\n", t.p99, t.p999, t.worst, t.over, Convolver::FFT::sizesMeasuredHere());
  return 0;
}

struct ChildRun {
  double cpu = 0;  // user + system seconds, all threads
  std::string out;
};

// Runs this program with args, our FFTW wisdom in wisdomFile and
// machineWisdom (none when empty), measuring as by default.
ChildRun runChild(const std::vector<std::string>& args, const std::string& wisdomFile,
                  const std::string& machineWisdom = "") {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(pipeFds[1], 1);
    close(pipeFds[0]);
    close(pipeFds[1]);
    setenv("CATHEDRIX_FFTW_WISDOM", wisdomFile.c_str(), 1);
    setenv("CATHEDRIX_FFTW_MACHINE_WISDOM", machineWisdom.c_str(), 1);
    unsetenv("CATHEDRIX_FFTW_MEASURE");
    std::vector<char*> argv;
    static char self[] = "engine_vs_zita";
    argv.push_back(self);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  close(pipeFds[1]);
  ChildRun run;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) run.out.append(buffer, std::size_t(n));
  close(pipeFds[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("a first-run child failed");
  run.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  return run;
}

// FFTW's measured plans for the sizes the engine uses, made by fftwf-wisdom
// into file: what scripts/fftw-wisdom.sh does at install.
void installWisdom(const std::string& file) {
  std::string command = "fftwf-wisdom -m -n -o '" + file + "'";
  for (unsigned n = 64; n <= 131072; n *= 2) command += " rof" + std::to_string(n) + " rob" + std::to_string(n);
  if (std::system(command.c_str()) != 0) throw std::runtime_error("fftwf-wisdom failed (libfftw3-bin)");
}

// Cold against warm: each round runs, in processes of their own, the row
// paced for S seconds (20) on a machine without wisdom (its first run, with
// the background measuring), after that run's sizes were all measured
// (warm), and on a machine whose wisdom was filled at install; then
// zita-convolver's first run without wisdom and a run with the wisdom that
// one measured. The table shows the median CPU time of each whole process
// (building the engine included) and its ratio to the warm one of its
// engine.
void coldVsWarm(const Options& o) {
  const unsigned ir = o.rowsGiven ? o.irSeconds.front() : 10, slice = o.rowsGiven ? o.slices.front() : 64;
  const double seconds = o.seconds > 0 ? o.seconds : 20.0;
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = std::string(tmp && *tmp ? tmp : "/tmp");
  const std::vector<std::string> row = {"--ir", std::to_string(ir), "--slice", std::to_string(slice), "--seconds",
                                        std::to_string(seconds)};
  auto with = [&](const char* mode) {
    std::vector<std::string> args = {"--first-run", mode};
    args.insert(args.end(), row.begin(), row.end());
    return args;
  };
  std::printf("first run: %u s / %u paced for %.0f s, ours alone, threaded, %u round(s); CPU s of the whole "
              "process (user + system, all threads, building the engine included)\n\n",
              ir, slice, seconds, o.rounds);
  std::vector<double> cold, warm, installed, fill, zitaCold, zitaWarm;
  std::string coldOut, warmOut, installedOut, zitaColdOut, zitaWarmOut;
  for (unsigned round = 0; round < o.rounds; ++round) {
    const std::string file = dir + "/cathedrix-first-run-" + std::to_string(getpid()) + ".wisdom";
    const std::string machineFile = file + ".machine";
    std::remove(file.c_str());
    ChildRun c = runChild(with("run"), file);
    cold.push_back(c.cpu), coldOut = c.out;
    fill.push_back(runChild(with("fill"), file).cpu);
    ChildRun w = runChild(with("run"), file);
    warm.push_back(w.cpu), warmOut = w.out;
    std::remove(file.c_str());
    installWisdom(machineFile);
    ChildRun i = runChild(with("run"), file, machineFile);
    installed.push_back(i.cpu), installedOut = i.out;
    std::remove(file.c_str());
    std::remove(machineFile.c_str());
    std::vector<std::string> zita = with("zita");
    zita.insert(zita.end(), {"--wisdom", file});
    ChildRun zc = runChild(zita, file);
    zitaCold.push_back(zc.cpu), zitaColdOut = zc.out;
    ChildRun zw = runChild(zita, file);
    zitaWarm.push_back(zw.cpu), zitaWarmOut = zw.out;
    std::remove(file.c_str());
    std::fprintf(stderr, "  round %u done\n", round + 1);
  }
  const double w = median(warm);
  std::printf("| run | CPU s | / warm | p99 | p99.9 | worst | calls over | sizes measured |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  auto line = [&](const char* name, const std::vector<double>& cpu, const std::string& out, double w) {
    double p99 = 0, p999 = 0, worst = 0;
    std::size_t over = 0;
    unsigned measured = 0;
    std::sscanf(out.c_str(), "%lf %lf %lf %zu %u", &p99, &p999, &worst, &over, &measured);
    std::printf("| %s | %.3f | %.2f | %.3f | %.3f | %.3f | %zu | %u |\n", name, median(cpu), median(cpu) / w, p99,
                p999, worst, over, measured);
  };
  line("ours: first, no wisdom", cold, coldOut, w);
  line("ours: warm", warm, warmOut, w);
  line("ours: first, wisdom from install", installed, installedOut, w);
  line("zita: first, no wisdom", zitaCold, zitaColdOut, median(zitaWarm));
  line("zita: warm", zitaWarm, zitaWarmOut, median(zitaWarm));
  std::printf("\n(measuring the rest of our sizes at once after our first run took %.3f s CPU)\n", median(fill));
}

void discardLine(LogSink::Stream, const char*, std::size_t, void*) {}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  LogSink::setSink(discardLine, nullptr);
  if (!options.firstRun.empty()) return firstRunChild(options);
  fftwf_import_wisdom_from_filename(options.wisdom.c_str());

  std::time_t now = std::time(nullptr);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d", std::gmtime(&now));
  std::printf("%s, %s; our FFT: %s, multiply-accumulate: %s\n", date, machine().c_str(),
              Convolver::FFT::backendName(), Convolver::multiplyAccumulateName());
  std::printf("stereo in, split-stereo IR, 48000 Hz, white noise\n");
  std::fflush(stdout);
  try {
    if (options.paced)
      paced(options);
    else if (options.silence)
      silenceVsNoise(options);
    else if (options.cold)
      coldVsWarm(options);
    else if (!options.instances.empty())
      manyInstances(options);
    else
      flatOut(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "engine_vs_zita: %s\n", e.what());
    return 1;
  }
  fftwf_export_wisdom_to_filename(options.wisdom.c_str());
  LogSink::flush();
  LogSink::resetSink();
  return 0;
}
