// The effect's loader: one background thread, at the lowest priority, that
// carries out IR requests off the host's threads, one at a time.
//
// Newest wins: posting a request cancels the one running (through its own
// cancel flag) and replaces one still waiting, so at most one waits and the
// latest asked for is the one that ends up in use.
//
// Threads. post and cancel: host threads, and the loader thread itself (a
// listener called while a request is carried out); there they never wait,
// since the thread cannot wait for itself. stop: host threads. The work
// function runs on the loader thread only.
//
// Locks: control_ (host threads only) is held while a thread is started or
// joined; mutex_ guards the slot, the running request and the flags, and is
// never held while the work function runs or while waiting. control_ is taken
// before mutex_ and before any lock of the owner (the joined thread may take
// them), so the owner never calls in here while holding one of its locks.
//
// Lifetime: stop() cancels everything and joins the thread. The owner calls
// it before anything the work function reaches is destroyed; the destructor
// stops too, as a last resort.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "Convolver/ConvolverTypes.h"
#include "effect/ResponseShape.h"

// What the loader is asked for: the response to build from one file. A
// rebuild of the response from the same file with other settings is a
// request of this same kind (its settings go beside the path): it replaces
// and cancels the others, and is replaced and cancelled by them, the same
// way.
struct IRRequest {
  explicit IRRequest(std::string file = std::string(), ResponseShape asShaped = ResponseShape{}, bool rebuild = false)
      : path(std::move(file)), shape(asShaped), reshape(rebuild) {}
  std::string path;
  // How the response of the file is shaped.
  ResponseShape shape;
  // A rebuild asked for by a change of the shape (not a load): it waits a
  // moment first, so that a run of changes (automation, a knob turned) is
  // carried out once, with the newest shape.
  bool reshape = false;
};

class IRLoader {
 public:
  // Carries out one request on the loader thread. `cancel` is set once the
  // request was replaced, cancelled or stopped; the function then returns as
  // soon as it can.
  using Work = std::function<void(const IRRequest& request, const Convolver::CancelFlag& cancel)>;

  explicit IRLoader(Work work);
  ~IRLoader();
  IRLoader(const IRLoader&) = delete;
  IRLoader& operator=(const IRLoader&) = delete;

  // Makes `request` the next one: cancels the running request, replaces a
  // waiting one and starts the thread when none runs. Once the loader is
  // stopped, requests are dropped as cancelled ones. False when no thread
  // could be started. Any thread.
  bool post(IRRequest request);

  // Cancels the running request and drops a waiting one. On a host thread it
  // then joins the thread, so that nothing of theirs happens afterwards; on
  // the loader thread it only asks. Answers posted() as it is afterwards.
  std::uint64_t cancel();

  // cancel(), and later posts are refused. Host threads.
  void stop();

  // How many requests were posted so far: compared before and after a call
  // out, it tells whether a listener asked for a newer one meanwhile. Any
  // thread.
  std::uint64_t posted() const;
  // True on this loader's thread. Any thread.
  bool onLoaderThread() const;
  // True when a thread was started since the latest cancel (it may have
  // ended since). Any thread.
  bool started() const;

 private:
  struct Job {
    IRRequest request;
    Convolver::CancelFlag cancel{false};
  };

  static void* threadEntry(void* self);
  void run();
  // Sets the cancel flags of the running and the waiting job and drops the
  // waiting one. mutex_ held.
  void cancelJobs();
  // Cancels the jobs, joins the thread and, with `forGood`, refuses later
  // posts. Host threads.
  std::uint64_t cancelAndJoin(bool forGood);
  // Starts the thread on the waiting job. control_ held, mutex_ not.
  bool startThread();

  const Work work_;

  std::mutex control_;
  pthread_t thread_{};
  bool joinable_ = false;  // control_

  mutable std::mutex mutex_;
  std::shared_ptr<Job> waiting_, running_;
  bool alive_ = false;    // a thread runs or is about to: it takes the waiting job
  bool joining_ = false;  // a host thread is joining: the thread takes no other job
  bool stopped_ = false;
  bool startedSinceCancel_ = false;
  std::uint64_t posted_ = 0;
  std::atomic<std::thread::id> loaderThread_{};
};
