// Memory of IR switches: how much the process holds (resident set, and its
// high-water mark) while a host switches between a short and a long stereo
// IR every 50 ms and renders in real time beside it, and what one IR alone
// costs. Run by hand:
//   ir_switch_memory [--seconds S] [--long S] [--short S] [--every MS] [--rate HZ]
//   ir_switch_memory --single S      (one load of an S-second stereo IR alone)
//
// The IRs are written by the program (decaying noise, fixed seeds) into a
// folder under $TMPDIR. Figures are read from /proc/self/status (VmRSS,
// VmHWM) and printed as MB (10^6 bytes) above the resident set of the
// prepared effect with no IR ("baseline").
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/render/BenchSupport.h"
#include "hosts/client/CathedrixClient.h"

namespace {

// VmRSS and VmHWM of this process, in bytes.
struct Memory {
  double resident = 0, highWater = 0;
};

Memory memoryNow() {
  Memory m;
  std::ifstream status("/proc/self/status");
  std::string key;
  double kB;
  while (status >> key) {
    if (key == "VmRSS:" && status >> kB) m.resident = kB * 1024.0;
    if (key == "VmHWM:" && status >> kB) m.highWater = kB * 1024.0;
  }
  return m;
}

// Resets VmHWM to the resident set now (Linux: "5" into clear_refs).
void resetHighWater() { std::ofstream("/proc/self/clear_refs") << "5"; }

double MB(double bytes) { return bytes / 1e6; }

[[noreturn]] void usage(int status) {
  std::fprintf(status ? stderr : stdout,
               "usage: ir_switch_memory [--seconds S] [--long S] [--short S] [--every MS] [--rate HZ]\n"
               "       ir_switch_memory --single S\n"
               "  --seconds S  how long to switch (default 20)\n"
               "  --long S     the long IR's length (default 10)\n"
               "  --short S    the short IR's length (default 0.5)\n"
               "  --every MS   time between switches (default 50)\n"
               "  --rate HZ    the unit's and the files' sample rate (default 48000)\n"
               "  --single S   only load one S-second stereo IR and report what it costs\n");
  std::exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 20.0, longSeconds = 10.0, shortSeconds = 0.5, rate = 48000.0, single = 0.0;
  int every = 50;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") usage(0);
    if (i + 1 >= argc) usage(2);
    const double value = std::atof(argv[++i]);
    if (option == "--seconds") seconds = value;
    else if (option == "--long") longSeconds = value;
    else if (option == "--short") shortSeconds = value;
    else if (option == "--every") every = std::max(1, static_cast<int>(value));
    else if (option == "--rate") rate = value;
    else if (option == "--single") single = value;
    else usage(2);
  }
  setenv("CATHEDRIX_LOG", "off", 0);
  const std::string folder = cathedrix_bench::makeScratchFolder("memory-bench");
  if (folder.empty()) return 1;
  const std::string longIR = folder + "/long.wav", shortIR = folder + "/short.wav";
  const bool written = single > 0.0 ? cathedrix_bench::writeHallIR(longIR, rate, single, 7)
                                     : cathedrix_bench::writeHallIR(longIR, rate, longSeconds, 7) &&
                                           cathedrix_bench::writeHallIR(shortIR, rate, shortSeconds, 11);
  if (!written) {
    std::fprintf(stderr, "ir_switch_memory: cannot write the IRs into %s\n", folder.c_str());
    return 1;
  }

  const auto opened = cathedrix_bench::openEffect("ir_switch_memory");
  if (!opened) return 1;
  cathedrix::CathedrixClient& host = *opened;
  constexpr unsigned kSlice = 512;
  if (!host.prepare(2, rate, kSlice).ok()) {
    std::fprintf(stderr, "ir_switch_memory: the effect cannot be prepared\n");
    return 1;
  }

  // A render thread at the pace of a 512-frame audio interface.
  std::atomic<bool> rendering{true};
  std::thread render([&] {
    std::vector<float> in0(kSlice), in1(kSlice), out0(kSlice), out1(kSlice);
    std::uint32_t seed = 1;
    const float* in[2] = {in0.data(), in1.data()};
    float* out[2] = {out0.data(), out1.data()};
    auto next = std::chrono::steady_clock::now();
    const auto period = std::chrono::microseconds(static_cast<long>(1e6 * kSlice / rate));
    while (rendering.load()) {
      for (unsigned i = 0; i < kSlice; ++i) {
        seed = seed * 1664525u + 1013904223u;
        in0[i] = in1[i] = 0.1f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
      }
      host.render(in, out, kSlice);
      next += period;
      std::this_thread::sleep_until(next);
    }
  });

  // Settled with the unit impulse.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Memory baseline = memoryNow();
  resetHighWater();
  int status = 0;
  if (single > 0.0) {
    host.setIRFilename(longIR);
    const auto record = host.waitForLoad(std::chrono::seconds(300));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Memory after = memoryNow();
    if (!record.ok() || record.value.status != kIRLoadingStatus_Loaded) {
      std::fprintf(stderr, "ir_switch_memory: the load failed\n");
      status = 1;
    }
    std::printf("one %.1f s stereo IR at %.0f Hz: %.1f MB while loading (high-water mark), %.1f MB in use after\n",
                single, rate, MB(after.highWater - baseline.resident), MB(after.resident - baseline.resident));
  } else {
    std::printf("switching between a %.1f s and a %.1f s stereo IR every %d ms for %.0f s at %.0f Hz\n", shortSeconds,
                longSeconds, every, seconds, rate);
    std::printf("baseline (effect prepared, unit impulse): %.1f MB resident\n", MB(baseline.resident));
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    auto report = std::chrono::steady_clock::now();
    bool useLong = true;
    while (std::chrono::steady_clock::now() < end) {
      host.setIRFilename(useLong ? longIR : shortIR);
      useLong = !useLong;
      std::this_thread::sleep_for(std::chrono::milliseconds(every));
      if (std::chrono::steady_clock::now() >= report) {
        const Memory now = memoryNow();
        std::printf("  %5.1f MB resident, %5.1f MB high-water mark (above baseline)\n",
                    MB(now.resident - baseline.resident), MB(now.highWater - baseline.resident));
        std::fflush(stdout);
        report += std::chrono::seconds(2);
      }
    }
    // The last switch finishes; then the long one alone for comparison.
    host.setIRFilename(longIR);
    host.waitForLoad(std::chrono::seconds(300));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Memory settled = memoryNow();
    std::printf("after the switching, the long IR in use: %.1f MB resident, high-water mark %.1f MB (above baseline)\n",
                MB(settled.resident - baseline.resident), MB(settled.highWater - baseline.resident));
  }
  rendering.store(false);
  render.join();
  unlink(longIR.c_str());
  unlink(shortIR.c_str());
  rmdir(folder.c_str());
  return status;
}
