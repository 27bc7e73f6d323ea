// cathedrix-render: runs the Cathedrix effect over an audio file, as a host
// runs it, and writes the result. See usageText() for the command line.
//
// Standard output carries the summary line only. The effect and the platform
// layer write their log lines to the process's standard output and standard
// error; the program moves its standard output onto standard error before
// anything else runs, so those lines (shown with --verbose) never mix with
// the summary. The summary, error lines and the progress bar are the
// program's own interface, written directly; they are not log lines and stay
// on when the engine's log is switched off.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hosts/files/AtomicFile.h"
#include "hosts/render/Batch.h"
#include "hosts/files/Interruption.h"
#include "hosts/render/RenderJob.h"
#include "hosts/render/RenderOptions.h"
#include "support/LogSink.h"

#ifndef CATHEDRIX_VERSION
#define CATHEDRIX_VERSION "0"
#endif

namespace {

constexpr int kExitRunError = 1;
constexpr int kExitUsage = 2;

void onSignal(int) {
  // A second signal (the job did not stop in time), or one during a wait
  // that may never return: leave at once, the way the job would have.
  if (render::interruptRequested.exchange(true) || render::BlockingWait::inProgress()) {
    render::removeTemporaryFilesFromSignalHandler();
    const std::size_t length = std::strlen(render::kInterruptedMessage);
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, render::kInterruptedMessage, length);
    _exit(render::kExitInterrupted);
  }
}

void installSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = &onSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

// Keeps the real standard output for the summary and points descriptor 1 at
// standard error. nullptr when standard output was closed.
std::FILE* takeStandardOutput() {
  std::fflush(stdout);
  const int summary = dup(STDOUT_FILENO);
  dup2(STDERR_FILENO, STDOUT_FILENO);
  return summary >= 0 ? fdopen(summary, "w") : nullptr;
}

void error(const std::string& message) {
  std::fprintf(stderr, "cathedrix-render: %s\n", message.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::FILE* summary = takeStandardOutput();
  if (!summary) summary = stderr;

  render::RenderOptions options;
  try {
    options = render::parseCommandLine(std::vector<std::string>(argv, argv + argc));
  } catch (const render::UsageError& e) {
    error(std::string(e.what()) + " (see cathedrix-render --help)");
    return kExitUsage;
  }
  if (options.showHelp) {
    std::fputs(render::usageText().c_str(), summary);
    return 0;
  }
  if (options.showVersion) {
    std::fprintf(summary, "cathedrix-render %s\n", CATHEDRIX_VERSION);
    return 0;
  }

  // The effect's own copy of the log sink reads CATHEDRIX_LOG when it first
  // logs, so it is set before the component is opened. Unless asked (-v, or
  // the variable), the renderer's own lines say everything, errors included.
  if (options.verbose) {
    setenv("CATHEDRIX_LOG", "debug", 1);
    LogSink::setLevel(LogSink::Level::Debug);
  } else if (!std::getenv("CATHEDRIX_LOG")) {
    setenv("CATHEDRIX_LOG", "off", 1);
    LogSink::setLevel(LogSink::Level::Off);
  }

  int status = 0;
  try {
    if (options.batch()) {
      status = render::runBatch(options, summary);  // it handles its own signals
    } else {
      installSignalHandlers();
      render::runRenderJob(options, summary);
    }
  } catch (const render::UsageError& e) {
    error(std::string(e.what()) + " (see cathedrix-render --help)");
    status = kExitUsage;
  } catch (const render::RunError& e) {
    error(e.what());
    status = kExitRunError;
  } catch (const render::Interrupted&) {
    std::fputs(render::kInterruptedMessage, stderr);
    status = render::kExitInterrupted;
  } catch (const std::bad_alloc&) {
    error("out of memory");
    status = kExitRunError;
  } catch (const std::exception& e) {
    error(e.what());
    status = kExitRunError;
  }
  if (options.verbose) LogSink::flush();
  std::fflush(summary);
  return status;
}
