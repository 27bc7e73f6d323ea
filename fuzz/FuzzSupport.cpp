/*
 * Prepares a process to run the effect on fuzz inputs: it registers the effect's bundle, opens
 * instances and writes input bytes to files in one scratch folder. setUp has to come before
 * openEffect, which looks the component up by its codes. The folder is shared state, made by the
 * first call that asks for its path and reused by later ones. Failures of the set-up or of a write
 * print a message and abort, so callers get no error to check.
 */
#include "fuzz/FuzzSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "effect/CathedrixProperties.h"

namespace fuzz {

namespace {

std::string makeScratchFolder() {
  const char* tmp = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp writes over the six X characters in
  // place, so the string then holds the real path.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/cathedrix-fuzz-XXXXXX";
  if (!mkdtemp(&pattern[0])) {
    std::perror("mkdtemp");
    std::abort();
  }
  return pattern;
}

struct Scratch {
  std::string path = makeScratchFolder();
  // Runs at a normal exit. std::abort skips it, so an aborted run leaves its folder behind.
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

const std::string& scratchFolder() {
  static Scratch scratch;
  return scratch.path;
}

std::string scratchFile(const std::string& name) { return scratchFolder() + "/" + name; }

void writeFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(path.c_str());
    std::abort();
  }
  std::size_t done = 0;
  while (done < size) {
    // A write may take less than it was offered: if 600 of 1000 bytes go through, the next call
    // offers 400 from offset 600.
    const ssize_t wrote = ::write(fd, data + done, size - done);
    if (wrote <= 0) {
      std::perror(path.c_str());
      std::abort();
    }
    done += static_cast<std::size_t>(wrote);
  }
  ::close(fd);
}

void writeStereoIR(const std::string& path, unsigned frames) {
  std::vector<std::uint8_t> bytes;
  // Low byte first, as WAV wants on any host: 48000 (0xBB80) becomes 80 BB 00 00.
  auto put32 = [&bytes](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto put16 = [&bytes](std::uint16_t v) {
    bytes.push_back(static_cast<std::uint8_t>(v));
    bytes.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  // Two channels of two bytes make 4 bytes a frame. 64 frames give 256 data bytes, a RIFF size of
  // 292 and a file of 300 bytes.
  const std::uint32_t dataBytes = frames * 4;
  bytes.insert(bytes.end(), {'R', 'I', 'F', 'F'});
  put32(36 + dataBytes);
  bytes.insert(bytes.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put32(16);
  put16(1);  // PCM
  put16(2);
  put32(48000);
  put32(48000 * 4);
  put16(4);
  put16(16);
  bytes.insert(bytes.end(), {'d', 'a', 't', 'a'});
  put32(dataBytes);
  for (unsigned i = 0; i < frames; ++i) {
    // Frames 0, 16, 32 and 48 get 20000, 10000, 6666 and 5000, the rest zero. The second channel
    // is negated, so the two differ.
    const auto sample = static_cast<std::int16_t>(i % 16 == 0 ? 20000 / (1 + i / 16) : 0);
    put16(static_cast<std::uint16_t>(sample));
    put16(static_cast<std::uint16_t>(-sample));
  }
  writeFile(path, bytes.data(), bytes.size());
}

void setUp() {
  // The effect reads the switch when it is loaded; CATHEDRIX_LOG=on shows
  // its log lines when a finding is replayed.
  setenv("CATHEDRIX_LOG", "off", 0);
  if (RegisterComponentBundle(CATHEDRIX_FUZZ_COMPONENT_DIR) != noErr) {
    std::fprintf(stderr, "fuzz: cannot register %s\n", CATHEDRIX_FUZZ_COMPONENT_DIR);
    std::abort();
  }
  // Makes the folder now, so a failure shows before the first input.
  scratchFolder();
}

// The caller owns the instance and closes it with CloseComponent.
AudioUnit openEffect() {
  ComponentDescription description = {};
  description.componentType = kCathedrixComponentType;
  description.componentSubType = kCathedrixComponentSubType;
  description.componentManufacturer = kCathedrixComponentManufacturer;
  Component component = FindNextComponent(nullptr, &description);
  AudioUnit unit = nullptr;
  if (!component || OpenAComponent(component, &unit) != noErr || !unit) {
    std::fprintf(stderr, "fuzz: cannot open the effect\n");
    std::abort();
  }
  return unit;
}

}  // namespace fuzz
