// What the wet path (pre-delay, equaliser, width, the gains' glides) costs
// beside the convolution: a stereo unit at 48 kHz with a 3 s IR renders the
// same noise in slices of 256, once with every wet-path stage at its neutral
// value (skipped) and once with all of them in. Each round renders its
// seconds of audio through both units in turns of a quarter of a second
// (neutral first, then shaped, then shaped first ...), so that both see the
// same machine; the CPU time of the whole process (worker threads included)
// is summed per unit. Prints the median of the rounds. With --silence, each
// unit then renders silence (told so, as a host that sees zeros does) until
// its tail has rung out, untimed, and as many rounds of silence, timed: the
// share of the noise's CPU time that silence costs through the whole unit
// (wet path, meters, the engine's rest). Run by hand:
//   wet_path_benchmark [--rounds N] [--seconds S] [--slice FRAMES] [--ir-seconds S] [--offline] [--silence]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/render/BenchSupport.h"
#include "effect/CathedrixParameters.h"
#include "hosts/client/CathedrixClient.h"

namespace {

[[noreturn]] void usage(int status) {
  std::fprintf(status ? stderr : stdout,
               "usage: wet_path_benchmark [--rounds N] [--seconds S] [--slice FRAMES] [--ir-seconds S] [--offline] "
               "[--silence]\n"
               "  --rounds N        rounds (default 5)\n"
               "  --seconds S       audio rendered through each unit per round (default 20)\n"
               "  --slice FRAMES    slice size (default 256)\n"
               "  --ir-seconds S    the IR's length (default 3)\n"
               "  --offline         the engine without worker threads (default: as a live host runs it)\n"
               "  --silence         then silence against the noise\n");
  std::exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  double seconds = 20.0, irSeconds = 3.0;
  unsigned slice = 256;
  bool offline = false, silence = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") usage(0);
    if (option == "--offline" || option == "--silence") {
      (option == "--offline" ? offline : silence) = true;
      continue;
    }
    if (i + 1 >= argc) usage(2);
    const char* value = argv[++i];
    if (option == "--rounds") rounds = std::max(1, std::atoi(value));
    else if (option == "--seconds") seconds = std::max(0.1, std::atof(value));
    else if (option == "--slice") slice = static_cast<unsigned>(std::max(1, std::atoi(value)));
    else if (option == "--ir-seconds") irSeconds = std::max(0.01, std::atof(value));
    else usage(2);
  }
  setenv("CATHEDRIX_LOG", "off", 0);
  const double rate = 48000.0;

  const std::string folder = cathedrix_bench::makeScratchFolder("wet-bench");
  if (folder.empty()) return 1;
  const std::string irFile = folder + "/hall.wav";
  if (!cathedrix_bench::writeHallIR(irFile, rate, irSeconds)) {
    std::fprintf(stderr, "wet_path_benchmark: cannot write %s\n", irFile.c_str());
    return 1;
  }

  // Two units, one per kind, so that neither glides between turns.
  std::unique_ptr<cathedrix::CathedrixClient> units[2];
  for (int kind = 0; kind < 2; ++kind) {
    units[kind] = cathedrix_bench::openEffect("wet_path_benchmark");
    if (!units[kind]) return 1;
    cathedrix::CathedrixClient& unit = *units[kind];
    if (!unit.setOfflineRender(offline).ok() || !unit.prepare(2, rate, slice).ok() || !unit.setIRFilename(irFile).ok() ||
        unit.waitForLoad(std::chrono::seconds(120)).value.status != kIRLoadingStatus_Loaded) {
      std::fprintf(stderr, "wet_path_benchmark: the unit did not take the IR\n");
      return 1;
    }
    if (kind == 1) {
      unit.setParameter(kCathedrixParam_PreDelay, 25.0f);
      unit.setParameter(kCathedrixParam_Width, 130.0f);
      unit.setParameter(kCathedrixParam_LowCut, 80.0f);
      unit.setParameter(kCathedrixParam_HighCut, 11000.0f);
      unit.setParameter(kCathedrixParam_PeakFrequency, 700.0f);
      unit.setParameter(kCathedrixParam_PeakGain, 4.0f);
    }
  }
  unlink(irFile.c_str());
  rmdir(folder.c_str());

