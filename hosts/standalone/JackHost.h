// The effect as a JACK client: two inputs, two outputs, rendered through the
// one typed client in JACK's process callback. PipeWire's JACK works the same.
//
// Threads: open, start, connectToSystemPorts and the destructor on the main
// thread; process() on JACK's real-time thread (the client's render path
// only: no allocation, no lock, no I/O); the buffer-size callback on a JACK
// thread while processing is suspended.
#pragma once

#include <jack/jack.h>

#include <memory>
#include <string>

#include "hosts/client/CathedrixClient.h"

namespace cathedrix::standalone {

class JackHost {
 public:
  // Connects to a running JACK server (never starts one) and opens and
  // prepares the effect at the server's rate and buffer size. NULL with
  // *error set when there is no server or the effect cannot be opened.
  static std::unique_ptr<JackHost> open(const std::string& clientName, std::string* error);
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

 private:
  JackHost() = default;
  static int process(jack_nframes_t frames, void* self);
  static int bufferSizeChanged(jack_nframes_t frames, void* self);

  jack_client_t* jack_ = nullptr;
  jack_port_t* inputs_[2] = {nullptr, nullptr};
  jack_port_t* outputs_[2] = {nullptr, nullptr};
  std::unique_ptr<CathedrixClient> effect_;
  bool active_ = false;
  jack_nframes_t preparedFrames_ = 0;  // the effect's maximum slice
};

}  // namespace cathedrix::standalone
