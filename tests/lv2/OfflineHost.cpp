/*
 * Plays the part of an LV2 host inside the test process, through lilv. One shared World holds the
 * loaded bundle and the numbering of URIs, and an OfflineHost on top of it owns one plug-in
 * instance with its port buffers. A run delivers the queued messages, renders, collects the
 * plug-in's notifications and then carries out the jobs it scheduled, on the caller's thread, so
 * what a job leads the plug-in to report shows up in a later run. Messages and control values set
 * between runs take effect at the next one, and idle makes such a round with no audio. The caller
 * activates the instance before the first run.
 */
#include "tests/lv2/OfflineHost.h"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>

namespace lv2test {

namespace {

// Bytes of each atom buffer, header included: the plug-in is offered 65536 - 8 = 65528 bytes for
// its notifications.
constexpr std::size_t kAtomBufferSize = 1 << 16;
// Jobs that may wait at once. Those runWork has already done still count until it clears the list
// at its end.
constexpr std::size_t kMaxJobs = 64;

}  // namespace

// ----------------------------------------------------------------- world

std::string bundlePath() {
  // A variable that is set but empty counts as unset.
  const char* chosen = std::getenv("CATHEDRIX_LV2_BUNDLE");
  return chosen && *chosen ? chosen : CATHEDRIX_LV2_BUILD_BUNDLE;
}

// Built on first use and shared by every host of the process, so a URID means the same to all of
// them.
World& World::get() {
  static World world;
  return world;
}

// Only the one bundle is loaded besides lilv's specifications and classes, so plug-ins installed
// on the machine cannot stand in for the one under test. A CATHEDRIX_LOG already in the
// environment is kept.
World::World() : world_(lilv_world_new()) {
  // The C callbacks cannot capture anything: the handle brings them back to this object.
  map_.handle = this;
  map_.map = [](LV2_URID_Map_Handle h, const char* uri) { return static_cast<World*>(h)->map(uri); };
  unmap_.handle = this;
  unmap_.unmap = [](LV2_URID_Unmap_Handle h, LV2_URID id) { return static_cast<World*>(h)->unmap(id); };
  // The effect's log lines only when asked for.
  setenv("CATHEDRIX_LOG", "off", 0);
  lilv_world_load_specifications(world_);
  lilv_world_load_plugin_classes(world_);
  std::string uri = std::string("file://") + bundlePath();
  if (uri.back() != '/') uri += '/';
  LilvNode* node = lilv_new_uri(world_, uri.c_str());
  lilv_world_load_bundle(world_, node);
  lilv_node_free(node);
}

// Null when the bundle has no such plug-in. The result belongs to the world: callers do not free
// it.
const LilvPlugin* World::plugin(const std::string& uri) const {
  LilvNode* node = lilv_new_uri(world_, uri.c_str());
  const LilvPlugin* p = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), node);
  lilv_node_free(node);
  return p;
}

// Ids count from 1, as LV2 reserves 0: the first URI is stored at index 0 and gets the size after
// that, 1. A known URI gets its old id back. The lock lets plug-in threads map while the host
// does.
LV2_URID World::map(const std::string& uri) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = ids_.find(uri);
  if (found != ids_.end()) return found->second;
  // Held through a pointer, so the text stays in place when the list grows: unmap hands out its
  // address and the receiver keeps it beyond the lock.
  uris_.emplace_back(new std::string(uri));
  const LV2_URID id = static_cast<LV2_URID>(uris_.size());
  ids_[uri] = id;
  return id;
}

// The inverse of map: id 1 is index 0. Zero and ids not yet given out yield null.
const char* World::unmap(LV2_URID urid) {
  std::lock_guard<std::mutex> lock(mutex_);
  return urid >= 1 && urid <= uris_.size() ? uris_[urid - 1]->c_str() : nullptr;
}

// ------------------------------------------------------------------ host