  std::vector<float> noise[2];
  std::uint64_t state = 12345;
  for (auto& channel : noise) {
    channel.resize(slice * 64);
    for (float& x : channel) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      x = static_cast<float>(static_cast<double>(state >> 40) / 16777216.0 - 0.5) * 0.5f;
    }
  }
  std::vector<float> out[2] = {std::vector<float>(slice), std::vector<float>(slice)};
  const std::size_t slices = static_cast<std::size_t>(seconds * rate / slice);
  const std::size_t turn = std::max<std::size_t>(1, static_cast<std::size_t>(0.25 * rate / slice));
  std::printf("wet path: %.1f s IR, stereo at %.0f Hz, slices of %u, %.0f s per round, %d rounds, %s engine\n",
              irSeconds, rate, slice, seconds, rounds, offline ? "offline" : "live");
  std::size_t position = 0;
  auto renderTurn = [&](int kind, std::size_t count) {
    for (std::size_t n = 0; n < count; ++n) {
      const std::size_t at = ((position + n) % 64) * slice;
      const float* in[2] = {noise[0].data() + at, noise[1].data() + at};
      float* o[2] = {out[0].data(), out[1].data()};
      units[kind]->render(in, o, slice);
    }
  };
  // One untimed turn each first (pages touched, transforms planned).
  renderTurn(0, turn);
  renderTurn(1, turn);
  std::vector<double> cpu[2], cost;
  for (int round = 0; round < rounds; ++round) {
    double spent[2] = {0.0, 0.0};
    for (std::size_t done = 0, pair = 0; done < slices; done += turn, ++pair) {
      const std::size_t count = std::min(turn, slices - done);
      for (int i = 0; i < 2; ++i) {
        const int kind = (pair % 2 == 0) ? i : 1 - i;
        const double start = cathedrix_bench::processSeconds();
        renderTurn(kind, count);
        spent[kind] += cathedrix_bench::processSeconds() - start;
      }
      position += count;
    }
    cpu[0].push_back(spent[0]);
    cpu[1].push_back(spent[1]);
    cost.push_back(spent[1] / spent[0] - 1.0);
  }
  const double neutral = cathedrix_bench::median(cpu[0]), shaped = cathedrix_bench::median(cpu[1]);
  std::printf("neutral: %.4f s CPU per round (%.2f %% of real time)\n", neutral, 100.0 * neutral / seconds);
  std::printf("shaped:  %.4f s CPU per round (%.2f %% of real time)\n", shaped, 100.0 * shaped / seconds);
  std::printf("the wet path's stages cost %+.2f %% beside the neutral render (median of the rounds; %+.2f ... %+.2f %%)\n",
              100.0 * cathedrix_bench::median(cost), 100.0 * *std::min_element(cost.begin(), cost.end()),
              100.0 * *std::max_element(cost.begin(), cost.end()));
  if (!silence) return 0;

  std::vector<float> zeros(slice, 0.0f);
  const float* quiet[2] = {zeros.data(), zeros.data()};
  float* o[2] = {out[0].data(), out[1].data()};
  // The tail, the engine's largest partitions and a second more.
  const std::size_t ringOut = static_cast<std::size_t>((irSeconds + 1.0) * rate + 2 * 32768) / slice + 1;
  std::vector<double> quietCpu[2];
  for (int kind = 0; kind < 2; ++kind) {
    for (std::size_t n = 0; n < ringOut; ++n) units[kind]->render(quiet, o, slice, true);
    for (int round = 0; round < rounds; ++round) {
      const double start = cathedrix_bench::processSeconds();
      for (std::size_t n = 0; n < slices; ++n) units[kind]->render(quiet, o, slice, true);
      quietCpu[kind].push_back(cathedrix_bench::processSeconds() - start);
    }
  }
  for (int kind = 0; kind < 2; ++kind) {
    const double noisy = kind ? shaped : neutral, still = cathedrix_bench::median(quietCpu[kind]);
    std::printf("silence, %s: %.5f s CPU per round, %.2f %% of its noise\n", kind ? "shaped " : "neutral", still,
                100.0 * still / noisy);
  }
  return 0;
}
