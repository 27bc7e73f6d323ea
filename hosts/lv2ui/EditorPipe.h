// The messages between the X11 UI object (in the host's process) and the
// editor program it starts: a header (kind, payload length) and the payload,
// over a stream socket. The UI object turns them into LV2 port writes and
// reads them from port events; the editor program answers its remote unit
// from them. Both ends are single-threaded (the host's UI thread, the
// editor's GTK thread).
#pragma once

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace cathedrix_lv2ui {

enum MessageKind : std::uint32_t {
  // editor -> UI object
  kReady = 1,         // u32 window id, u32 width, u32 height: the editor's plug is up
  kSetParameter = 2,  // u32 parameter id, f32 value
  kSetIRPath = 3,     // the path (bytes, no terminating zero): patch:Set of the IR
  kGetIR = 4,         // nothing: patch:Get, the DSP reports the IR in use
  kCancelLoad = 5,    // nothing: cancel the background load in progress
  kClosed = 6,        // nothing: the user closed the editor's own window
  kGesture = 7,       // u32 parameter id, u32 1 (a drag begins) or 0 (it ends): ui:touch
  // UI object -> editor
  kParameter = 10,      // u32 parameter id, f32 value (a control port moved)
  kPeak = 11,           // f32: the peak output port
  kIRPath = 12,         // the path of the IR in use
  kLoadingStatus = 13,  // i32 status of the latest load
  kDescription = 14,    // the IR's description line
  kError = 15,          // the latest failure (empty after a good load)
  kWaveform = 16,       // SharedWaveform's line: the IR's samples and shape
  kIRSource = 17,       // the effect's IRSource record (24 bytes) of the IR in use
  kShow = 18,           // nothing: map the editor's window (ui:showInterface)
  kHide = 19,           // nothing: unmap it
};

struct MessageHeader {
  std::uint32_t kind;
  std::uint32_t size;
};

constexpr std::uint32_t kMaxPayload = 1 << 16;

// Writes the whole message (blocking; a closed peer answers false).
inline bool SendMessage(int fd, std::uint32_t kind, const void* payload, std::uint32_t size) {
  std::vector<char> bytes(sizeof(MessageHeader) + size);
  const MessageHeader header = {kind, size};
  std::memcpy(bytes.data(), &header, sizeof header);
  if (size) std::memcpy(bytes.data() + sizeof header, payload, size);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

inline bool SendText(int fd, std::uint32_t kind, const std::string& text) {
  return SendMessage(fd, kind, text.data(), static_cast<std::uint32_t>(text.size()));
}

// Bytes as they come; whole messages out.
class MessageReader {
 public:
  // Reads what is there without blocking. False when the peer has closed
  // or sent something that is not a message.
  bool fill(int fd) {
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        buffer_.insert(buffer_.end(), chunk, chunk + n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return healthy();
      return false;  // closed, or an error
    }
  }
  // The next whole message, if one is there.
  bool next(MessageHeader* header, std::string* payload) {
    if (buffer_.size() < sizeof(MessageHeader)) return false;
    std::memcpy(header, buffer_.data(), sizeof *header);
    if (header->size > kMaxPayload || buffer_.size() < sizeof *header + header->size) return false;
    payload->assign(buffer_.data() + sizeof *header, header->size);
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(sizeof *header + header->size));
    return true;
  }

 private:
  bool healthy() const {
    if (buffer_.size() < sizeof(MessageHeader)) return true;
    MessageHeader header;
    std::memcpy(&header, buffer_.data(), sizeof header);
    return header.size <= kMaxPayload;
  }
  std::vector<char> buffer_;
};

}  // namespace cathedrix_lv2ui