OfflineHost::OfflineHost(const std::string& uri, double sampleRate, int maxBlock, int nominalBlock,
                         const HostFeatures& given)
    : maxBlock_(maxBlock), maxBlockValue_(maxBlock), nominalBlockValue_(nominalBlock) {
  // The order of the set-up matters: options and features are complete before the plug-in sees
  // them, and the port buffers have their final size before they are connected.
  World& w = World::get();
  plugin_ = w.plugin(uri);
  // An unknown URI throws, while a failed instantiation only leaves instance_ null, for tests that
  // withhold a feature.
  if (!plugin_) throw std::runtime_error("plug-in not found: " + uri);
  const LV2_URID atomInt = w.map(LV2_ATOM__Int);
  // An option holds the address of its value, here a member, so the value must live as long as the
  // instance may read it.
  options_.push_back({LV2_OPTIONS_INSTANCE, 0, w.map(LV2_BUF_SIZE__maxBlockLength), sizeof(std::int32_t), atomInt,
                      &maxBlockValue_});
  // A nominal length of 0 or less leaves this option out altogether.
  if (nominalBlock > 0)
    options_.push_back({LV2_OPTIONS_INSTANCE, 0, w.map(LV2_BUF_SIZE__nominalBlockLength), sizeof(std::int32_t),
                        atomInt, &nominalBlockValue_});
  // The list has no count: an entry with key 0 and no value ends it.
  options_.push_back({LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr});
  schedule_.handle = this;
  schedule_.schedule_work = &OfflineHost::scheduleWork;
  log_.handle = this;
  log_.printf = &OfflineHost::logPrintf;
  log_.vprintf = &OfflineHost::logVPrintf;
  // Each flag of the given features can withhold something, to see how the plug-in copes without
  // it.
  if (given.map) {
    featureStorage_.push_back({LV2_URID__map, w.mapFeature()});
    featureStorage_.push_back({LV2_URID__unmap, w.unmapFeature()});
  }
  // options_ gets no more entries from here on, so its address stays good. The bounded block
  // length is a bare promise and carries no data.
  if (given.options) {
    featureStorage_.push_back({LV2_OPTIONS__options, options_.data()});
    featureStorage_.push_back({LV2_BUF_SIZE__boundedBlockLength, nullptr});
  }
  if (given.worker) featureStorage_.push_back({LV2_WORKER__schedule, &schedule_});
  if (given.log) featureStorage_.push_back({LV2_LOG__log, &log_});
  // Pointers are taken only once featureStorage_ is full, since a later push_back could move its
  // entries. A null pointer ends the list.
  for (const LV2_Feature& f : featureStorage_) features_.push_back(&f);
  features_.push_back(nullptr);
  // With this capacity and the limit in scheduleWork, queuing a job during a render does not
  // allocate.
  pending_.reserve(kMaxJobs);
  // Looked up once, because map takes a lock and builds a string, which the quiet path of run
  // avoids.
  sequence_ = w.map(LV2_ATOM__Sequence);
  chunk_ = w.map(LV2_ATOM__Chunk);

  const uint32_t ports = lilv_plugin_get_num_ports(plugin_);
  // The plug-in is given the addresses of these elements, so the vector must not be resized
  // afterwards.
  controls_.assign(ports, 0.0f);
  controlBuffer_.assign(kAtomBufferSize, 0);
  notifyBuffer_.assign(kAtomBufferSize, 0);
  LilvNode* audio = lilv_new_uri(w.world(), LV2_CORE__AudioPort);
  LilvNode* input = lilv_new_uri(w.world(), LV2_CORE__InputPort);
  LilvNode* control = lilv_new_uri(w.world(), LV2_CORE__ControlPort);
  LilvNode* atom = lilv_new_uri(w.world(), LV2_ATOM__AtomPort);
  // Before the loop, which connects ports as it finds them. Without an instance the loop still
  // collects the symbols and defaults.
  instance_ = lilv_plugin_instantiate(plugin_, sampleRate, features_.data());
  for (uint32_t i = 0; i < ports; ++i) {
    const LilvPort* port = lilv_plugin_get_port_by_index(plugin_, i);
    portIndex_[lilv_node_as_string(lilv_port_get_symbol(plugin_, port))] = i;
    const bool in = lilv_port_is_a(plugin_, port, input);
    if (lilv_port_is_a(plugin_, port, audio)) {
      (in ? audioIn_ : audioOut_).push_back(i);
    } else if (lilv_port_is_a(plugin_, port, control)) {
      LilvNode* def = nullptr;
      lilv_port_get_range(plugin_, port, &def, nullptr, nullptr);
      // A port with no default, as outputs often are, starts at 0.
      controls_[i] = def ? lilv_node_as_float(def) : 0.0f;
      lilv_node_free(def);
      if (instance_) lilv_instance_connect_port(instance_, i, &controls_[i]);
    } else if (lilv_port_is_a(plugin_, port, atom)) {
      // Room for one atom port in each direction.
      if (in) controlPort_ = i; else notifyPort_ = i;
      // Without the map feature the plug-in has no URIDs to read atoms by, and its atom ports stay
      // unconnected.
      if (instance_ && given.map) lilv_instance_connect_port(instance_, i, in ? controlBuffer_.data() : notifyBuffer_.data());
    }
  }
  lilv_node_free(audio);
  lilv_node_free(input);
  lilv_node_free(control);
  lilv_node_free(atom);
  // Counted from the inputs but used for the outputs too in idle and process, which therefore need
  // as many outputs as inputs.
  channels_ = static_cast<unsigned>(audioIn_.size());
  if (instance_)
    worker_ = static_cast<const LV2_Worker_Interface*>(lilv_instance_get_extension_data(instance_, LV2_WORKER__interface));
}

