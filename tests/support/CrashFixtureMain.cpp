// crash_fixture MODE: "inside" crashes in the fixture's shared object;
// "outside" aborts in the program while a thread of the shared object waits
// in it; "exit" ends with status 3.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tests/support/CrashFixture.h"

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (!std::strcmp(mode, "inside")) crash_fixture_fault();
  if (!std::strcmp(mode, "outside")) {
    crash_fixture_start_waiting();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::abort();
  }
  return 3;
}
