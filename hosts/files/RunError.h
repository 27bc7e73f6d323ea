// How the command-line programs fail: a command line they cannot act on
// (exit status 2), and a failure while running (exit status 1). The file
// helpers here throw them with a message naming the file.
#pragma once

#include <stdexcept>

namespace render {

// A command line the renderer cannot act on (exit code 2).
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure while running (exit code 1): unreadable input, an IR that does
// not load, an output that cannot be written.
class RunError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace render
