/*
 * Ties a two-channel JACK client to one effect. Opening registers the ports, prepares the effect
 * and installs the callbacks, but nothing is processed until start() activates the client. From
 * then on JACK drives the work: each period passes the port buffers straight to the effect, and a
 * period larger than the prepared one makes it prepare again. When the server goes, the shutdown
 * callback leaves a reason and a flag for the main thread. The callbacks hold a plain pointer to
 * the host, so the client is closed before the effect is destroyed.
 */
#include "hosts/standalone/JackHost.h"

#include <cstring>

namespace cathedrix::standalone {

// `error` must not be null. Every early return destroys the half-built host, whose destructor
// closes the client if there is one.
std::unique_ptr<JackHost> JackHost::open(const std::string& clientName, Wakeup* serverGone, std::string* error) {
  std::unique_ptr<JackHost> host(new JackHost);
  host->goneWakeup_ = serverGone;
  jack_status_t status = static_cast<jack_status_t>(0);
  host->jack_ = jack_client_open(clientName.c_str(), JackNoStartServer, &status);
  if (!host->jack_) {
    *error = (status & JackServerFailed) || (status & JackServerError)
                 ? "no JACK server is running (start one, e.g. 'jackd -d dummy', or run under PipeWire's JACK)"
                 : "cannot connect to the JACK server (status " + std::to_string(static_cast<int>(status)) + ")";
    return nullptr;
  }
  const char* names[2][2] = {{"in_1", "in_2"}, {"out_1", "out_2"}};
  for (int c = 0; c < 2; ++c) {
    host->inputs_[c] = jack_port_register(host->jack_, names[0][c], JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    host->outputs_[c] = jack_port_register(host->jack_, names[1][c], JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    if (!host->inputs_[c] || !host->outputs_[c]) {
      *error = "cannot register the JACK ports";
      return nullptr;
    }
  }
  auto opened = CathedrixClient::open(CathedrixClient::OpenOptions{programFolder(), ""});
  if (!opened.ok()) {
    *error = "cannot open the effect: " + opened.status.text();
    return nullptr;
  }
  host->effect_ = std::move(opened.value);
  host->sampleRate_ = static_cast<double>(jack_get_sample_rate(host->jack_));
  const Status prepared = host->effect_->prepare(2, host->sampleRate_, jack_get_buffer_size(host->jack_));
  if (!prepared.ok()) {
    *error = "cannot prepare the effect: " + prepared.text();
    return nullptr;
  }
  // bufferSizeChanged() compares later periods with this to tell whether the effect must be
  // prepared again.
  host->preparedFrames_ = jack_get_buffer_size(host->jack_);
  // host.get() stays valid after the return, as moving the unique_ptr does not move the object.
  // The callbacks are set before activation, with the effect ready.
  jack_set_process_callback(host->jack_, &JackHost::process, host.get());
  jack_set_buffer_size_callback(host->jack_, &JackHost::bufferSizeChanged, host.get());
  jack_on_info_shutdown(host->jack_, &JackHost::shutDown, host.get());
  return host;
}

void JackHost::shutDown(jack_status_t, const char* reason, void* data) {
  auto* self = static_cast<JackHost*>(data);
  // Only the first shutdown counts; a later one must not rewrite the text while the main thread
  // may be reading it.
  if (self->gone_.load(std::memory_order_relaxed)) return;
  std::size_t n = 0;
  // Copies at most 255 characters and leaves room for the terminator. A null reason gives an empty
  // text.
  for (; reason && reason[n] && n + 1 < sizeof self->goneReason_; ++n) self->goneReason_[n] = reason[n];
  self->goneReason_[n] = '\0';
  // The release store comes after the text and pairs with the acquire load in serverGone(), so
  // whoever sees the flag also sees the whole reason. The wakeup is raised last, so the woken
  // thread finds the flag set.
  self->gone_.store(true, std::memory_order_release);
  if (self->goneWakeup_) self->goneWakeup_->raise();
}

std::string JackHost::shutdownReason() const { return serverGone() ? std::string(goneReason_) : std::string(); }

JackHost::~JackHost() {
  if (jack_) {
    // Deactivating makes sense only for a running client with its server still there; closing is
    // needed in either case to free the client.
    if (active_ && !serverGone()) jack_deactivate(jack_);
    jack_client_close(jack_);
  }
  effect_.reset();
}

bool JackHost::start(std::string* error) {
  if (jack_activate(jack_) != 0) {
    *error = "cannot activate the JACK client";
    return false;
  }
  active_ = true;
  return true;
}

std::string JackHost::name() const { return jack_ ? jack_get_client_name(jack_) : ""; }

// Call it after start(), as JACK connects only the ports of active clients.
int JackHost::connectToSystemPorts() {
  int made = 0;
  const char** capture = jack_get_ports(jack_, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsOutput);
  const char** playback = jack_get_ports(jack_, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsInput);
  for (int c = 0; c < 2; ++c) {
    // A physical capture port is an output in JACK's terms, since it supplies signal. The lists
    // end with a null entry, so with a single port the second round stops there.
    if (capture && capture[c] && jack_connect(jack_, capture[c], jack_port_name(inputs_[c])) == 0) ++made;
    if (playback && playback[c] && jack_connect(jack_, jack_port_name(outputs_[c]), playback[c]) == 0) ++made;
  }
  if (capture) jack_free(capture);
  if (playback) jack_free(playback);
  return made;
}

int JackHost::process(jack_nframes_t frames, void* data) {
  auto* self = static_cast<JackHost*>(data);
  const float* in[2];
  float* out[2];
  for (int c = 0; c < 2; ++c) {
    // The buffers are fetched anew each period, because JACK does not promise the same addresses
    // twice.
    in[c] = static_cast<const float*>(jack_port_get_buffer(self->inputs_[c], frames));
    out[c] = static_cast<float*>(jack_port_get_buffer(self->outputs_[c], frames));
  }
  // On failure the outputs are cleared so that no stale samples are played. Returning 0 keeps the
  // client running.
  if (!self->effect_->render(in, out, frames).ok()) {
    for (int c = 0; c < 2; ++c) std::memset(out[c], 0, frames * sizeof(float));
  }
  return 0;
}

// Processing is suspended here. Smaller slices than prepared the effect
// takes as they come, with its engine's frame changed to them (so that a new
// IR still comes in within one period); a larger maximum needs it prepared
// again, and the IR it was loading or using is asked for again after that.
int JackHost::bufferSizeChanged(jack_nframes_t frames, void* data) {
  auto* self = static_cast<JackHost*>(data);
  CathedrixClient& effect = *self->effect_;
  effect.setNominalFramesPerSlice(frames);
  // Prepared for 256, a change to 1024 goes on below; a later change to 512 returns here, because
  // 1024 still covers it.
  if (frames <= self->preparedFrames_) return 0;
  // Both answers are taken before uninitialize(). The path in the loading status comes first, and
  // the file in use stands in when that one is empty.
  Result<IRLoadingStatus> status = effect.loadingStatus();
  Result<std::string> inUse = effect.irFilename();
  effect.uninitialize();
  if (!effect.setMaximumFramesPerSlice(frames).ok() || !effect.initialize().ok()) return 1;
  self->preparedFrames_ = frames;
  const std::string path = status.ok() && status.value.path[0] ? std::string(status.value.path)
                                                                : (inUse.ok() ? inUse.value : std::string());
  if (!path.empty()) effect.setIRFilename(path);
  return 0;
}

}  // namespace cathedrix::standalone