// Runs before the members go, so the port buffers and the log still exist while the plug-in cleans
// up.
OfflineHost::~OfflineHost() {
  if (instance_) lilv_instance_free(instance_);
}

void OfflineHost::activate() { lilv_instance_activate(instance_); }
void OfflineHost::deactivate() { lilv_instance_deactivate(instance_); }

// Writes straight into the connected port, to be read at the next run. An unknown symbol throws
// std::out_of_range.
void OfflineHost::setControl(const std::string& symbol, float value) { controls_.at(portIndex_.at(symbol)) = value; }
// For an output port this is what the plug-in last wrote there.
float OfflineHost::control(const std::string& symbol) const { return controls_.at(portIndex_.at(symbol)); }

// Builds a patch:Set message of the IR's path and queues it for the next run. The buffer's 1024
// spare bytes hold the headers, keys and padding around the path.
void OfflineHost::sendPath(const std::string& path, bool withZero) {
  World& w = World::get();
  std::vector<std::uint8_t> buffer(path.size() + 1024);
  LV2_Atom_Forge forge;
  lv2_atom_forge_init(&forge, w.mapFeature());
  lv2_atom_forge_set_buffer(&forge, buffer.data(), buffer.size());
  LV2_Atom_Forge_Frame frame;
  lv2_atom_forge_object(&forge, &frame, 0, w.map(LV2_PATCH__Set));
  lv2_atom_forge_key(&forge, w.map(LV2_PATCH__property));
  lv2_atom_forge_urid(&forge, w.map("https://cathedrix.quillmoss.org/plugins/cathedrix#ir"));
  lv2_atom_forge_key(&forge, w.map(LV2_PATCH__value));
  if (withZero) {
    lv2_atom_forge_path(&forge, path.c_str(), static_cast<uint32_t>(path.size()));
  } else {
    // The body is exactly the path's bytes, followed (in the buffer) by
    // bytes that are not zero, as a careless host leaves them.
    lv2_atom_forge_atom(&forge, static_cast<uint32_t>(path.size()), w.map(LV2_ATOM__Path));
    lv2_atom_forge_raw(&forge, path.data(), static_cast<uint32_t>(path.size()));
    // Padding fills up to a multiple of 8: for a path of 13 bytes it adds 3 zeros, which the
    // memset turns into 'x'. A path of 16 bytes gets none, and the memset then covers nothing.
    const std::size_t at = forge.offset;
    lv2_atom_forge_pad(&forge, static_cast<uint32_t>(path.size()));
    std::memset(buffer.data() + at, 'x', forge.offset - at);
  }
  lv2_atom_forge_pop(&forge, &frame);
  const auto* atom = reinterpret_cast<const LV2_Atom*>(buffer.data());
  // An atom's size leaves out its own header, so that is added. The queue keeps a copy, as the
  // buffer ends with this call.
  queuedMessages_.emplace_back(buffer.data(), buffer.data() + sizeof(LV2_Atom) + atom->size);
}

