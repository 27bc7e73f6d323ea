#include "fuzz/FuzzSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "effect/CathedrixProperties.h"

namespace fuzz {

namespace {

std::string makeScratchFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/cathedrix-fuzz-XXXXXX";
  if (!mkdtemp(&pattern[0])) {
    std::perror("mkdtemp");
    std::abort();
  }
  return pattern;
}

struct Scratch {
  std::string path = makeScratchFolder();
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
    const ssize_t wrote = ::write(fd, data + done, size - done);
    if (wrote <= 0) {
      std::perror(path.c_str());
      std::abort();
    }
    done += static_cast<std::size_t>(wrote);
  }
  ::close(fd);
}

void setUp() {
  // The effect reads the switch when it is loaded.
  setenv("CATHEDRIX_LOG", "off", 1);
  if (RegisterComponentBundle(CATHEDRIX_FUZZ_COMPONENT_DIR) != noErr) {
    std::fprintf(stderr, "fuzz: cannot register %s\n", CATHEDRIX_FUZZ_COMPONENT_DIR);
    std::abort();
  }
  scratchFolder();
}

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
