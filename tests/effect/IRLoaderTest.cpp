// The effect's loader on its own: the newest request wins, a cancel from a
// host thread returns only once the request has, a request posted from the
// loader thread runs next on it, and nothing runs after a stop.
#include "effect/IRLoader.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;

// The work function of the tests. A request for "block" holds the loader
// until it is cancelled; "gated" until the test opens the gate; "post:NAME" posts NAME from the loader thread;
// "post-on-cancel:NAME" holds until cancelled, then posts NAME (a listener
// reacting to the end of a load). Each request is recorded with whether it
// was cancelled when it returned and the thread it ran on.
struct Recorder {
  struct Done {
    std::string path;
    bool cancelled;
    std::thread::id thread;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Done> done;
  std::vector<std::string> started;
  bool running = false;
  std::atomic<bool> gate{false};
  IRLoader* loader = nullptr;

  void work(const IRRequest& request, const Convolver::CancelFlag& cancel) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      started.push_back(request.path);
      running = true;
    }
    changed.notify_all();
    EXPECT_TRUE(loader->onLoaderThread());
    const bool holds = request.path == "block" || request.path.rfind("post-on-cancel:", 0) == 0;
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (holds && !cancel.load() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    while (request.path == "gated" && !gate.load() && Clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (const char* prefix : {"post:", "post-on-cancel:"})
      if (request.path.rfind(prefix, 0) == 0) loader->post(IRRequest{request.path.substr(std::string(prefix).size())});
    // Work that ends after the request was cancelled, as a load unwinding.
    if (cancel.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
      std::lock_guard<std::mutex> lock(mutex);
      done.push_back({request.path, cancel.load(), std::this_thread::get_id()});
      running = false;
    }
    changed.notify_all();
  }
  // Waits until `path` has started / `count` requests have returned.
  bool waitStarted(const std::string& path) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const std::string& p : started)
        if (p == path) return true;
      return false;
    });
  }
  bool waitDone(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return done.size() >= count; });
  }
  std::vector<Done> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return done;
  }
  bool isRunning() {
    std::lock_guard<std::mutex> lock(mutex);
    return running;
  }
};

struct LoaderFixture : ::testing::Test {
  Recorder recorder;
  IRLoader loader{[this](const IRRequest& r, const Convolver::CancelFlag& c) { recorder.work(r, c); }};
  void SetUp() override { recorder.loader = &loader; }
};

TEST_F(LoaderFixture, TheNewestRequestWinsTheRunningOneIsCancelledAndTheWaitingOnesDropped) {
  EXPECT_EQ(0u, loader.posted());
  ASSERT_TRUE(loader.post(IRRequest{"gated"}));
  ASSERT_TRUE(recorder.waitStarted("gated"));
  EXPECT_TRUE(loader.started());
  for (const char* path : {"b", "c", "d"}) ASSERT_TRUE(loader.post(IRRequest{path}));
  EXPECT_EQ(4u, loader.posted());
  recorder.gate.store(true);
  ASSERT_TRUE(recorder.waitDone(2));
  loader.stop();
  const std::vector<Recorder::Done> done = recorder.snapshot();
  ASSERT_EQ(2u, done.size());
  EXPECT_EQ("gated", done[0].path);
  EXPECT_TRUE(done[0].cancelled);
  EXPECT_EQ("d", done[1].path);
  EXPECT_FALSE(done[1].cancelled);
  EXPECT_FALSE(loader.onLoaderThread());
}

TEST_F(LoaderFixture, ACancelFromAHostThreadReturnsOnlyOnceTheRequestHasReturned) {
  ASSERT_TRUE(loader.post(IRRequest{"block"}));
  ASSERT_TRUE(recorder.waitStarted("block"));
  EXPECT_EQ(1u, loader.cancel());
  EXPECT_FALSE(recorder.isRunning());
  EXPECT_FALSE(loader.started());
  ASSERT_EQ(1u, recorder.snapshot().size());
  EXPECT_TRUE(recorder.snapshot()[0].cancelled);
  // The loader takes requests again afterwards, on a new thread.
  ASSERT_TRUE(loader.post(IRRequest{"again"}));
  ASSERT_TRUE(recorder.waitDone(2));
  EXPECT_FALSE(recorder.snapshot()[1].cancelled);
}

TEST_F(LoaderFixture, ARequestPostedFromTheLoaderThreadRunsNextOnTheSameThread) {
  ASSERT_TRUE(loader.post(IRRequest{"post:second"}));
  ASSERT_TRUE(recorder.waitDone(2));
  loader.stop();
  const std::vector<Recorder::Done> done = recorder.snapshot();
  ASSERT_EQ(2u, done.size());
  EXPECT_EQ("post:second", done[0].path);
  EXPECT_TRUE(done[0].cancelled);  // replaced by the request it posted
  EXPECT_EQ("second", done[1].path);
  EXPECT_FALSE(done[1].cancelled);
  EXPECT_EQ(done[0].thread, done[1].thread);
  EXPECT_EQ(2u, loader.posted());
}

TEST_F(LoaderFixture, WhatTheLoaderThreadPostsWhileAHostThreadCancelsIsDropped) {
  ASSERT_TRUE(loader.post(IRRequest{"post-on-cancel:late"}));
  ASSERT_TRUE(recorder.waitStarted("post-on-cancel:late"));
  const std::uint64_t after = loader.cancel();
  EXPECT_EQ(2u, after);  // the late one was posted, and dropped
  ASSERT_EQ(1u, recorder.snapshot().size());
  EXPECT_EQ("post-on-cancel:late", recorder.snapshot()[0].path);
  EXPECT_FALSE(loader.started());
}

TEST_F(LoaderFixture, AfterAStopNothingRunsAndNoThreadStarts) {
  ASSERT_TRUE(loader.post(IRRequest{"block"}));
  ASSERT_TRUE(recorder.waitStarted("block"));
  loader.stop();
  EXPECT_FALSE(recorder.isRunning());
  EXPECT_TRUE(loader.post(IRRequest{"late"}));  // dropped as a cancelled request
  EXPECT_FALSE(loader.started());
  loader.stop();  // again: nothing to do
  const std::vector<Recorder::Done> done = recorder.snapshot();
  ASSERT_EQ(1u, done.size());
  EXPECT_TRUE(done[0].cancelled);
}

}  // namespace
