// The effect as a JACK client: two inputs, two outputs, rendered through the
// one typed client in JACK's process callback. PipeWire's JACK works the same.
//
// Threads: open, start, connectToSystemPorts and the destructor on the main
// thread; process() on JACK's real-time thread (the client's render path
// only: no allocation, no lock, no I/O); the buffer-size callback on a JACK
// thread while processing is suspended; the shutdown callback on a JACK
// thread (async-signal-safe calls only: it keeps the reason and raises the
// wakeup); serverGone() and shutdownReason() on the main thread after that.
#pragma once

#include <jack/jack.h>

#include <atomic>
#include <memory>
#include <string>

#include "hosts/client/CathedrixClient.h"
#include "hosts/standalone/Wakeup.h"

namespace cathedrix::standalone {

class JackHost {
 public:
  // Connects to a running JACK server (never starts one) and opens and
  // prepares the effect at the server's rate and buffer size. NULL with
  // *error set when there is no server or the effect cannot be opened.
  // `serverGone` (may be null) is raised when the server shuts down or
  // drops the client.
  static std::unique_ptr<JackHost> open(const std::string& clientName, Wakeup* serverGone, std::string* error);
  ~JackHost();
  JackHost(const JackHost&) = delete;
  JackHost& operator=(const JackHost&) = delete;

  CathedrixClient& effect() { return *effect_; }
  // Starts processing. False with *error set on failure.
  bool start(std::string* error);
  // Connects the system's capture ports to our inputs and our outputs to its
  // playback ports, as many as there are (up to two each); the count made.
  int connectToSystemPorts();
  std::string name() const;
  double sampleRate() const { return sampleRate_; }
  // True once the server has gone away (nothing is processed any more).
  bool serverGone() const { return gone_.load(std::memory_order_acquire); }
  // What the server said when it went, "" when it said nothing.
  std::string shutdownReason() const;

 private:
  JackHost() = default;
  static int process(jack_nframes_t frames, void* self);
  static int bufferSizeChanged(jack_nframes_t frames, void* self);
  static void shutDown(jack_status_t code, const char* reason, void* self);

  jack_client_t* jack_ = nullptr;
  jack_port_t* inputs_[2] = {nullptr, nullptr};
  jack_port_t* outputs_[2] = {nullptr, nullptr};
  std::unique_ptr<CathedrixClient> effect_;
  bool active_ = false;
  jack_nframes_t preparedFrames_ = 0;  // the effect's maximum slice
  double sampleRate_ = 0;
  Wakeup* goneWakeup_ = nullptr;
  std::atomic<bool> gone_{false};
  char goneReason_[256] = {};  // written before gone_ is set
};

}  // namespace cathedrix::standalone
