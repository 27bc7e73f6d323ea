// CPU time of one IR load into the effect: a 10 s stereo IR at 44.1 kHz
// into a stereo unit at 48 kHz (read, resample, measure the gain, partition),
// as a host sees it through the client. Run by hand:
//   ir_load_benchmark [--rounds N] [--ir FILE] [--rate HZ] [--slice FRAMES]
//
// Without --ir the program writes its own IR (a decaying noise hall, fixed
// seeds) into a folder under $TMPDIR. Each round loads the file under a name
// of its own (a link), so that the effect's cache of loaded IRs never
// answers; the time counted is the whole process's CPU time (all threads:
// the loader thread does the work) from setting the file name until the
// load has finished, and the wall-clock time beside it. Prints every round,
// the first (which also plans the transforms of sizes new to the process)
// and the median. Then, from the last file loaded, times as many rebuilds
// of the response for a new shape (each a stretch between 105 and 135 % and
// a decay of 60 %: resampling, the envelope, the gain measured again and the
// partitions made), which read nothing: the wall-clock time includes the
// 30 ms a rebuild waits for a newer change first.
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/render/BenchSupport.h"
#include "hosts/client/CathedrixClient.h"

namespace {

[[noreturn]] void usage(int status) {
  std::fprintf(status ? stderr : stdout,
               "usage: ir_load_benchmark [--rounds N] [--ir FILE] [--rate HZ] [--slice FRAMES]\n"
               "  --rounds N      loads to time (default 7)\n"
               "  --ir FILE       the IR to load (default: a 10 s stereo 44.1 kHz IR of its own)\n"
               "  --rate HZ       the unit's sample rate (default 48000)\n"
               "  --slice FRAMES  the unit's maximum slice, which sets its block pattern (default 512)\n");
  std::exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  double rate = 48000.0;
  unsigned slice = 512;
  std::string irFile;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") usage(0);
    if (i + 1 >= argc) usage(2);
    const char* value = argv[++i];
    if (option == "--rounds") rounds = std::max(1, std::atoi(value));
    else if (option == "--ir") irFile = value;
    else if (option == "--rate") rate = std::atof(value);
    else if (option == "--slice") slice = static_cast<unsigned>(std::max(1, std::atoi(value)));
    else usage(2);
  }
  setenv("CATHEDRIX_LOG", "off", 0);

  const std::string folder = cathedrix_bench::makeScratchFolder("load-bench");
  if (folder.empty()) return 1;
  std::vector<std::string> made;
  if (irFile.empty()) {
    irFile = folder + "/hall-44100.wav";
    if (!cathedrix_bench::writeHallIR(irFile, 44100.0, 10.0)) {
      std::fprintf(stderr, "ir_load_benchmark: cannot write %s\n", irFile.c_str());
      return 1;
    }
    made.push_back(irFile);
  } else if (irFile[0] != '/') {
    char here[4096];
    if (getcwd(here, sizeof here)) irFile = std::string(here) + "/" + irFile;
  }

  const auto opened = cathedrix_bench::openEffect("ir_load_benchmark");
  if (!opened) return 1;
  cathedrix::CathedrixClient& host = *opened;
  const cathedrix::Status prepared = host.prepare(2, rate, slice);
  if (!prepared.ok()) {
    std::fprintf(stderr, "ir_load_benchmark: %s\n", prepared.text().c_str());
    return 1;
  }

  SF_INFO info{};
  if (SNDFILE* probe = sf_open(irFile.c_str(), SFM_READ, &info)) sf_close(probe);
  std::printf("IR load: %s (%d channels, %.0f Hz, %.2f s) into a stereo unit at %.0f Hz, slices of %u, %d rounds\n",
              irFile.c_str(), info.channels, static_cast<double>(info.samplerate),
              info.samplerate > 0 ? static_cast<double>(info.frames) / info.samplerate : 0.0, rate, slice, rounds);
  std::vector<double> cpu, wall;
  int status = 0;
  for (int round = 0; round < rounds; ++round) {
    const std::string link = folder + "/round-" + std::to_string(round) + ".wav";
    if (symlink(irFile.c_str(), link.c_str()) != 0) {
      std::perror("ir_load_benchmark: symlink");
      status = 1;
      break;
    }
    made.push_back(link);
    const double cpuStart = cathedrix_bench::processSeconds();
    const auto wallStart = std::chrono::steady_clock::now();
    const cathedrix::Status set = host.setIRFilename(link);
    const auto record = host.waitForLoad(std::chrono::seconds(60));
    const double cpuSeconds = cathedrix_bench::processSeconds() - cpuStart;
    const double wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    if (!set.ok() || !record.ok() || record.value.status != kIRLoadingStatus_Loaded) {
      std::fprintf(stderr, "ir_load_benchmark: round %d: the load failed (status %d)\n", round + 1,
                   static_cast<int>(record.value.status));
      status = 1;
      break;
    }
    cpu.push_back(cpuSeconds);
    wall.push_back(wallSeconds);
    std::printf("  round %d: %.4f s CPU, %.4f s wall\n", round + 1, cpuSeconds, wallSeconds);
  }
  std::vector<double> rebuildCpu, rebuildWall;
  host.setParameter(kCathedrixParam_Decay, 60.0f);
  host.waitForLoad(std::chrono::seconds(60));
  for (int round = 0; status == 0 && round < rounds; ++round) {
    const double cpuStart = cathedrix_bench::processSeconds();
    const auto wallStart = std::chrono::steady_clock::now();
    const cathedrix::Status set = host.setParameter(kCathedrixParam_Stretch, 105.0f + 5.0f * static_cast<float>(round % 7));
    const auto record = host.waitForLoad(std::chrono::seconds(60));
    const double cpuSeconds = cathedrix_bench::processSeconds() - cpuStart;
    const double wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    if (!set.ok() || !record.ok() || record.value.status != kIRLoadingStatus_Loaded) {
      std::fprintf(stderr, "ir_load_benchmark: rebuild %d failed (status %d)\n", round + 1,
                   static_cast<int>(record.value.status));
      status = 1;
      break;
    }
    rebuildCpu.push_back(cpuSeconds);
    rebuildWall.push_back(wallSeconds);
    std::printf("  rebuild %d: %.4f s CPU, %.4f s wall\n", round + 1, cpuSeconds, wallSeconds);
  }
  for (const std::string& path : made) unlink(path.c_str());
  rmdir(folder.c_str());
  if (cpu.empty()) return status ? status : 1;
  using cathedrix_bench::median;
  if (!rebuildCpu.empty())
    std::printf("rebuild for a new shape, median: %.4f s CPU (process, all threads), %.4f s wall\n",
                median(rebuildCpu), median(rebuildWall));
  std::printf("first load (FFT plans of new sizes made): %.4f s CPU\n", cpu.front());
  std::printf("median: %.4f s CPU (process, all threads), %.4f s wall; best %.4f s CPU\n", median(cpu), median(wall),
              *std::min_element(cpu.begin(), cpu.end()));
  return status;
}
