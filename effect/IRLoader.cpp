// The loader thread: started for a request when none runs, it takes the
// waiting request after each one and ends when there is none.

#include "effect/IRLoader.h"

#include <sched.h>

#include <cstring>
#include <utility>

#include "support/LogSink.h"

IRLoader::IRLoader(Work work) : work_(std::move(work)) {}

IRLoader::~IRLoader() { stop(); }

bool IRLoader::onLoaderThread() const { return loaderThread_.load() == std::this_thread::get_id(); }

std::uint64_t IRLoader::posted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return posted_;
}

bool IRLoader::started() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return startedSinceCancel_;
}

void IRLoader::cancelJobs() {
  if (running_) running_->cancel.store(true);
  if (waiting_) waiting_->cancel.store(true);
  waiting_.reset();
}

bool IRLoader::post(IRRequest request) {
  auto job = std::make_shared<Job>();
  job->request = std::move(request);
  if (onLoaderThread()) {
    // A listener of the running request: the thread is alive and takes this
    // one when the running one returns (unless a host thread is joining it).
    std::lock_guard<std::mutex> lock(mutex_);
    ++posted_;
    cancelJobs();
    if (!stopped_) waiting_ = job;
    return true;
  }
  std::lock_guard<std::mutex> control(control_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++posted_;
    cancelJobs();
    if (stopped_) return true;  // closing: dropped, as a cancelled request
    if (alive_) {
      waiting_ = job;  // it takes this one next
      return true;
    }
    // A new thread's first request is carried out even when it is cancelled
    // before the thread gets to it: it then ends at once, as "cancelled".
    running_ = job;
    alive_ = true;
    startedSinceCancel_ = true;
  }
  if (startThread()) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  alive_ = false;
  running_.reset();
  return false;
}

bool IRLoader::startThread() {
  // A thread that ended is joined first: it touches nothing any more.
  if (joinable_) {
    pthread_join(thread_, nullptr);
    joinable_ = false;
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  const int policy = SCHED_OTHER;
  sched_param parameters{};
  pthread_attr_getschedparam(&attributes, &parameters);
  LogSink::Line() << "LoadIR() default priority is " << parameters.sched_priority;
  parameters.sched_priority = sched_get_priority_min(policy);
  LogSink::Line() << "LoadIR() MIN PRIORITY IS " << parameters.sched_priority;
  pthread_attr_setinheritsched(&attributes, PTHREAD_EXPLICIT_SCHED);
  pthread_attr_setschedpolicy(&attributes, policy);
  pthread_attr_setschedparam(&attributes, &parameters);
  int error = pthread_create(&thread_, &attributes, &IRLoader::threadEntry, this);
  // Some systems refuse explicit scheduling; the default one will do.
  if (error != 0) error = pthread_create(&thread_, nullptr, &IRLoader::threadEntry, this);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    LogSink::Line(LogSink::Stream::Err) << "Cathedrix::LoadIR(): WARNING, couldn't start the loader thread ("
                                        << std::strerror(error) << ")";
    return false;
  }
  joinable_ = true;
  return true;
}

void* IRLoader::threadEntry(void* self) {
  static_cast<IRLoader*>(self)->run();
  return nullptr;
}

void IRLoader::run() {
  loaderThread_.store(std::this_thread::get_id());
  std::unique_lock<std::mutex> lock(mutex_);
  std::shared_ptr<Job> job = running_;
  while (job) {
    lock.unlock();
    work_(job->request, job->cancel);
    lock.lock();
    // The next one, unless a host thread is joining this thread: then what
    // a listener asked for meanwhile is dropped.
    job.reset();
    job.swap(waiting_);
    if (joining_ || stopped_) job.reset();
    running_ = job;
  }
  alive_ = false;
  loaderThread_.store(std::thread::id());
  lock.unlock();
  LogSink::Line() << "THREAD: exiting";
}

std::uint64_t IRLoader::cancelAndJoin(bool forGood) {
  if (onLoaderThread()) {
    // The thread cannot wait for itself: its request stops where it stands.
    std::lock_guard<std::mutex> lock(mutex_);
    if (forGood) stopped_ = true;
    cancelJobs();
    return posted_;
  }
  std::lock_guard<std::mutex> control(control_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (forGood) stopped_ = true;
    cancelJobs();
    joining_ = true;
  }
  if (joinable_) {
    pthread_join(thread_, nullptr);
    joinable_ = false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // What a listener posted while the thread was joined was dropped with it.
  waiting_.reset();
  joining_ = false;
  startedSinceCancel_ = false;
  return posted_;
}

std::uint64_t IRLoader::cancel() { return cancelAndJoin(false); }

void IRLoader::stop() { cancelAndJoin(true); }
