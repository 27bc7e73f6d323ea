// A stand-in for the editor program, started by the UI object in its place
// (a bundle folder of the test's own): it says it is up and, once the host
// has told it a control value (the host's values are in), sends what a
// user's actions make the real editor send (a file chosen, a drag of Mix
// and of Width); it stays until the UI object closes the socket.
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "effect/CathedrixProperties.h"
#include "hosts/lv2ui/EditorPipe.h"

using namespace cathedrix_lv2ui;

namespace {
bool Gesture(int fd, std::uint32_t id, std::uint32_t begins) {
  char payload[8];
  std::memcpy(payload, &id, 4);
  std::memcpy(payload + 4, &begins, 4);
  return SendMessage(fd, kGesture, payload, sizeof payload);
}
}  // namespace

int main() {
  const int fd = 3;
  const std::uint32_t ready[3] = {1, 100, 100};
  const std::string path = "/some/where/ir.wav";
  if (!SendMessage(fd, kReady, ready, sizeof ready)) return 1;
  MessageReader reader;
  MessageHeader header = {};
  std::string payload;
  do {
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 || !reader.fill(fd)) return 1;
  } while (!reader.next(&header, &payload) || header.kind != kParameter);
  if (!SendText(fd, kSetIRPath, path) ||
      !Gesture(fd, kCathedrixParam_DryWetMix, 1) || !Gesture(fd, kCathedrixParam_DryWetMix, 0) ||
      !Gesture(fd, kCathedrixParam_Width, 1))
    return 1;
  char byte;
  while (::read(fd, &byte, 1) > 0) {
  }
  return 0;
}