// Queues a patch:Get that names no property. The message has a fixed size, well within 256 bytes.
void OfflineHost::sendGet() {
  World& w = World::get();
  std::vector<std::uint8_t> buffer(256);
  LV2_Atom_Forge forge;
  lv2_atom_forge_init(&forge, w.mapFeature());
  lv2_atom_forge_set_buffer(&forge, buffer.data(), buffer.size());
  LV2_Atom_Forge_Frame frame;
  lv2_atom_forge_object(&forge, &frame, 0, w.map(LV2_PATCH__Get));
  lv2_atom_forge_pop(&forge, &frame);
  const auto* atom = reinterpret_cast<const LV2_Atom*>(buffer.data());
  queuedMessages_.emplace_back(buffer.data(), buffer.data() + sizeof(LV2_Atom) + atom->size);
}

// Queues a patch:Set with a boolean value, in the same form as sendPath but for a property of the
// caller's choice.
void OfflineHost::sendBool(const std::string& property, bool value) {
  World& w = World::get();
  std::vector<std::uint8_t> buffer(256);
  LV2_Atom_Forge forge;
  lv2_atom_forge_init(&forge, w.mapFeature());
  lv2_atom_forge_set_buffer(&forge, buffer.data(), buffer.size());
  LV2_Atom_Forge_Frame frame;
  lv2_atom_forge_object(&forge, &frame, 0, w.map(LV2_PATCH__Set));
  lv2_atom_forge_key(&forge, w.map(LV2_PATCH__property));
  lv2_atom_forge_urid(&forge, w.map(property));
  lv2_atom_forge_key(&forge, w.map(LV2_PATCH__value));
  lv2_atom_forge_bool(&forge, value);
  lv2_atom_forge_pop(&forge, &frame);
  const auto* atom = reinterpret_cast<const LV2_Atom*>(buffer.data());
  queuedMessages_.emplace_back(buffer.data(), buffer.data() + sizeof(LV2_Atom) + atom->size);
}

// Packs the queued messages into one sequence in the order they were sent, all at frame 0 of the
// coming block. Together with their headers they must fit the control buffer.
void OfflineHost::writeControl() {
  World& w = World::get();
  LV2_Atom_Forge forge;
  lv2_atom_forge_init(&forge, w.mapFeature());
  lv2_atom_forge_set_buffer(&forge, controlBuffer_.data(), controlBuffer_.size());
  LV2_Atom_Forge_Frame frame;
  lv2_atom_forge_sequence_head(&forge, &frame, 0);
  for (const auto& message : queuedMessages_) {
    lv2_atom_forge_frame_time(&forge, 0);
    lv2_atom_forge_write(&forge, message.data(), static_cast<uint32_t>(message.size()));
  }
  lv2_atom_forge_pop(&forge, &frame);
  queuedMessages_.clear();
  // The output sequence: its capacity, as hosts announce it.
  auto* notify = reinterpret_cast<LV2_Atom*>(notifyBuffer_.data());
  // Needed before every run: the plug-in replaces this header with that of its own sequence, so
  // the last run's size would otherwise pass for the capacity.
  notify->size = static_cast<uint32_t>(notifyBuffer_.size() - sizeof(LV2_Atom));
  notify->type = chunk_;
}

void OfflineHost::run(const std::vector<const float*>& input, const std::vector<float*>& output,
                      std::uint32_t frames) {
  // Audio ports are connected anew on each call, as the caller may bring other buffers. The cast
  // is there because LV2 takes input buffers as plain pointers too.
  for (std::size_t c = 0; c < audioIn_.size(); ++c)
    lilv_instance_connect_port(instance_, audioIn_[c], const_cast<float*>(input[c]));
  for (std::size_t c = 0; c < audioOut_.size(); ++c) lilv_instance_connect_port(instance_, audioOut_[c], output[c]);
  if (queuedMessages_.empty()) {
    // Nothing to send: an empty sequence, cheaply, so run's caller stays
    // free of allocations.
    auto* seq = reinterpret_cast<LV2_Atom_Sequence*>(controlBuffer_.data());
    // The body alone, 8 bytes, means that no event follows. Unit 0 counts time in frames.
    seq->atom.size = sizeof(LV2_Atom_Sequence_Body);
    seq->atom.type = sequence_;
    seq->body.unit = 0;
    seq->body.pad = 0;
    auto* notify = reinterpret_cast<LV2_Atom*>(notifyBuffer_.data());
    notify->size = static_cast<uint32_t>(notifyBuffer_.size() - sizeof(LV2_Atom));
    notify->type = chunk_;
  } else {
    writeControl();
  }
  // The hook encloses the plug-in's run and nothing else, so what it measures leaves out
  // readNotify and runWork, which may allocate.
  if (runHook) runHook(true);
  lilv_instance_run(instance_, frames);
  if (runHook) runHook(false);
  // Reads the notifications while they are there: the next run resets the buffer. Jobs come last,
  // outside the render call, as a worker's would.
  readNotify();
  runWork();
}

