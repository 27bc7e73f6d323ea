/*
 * Turns a raise from another thread into a handler call on the main loop, through an eventfd
 * counter that GLib polls.
 */
#include "hosts/standalone/Wakeup.h"

#include <glib-unix.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace cathedrix::standalone {

Wakeup::Wakeup(std::function<void()> handler) : handler_(std::move(handler)) {
  fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd_ >= 0) source_ = g_unix_fd_add(fd_, G_IO_IN, &Wakeup::dispatch, this);
}

Wakeup::~Wakeup() {
  if (source_) g_source_remove(source_);
  if (fd_ >= 0) ::close(fd_);
}

void Wakeup::raise() {
  if (fd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
}

gboolean Wakeup::dispatch(gint fd, GIOCondition, gpointer data) {
  std::uint64_t count = 0;
  // Reading zeroes the counter: three raises give one call, with count 3. It precedes the handler
  // so that a raise during the call triggers another.
  [[maybe_unused]] const ssize_t read = ::read(fd, &count, sizeof count);
  auto* self = static_cast<Wakeup*>(data);
  if (self->handler_) self->handler_();
  return G_SOURCE_CONTINUE;
}

}  // namespace cathedrix::standalone
