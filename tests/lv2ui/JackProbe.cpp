// A JACK client of the tests that plays into another client's two inputs
// and listens to its two outputs. Commands on standard input, one a line:
//   noise on | noise off   the outputs play noise, or silence
//   impulse                a unit impulse goes out; "tail ENERGY" is printed:
//                          the energy coming back from 64 frames after the
//                          impulse came back to half a second after it
// "connected" is printed once the ports are connected.
//
//   cathedrix_jack_probe CLIENT IN_LEFT IN_RIGHT OUT_LEFT OUT_RIGHT
#include <jack/jack.h>

#include <errno.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

namespace {

constexpr long kTailStart = 64, kTailEnd = 24000;

struct Probe {
  jack_client_t* client = nullptr;
  jack_port_t* out[2] = {nullptr, nullptr};
  jack_port_t* in[2] = {nullptr, nullptr};
  std::atomic<bool> noise{false};
  std::atomic<bool> impulse{false};  // asked for; the process thread sends it
  std::atomic<bool> measured{false};
  std::uint32_t seed = 1;
  // Process thread only.
  long since = -1;  // frames since the impulse went out, while measuring
  long found = -1;  // frames since it came back
  double energy = 0;
  std::atomic<double> result{0};
};

int Process(jack_nframes_t frames, void* argument) {
  auto& p = *static_cast<Probe*>(argument);
  float* out[2];
  const float* in[2];
  for (int c = 0; c < 2; ++c) {
    out[c] = static_cast<float*>(jack_port_get_buffer(p.out[c], frames));
    in[c] = static_cast<const float*>(jack_port_get_buffer(p.in[c], frames));
  }
  const bool noise = p.noise.load();
  for (jack_nframes_t i = 0; i < frames; ++i) {
    p.seed = p.seed * 1664525u + 1013904223u;
    const float value = noise ? 0.8f * (static_cast<float>(p.seed >> 8) / 8388608.0f - 1.0f) : 0.0f;
    out[0][i] = out[1][i] = value;
  }
  if (p.impulse.exchange(false)) {
    out[0][0] = out[1][0] = 1.0f;
    p.since = 0;
    p.found = -1;
    p.energy = 0;
  }
  if (p.since < 0) return 0;
  for (jack_nframes_t i = 0; i < frames; ++i, ++p.since) {
    // The impulse comes back a cycle or more later: measure from there.
    if (p.found < 0 && p.since > 0 && (std::fabs(in[0][i]) > 1e-3f || std::fabs(in[1][i]) > 1e-3f)) p.found = 0;
    if (p.found >= 0) {
      if (p.found >= kTailStart && p.found < kTailEnd)
        p.energy += static_cast<double>(in[0][i]) * in[0][i] + static_cast<double>(in[1][i]) * in[1][i];
      ++p.found;
    }
  }
  if (p.found >= kTailEnd || p.since > 4 * kTailEnd) {
    p.result.store(p.found >= 0 ? p.energy : -1.0);
    p.since = -1;
    p.measured.store(true);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fputs("usage: cathedrix_jack_probe CLIENT IN_LEFT IN_RIGHT OUT_LEFT OUT_RIGHT\n", stderr);
    return 2;
  }
  static Probe probe;
  probe.client = jack_client_open("probe", JackNoStartServer, nullptr);
  if (!probe.client) {
    std::fputs("cathedrix_jack_probe: no JACK server\n", stderr);
    return 1;
  }
  const char* names[] = {"out_1", "out_2", "in_1", "in_2"};
  for (int c = 0; c < 2; ++c) {
    probe.out[c] = jack_port_register(probe.client, names[c], JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    probe.in[c] = jack_port_register(probe.client, names[2 + c], JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  }
  jack_set_process_callback(probe.client, Process, &probe);
  if (jack_activate(probe.client) != 0) return 1;
  const std::string client = argv[1];
  // The other client may register its ports a moment after its window shows.
  auto join = [](const std::string& from, const std::string& to) {
    for (int i = 0; i < 100; ++i) {
      const int result = jack_connect(probe.client, from.c_str(), to.c_str());
      if (result == 0 || result == EEXIST) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  const bool connected = join("probe:out_1", client + ":" + argv[2]) && join("probe:out_2", client + ":" + argv[3]) &&
                         join(client + ":" + argv[4], "probe:in_1") && join(client + ":" + argv[5], "probe:in_2");
  if (!connected) {
    std::fprintf(stderr, "cathedrix_jack_probe: cannot connect to %s's ports\n", client.c_str());
    jack_client_close(probe.client);
    return 1;
  }
  std::puts("connected");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "noise on") {
      probe.noise = true;
    } else if (line == "noise off") {
      probe.noise = false;
    } else if (line == "impulse") {
      probe.measured = false;
      probe.impulse = true;
      for (int i = 0; i < 1000 && !probe.measured.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::printf("tail %g\n", probe.measured.load() ? probe.result.load() : -1.0);
      std::fflush(stdout);
    }
  }
  jack_client_close(probe.client);
  return 0;
}