// Zero frames let messages, notifications and jobs through without moving the audio on. The ports
// still get a real address, and one float serves them all since no sample is due.
void OfflineHost::idle() {
  std::vector<const float*> in(channels_, nullptr);
  std::vector<float*> out(channels_, nullptr);
  float dummy[1] = {0};
  for (auto& p : in) p = dummy;
  for (auto& p : out) p = dummy;
  run(in, out, 0);
}

void OfflineHost::readNotify() {
  World& w = World::get();
  const LV2_URID set = w.map(LV2_PATCH__Set), property = w.map(LV2_PATCH__property), value = w.map(LV2_PATCH__value);
  const LV2_URID object = w.map(LV2_ATOM__Object), atomInt = w.map(LV2_ATOM__Int), atomFloat = w.map(LV2_ATOM__Float);
  const auto* seq = reinterpret_cast<const LV2_Atom_Sequence*>(notifyBuffer_.data());
  // Still the chunk type set before the run: the plug-in wrote no sequence.
  if (seq->atom.type != w.map(LV2_ATOM__Sequence)) return;
  LV2_ATOM_SEQUENCE_FOREACH(seq, event) {
    if (event->body.type != object) continue;
    const auto* obj = reinterpret_cast<const LV2_Atom_Object*>(&event->body);
    if (obj->body.otype != set) continue;
    // The lookup leaves these null for a key the object lacks, and such a message is skipped.
    const LV2_Atom* p = nullptr;
    const LV2_Atom* v = nullptr;
    lv2_atom_object_get(obj, property, &p, value, &v, 0);
    if (!p || !v) continue;
    Notification n;
    const char* uri = w.unmap(reinterpret_cast<const LV2_Atom_URID*>(p)->body);
    n.property = uri ? uri : "";
    // Integers and floats both end up in number, and other types are taken as text. Text stops at
    // the first zero or at the atom's size, so a body without a terminator is not overrun.
    if (v->type == atomInt)
      n.number = reinterpret_cast<const LV2_Atom_Int*>(v)->body;
    else if (v->type == atomFloat)
      n.number = reinterpret_cast<const LV2_Atom_Float*>(v)->body;
    else
      n.text.assign(static_cast<const char*>(LV2_ATOM_BODY_CONST(v)),
                    strnlen(static_cast<const char*>(LV2_ATOM_BODY_CONST(v)), v->size));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(v);
    // The whole atom with its header, for checks of the exact type and bytes: 8 + 4 = 12 bytes for
    // an integer.
    n.value.assign(bytes, bytes + sizeof(LV2_Atom) + v->size);
    notifications_.push_back(n);
  }
}

void OfflineHost::runWork() {
  // Jobs may queue more jobs: take them as they come.
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    // A copy, so the job's data does not depend on the list that the work itself may add to.
    const Job job = pending_[i];
    if (worker_) worker_->work(lilv_instance_get_handle(instance_), &OfflineHost::respond, this, job.size, job.data);
  }
  // Keeps the capacity reserved in the constructor.
  pending_.clear();
}

// Called by the plug-in. The data is copied because it is only good during the call. A full list
// or an oversized job is refused, not cut. pending_ has no lock, so calls belong on the thread
// that drives this host.
LV2_Worker_Status OfflineHost::scheduleWork(LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data) {
  auto* self = static_cast<OfflineHost*>(handle);
  if (self->pending_.size() >= kMaxJobs || size > sizeof(Job::data)) return LV2_WORKER_ERR_NO_SPACE;
  self->pending_.emplace_back();
  Job& job = self->pending_.back();
  job.size = size;
  std::memcpy(job.data, data, size);
  return LV2_WORKER_SUCCESS;
}

