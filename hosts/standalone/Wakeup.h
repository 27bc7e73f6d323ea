// Wakes the program's main loop from other threads: a JACK thread when the
// server goes away, the effect's loader when a load changes its status. The
// main loop then calls the handler, once for any number of raises since the
// last call, so the handler reads what it needs afresh.
//
// Threads: construction, destruction and the handler on the main thread (the
// default GLib main context); raise() on any thread, also where only
// async-signal-safe calls are allowed (it writes to an eventfd).
#pragma once

#include <glib.h>

#include <functional>

namespace cathedrix::standalone {

class Wakeup {
 public:
  explicit Wakeup(std::function<void()> handler);
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Any thread; async-signal-safe.
  void raise();

 private:
  static gboolean dispatch(gint fd, GIOCondition condition, gpointer self);

  int fd_ = -1;
  guint source_ = 0;
  std::function<void()> handler_;
};

}  // namespace cathedrix::standalone