// Passes the answer on at once, while work is still running, rather than at the next run. Both are
// on one thread and cannot overlap with a render. A plug-in may leave work_response out.
LV2_Worker_Status OfflineHost::respond(LV2_Worker_Respond_Handle handle, uint32_t size, const void* data) {
  auto* self = static_cast<OfflineHost*>(handle);
  if (self->worker_ && self->worker_->work_response)
    self->worker_->work_response(lilv_instance_get_handle(self->instance_), size, data);
  return LV2_WORKER_SUCCESS;
}

// Renders the input plus tail frames of silence and returns output of that whole length. Block
// sizes are used in turn and start over at the end of the list, which must not be empty or all
// zeros, and none may exceed maxBlock_. Channels the input lacks are silent, and surplus ones are
// ignored.
std::vector<std::vector<float>> OfflineHost::process(const std::vector<std::vector<float>>& input,
                                                     const std::vector<std::uint32_t>& blocks, std::size_t tail) {
  const std::size_t length = (input.empty() ? 0 : input[0].size()) + tail;
  std::vector<std::vector<float>> padded(channels_, std::vector<float>(length, 0.0f));
  // The first channel sets the length, so no other may be longer.
  for (unsigned c = 0; c < channels_ && c < input.size(); ++c) std::copy(input[c].begin(), input[c].end(), padded[c].begin());
  std::vector<std::vector<float>> output(channels_, std::vector<float>(length, 0.0f));
  // Separate buffers per block, as a host's are.
  std::vector<std::vector<float>> inBlock(channels_, std::vector<float>(maxBlock_)),
      outBlock(channels_, std::vector<float>(maxBlock_));
  std::vector<const float*> in(channels_);
  std::vector<float*> out(channels_);
  std::size_t done = 0, b = 0;
  while (done < length) {
    // The last block is cut to what is left: 1000 frames in blocks of 512 make 512 and 488.
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(blocks[b++ % blocks.size()], length - done));
    for (unsigned c = 0; c < channels_; ++c) {
      std::copy(padded[c].begin() + done, padded[c].begin() + done + n, inBlock[c].begin());
      in[c] = inBlock[c].data();
      out[c] = outBlock[c].data();
    }
    run(in, out, n);
    for (unsigned c = 0; c < channels_; ++c) std::copy(outBlock[c].begin(), outBlock[c].begin() + n, output[c].begin() + done);
    done += n;
  }
  return output;
}

// Returns the first status other than 0 that follows a 0, or -1 once the time is up. A status from
// before the load does not count: of 2, 0, 2 the last one is returned.
int OfflineHost::waitForLoad(std::chrono::milliseconds timeout) {
  const std::string status = "https://cathedrix.quillmoss.org/plugins/cathedrix#loadingStatus";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Only what arrives from here on is looked at, so call this before any run that could already
  // report the start of the load.
  std::size_t seen = notifications_.size();
  bool started = false;
  while (std::chrono::steady_clock::now() < deadline) {
    idle();
    for (; seen < notifications_.size(); ++seen) {
      if (notifications_[seen].property != status) continue;
      if (notifications_[seen].number == 0)
        started = true;
      else if (started)
        return static_cast<int>(notifications_[seen].number);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

// The newest match, or null. The pointer goes into the list of notifications and may dangle after
// the next run adds to it.
const Notification* OfflineHost::latest(const std::string& property) const {
  for (auto it = notifications_.rbegin(); it != notifications_.rend(); ++it)
    if (it->property == property) return &*it;
  return nullptr;
}

// Called by lilv while saving, once for a port. Null keeps the port out of the state.
const void* OfflineHost::portValue(const char* symbol, void* user, uint32_t* size, uint32_t* type) {
  auto* self = static_cast<OfflineHost*>(user);
  auto found = self->portIndex_.find(symbol);
  if (found == self->portIndex_.end()) return nullptr;
  const LilvPort* port = lilv_plugin_get_port_by_index(self->plugin_, found->second);
  LilvNode* input = lilv_new_uri(World::get().world(), LV2_CORE__InputPort);
  LilvNode* control = lilv_new_uri(World::get().world(), LV2_CORE__ControlPort);
  // Only control inputs are settings: audio, atoms and the plug-in's own output values are not
  // saved.
  const bool saved = lilv_port_is_a(self->plugin_, port, input) && lilv_port_is_a(self->plugin_, port, control);
  lilv_node_free(input);
  lilv_node_free(control);
  if (!saved) return nullptr;
  *size = sizeof(float);
  *type = World::get().map(LV2_ATOM__Float);
  return &self->controls_[found->second];
}

// Called by lilv while restoring. Symbols the plug-in lacks and values that are not floats are
// passed over, and the rest reach the plug-in at the next run.
void OfflineHost::setPortValue(const char* symbol, void* user, const void* value, uint32_t size, uint32_t type) {
  auto* self = static_cast<OfflineHost*>(user);
  auto found = self->portIndex_.find(symbol);
  if (found == self->portIndex_.end() || size != sizeof(float) || type != World::get().map(LV2_ATOM__Float)) return;
  std::memcpy(&self->controls_[found->second], value, sizeof(float));
}

// Has the plug-in save its own state, adds the control inputs through portValue and writes both to
// state.ttl. The folder is created with its parents if need be.
bool OfflineHost::saveState(const std::string& folder) {
  World& w = World::get();
  std::filesystem::create_directories(folder);
  // The save folder as copy and link folder too, as jalv does, so lilv
  // never deletes a file the state names.
  LilvState* state = lilv_state_new_from_instance(plugin_, instance_, w.mapFeature(), nullptr, folder.c_str(),
                                                  folder.c_str(), folder.c_str(), &OfflineHost::portValue, this,
                                                  LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features_.data());
  if (!state) return false;
  lilv_state_set_label(state, "Saved by the offline host");  // as jalv and Ardour name theirs
  const int result = lilv_state_save(w.world(), w.mapFeature(), w.unmapFeature(), state, nullptr, folder.c_str(),
                                     "state.ttl");
  lilv_state_free(state);
  return result == 0;
}

// False when the file cannot be read as a state. True does not say that the plug-in accepted it,
// as lilv's restore returns nothing.
bool OfflineHost::restoreState(const std::string& folder) {
  World& w = World::get();
  LilvState* state = lilv_state_new_from_file(w.world(), w.mapFeature(), nullptr, (folder + "/state.ttl").c_str());
  if (!state) return false;
  // Work the plug-in schedules during the restore waits in pending_ until the next run or idle.
  lilv_state_restore(state, instance_, &OfflineHost::setPortValue, this, 0, features_.data());
  lilv_state_free(state);
  return true;
}

bool OfflineHost::restorePreset(const std::string& uri) {
  World& w = World::get();
  LilvNode* node = lilv_new_uri(w.world(), uri.c_str());
  // The bundle's manifest only points to a preset's data: without loading it here, the state could
  // not be built from the world.
  lilv_world_load_resource(w.world(), node);
  LilvState* state = lilv_state_new_from_world(w.world(), w.mapFeature(), node);
  lilv_node_free(node);
  if (!state) return false;
  lilv_state_restore(state, instance_, &OfflineHost::setPortValue, this, 0, features_.data());
  lilv_state_free(state);
  return true;
}

int OfflineHost::logPrintf(LV2_Log_Handle handle, LV2_URID type, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int n = logVPrintf(handle, type, format, arguments);
  va_end(arguments);
  return n;
}

// Lines over 4095 characters are cut, though the returned count is that of the full text. Plug-in
// threads may log at the same time, hence the lock. It is taken after unmap, so the two mutexes
// are never held together.
int OfflineHost::logVPrintf(LV2_Log_Handle handle, LV2_URID type, const char* format, va_list arguments) {
  auto* self = static_cast<OfflineHost*>(handle);
  char text[4096];
  const int n = std::vsnprintf(text, sizeof text, format, arguments);
  const char* uri = World::get().unmap(type);
  std::lock_guard<std::mutex> lock(self->logMutex_);
  self->logLines_.push_back({uri ? uri : "", text});
  return n;
}

// A copy made under the lock, so the caller can go through it while the plug-in logs on.
std::vector<LogLine> OfflineHost::logLines() const {
  std::lock_guard<std::mutex> lock(logMutex_);
  return logLines_;
}

// --------------------------------------------------------------- helpers

void writeSoundFile(const std::string& path, double sampleRate, const std::vector<std::vector<float>>& channels) {
  // Float samples keep their exact values, even beyond full scale, so a comparison is free of
  // rounding from the file.
  if (!testsupport::writeSoundFile(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, sampleRate, channels))
    throw std::runtime_error("cannot write " + path);
}

}  // namespace lv2test
