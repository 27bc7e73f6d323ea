/*
 * Runs many render jobs by starting this same program once per job and keeping a limited number of
 * those workers going. Jobs come from a manifest, whose lines are split into words and parsed like
 * a command line, or from a list of inputs and an output folder; they are checked for clashing
 * outputs and may be cut down to one shard. runBatch() then alternates between filling free worker
 * places and waiting for a child to end, turning its exit status and captured standard error into
 * an outcome. A signal sets a shared flag that stops new jobs and passes the request on to the
 * running workers.
 */
#include "hosts/render/Batch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "hosts/files/Interruption.h"
#include "hosts/render/ProgressBar.h"

// POSIX leaves this declaration to the program; startWorker() passes it on so that workers get the
// batch's own environment.
extern char** environ;

namespace render {

namespace {

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A relative path of a manifest line, taken from the manifest's folder.
std::string beside(const std::string& folder, const std::string& path) {
  // With the manifest in /m, a.wav becomes /m/a.wav. An empty path stays empty, and a manifest
  // named without a folder leaves its paths relative to the working directory.
  if (path.empty() || path[0] == '/' || folder == ".") return path;
  return folder + "/" + path;
}

std::string describe(const BatchJob& job) {
  return job.line ? "line " + std::to_string(job.line) : "INPUT " + job.input;
}

// Follows symbolic links, so a dangling link counts as absent, as does a path that stat cannot
// reach; a folder counts as present.
bool exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

// The renderer's own executable, which the workers run.
std::string selfPath() {
  char path[4096];
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) throw RunError(std::string("cannot find the renderer's own program: ") + std::strerror(errno));
  return std::string(path, static_cast<std::size_t>(length));
}

// Does no more than set the flag; runBatch() acts on it at the top of its loop, outside the
// handler.
void onBatchSignal(int) { interruptRequested.store(true); }

// Without SA_RESTART, so that waiting for a worker returns when one arrives.
void installBatchSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = &onBatchSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

// The one progress line of a batch, on standard error when it is a terminal.
class BatchProgress {
 public:
  BatchProgress(bool enabled, std::size_t total)
      : enabled_(enabled), total_(total), start_(std::chrono::steady_clock::now()) {}
  ~BatchProgress() { clear(); }

  void update(std::size_t done, std::size_t skipped, std::size_t failed, std::size_t running, bool force = false) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    // Redraws at most every 100 ms unless forced; a line that is not on screen is drawn at once.
    if (!force && shown_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    std::fprintf(stderr, "\r\033[K[%zu/%zu] %zu done, %zu skipped, %zu failed, %zu rendering, %.0f s",
                 done + skipped + failed, total_, done, skipped, failed, running, seconds);
    std::fflush(stderr);
    shown_ = true;
  }
  void clear() {
    // Erases just what update() drew, so nothing is written when progress is disabled. The
    // destructor calls this too, which removes the line when an exception leaves runBatch().
    if (!shown_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown_ = false;
  }

 private:
  bool enabled_;
  bool shown_ = false;
  std::size_t total_;
  std::chrono::steady_clock::time_point start_, lastDraw_{};
};

// Pending remains for jobs that an interruption kept from starting. Neither Pending nor
// Interrupted enters the done, skipped and failed counts.
enum class Outcome { Pending, Done, Skipped, Failed, Interrupted };

// A running child, kept in a map under its process id. The job is an index shared by the jobs,
// outcomes and reasons vectors; the descriptor belongs to the batch, which closes it once the
// worker has been reaped and its messages read.
struct Worker {
  std::size_t job;
  int errorFile;  // the worker's standard error, an unlinked temporary file
};

std::string readAll(int fd) {
  std::string text;
  // The worker wrote through a duplicate of this descriptor, which shares its file offset, so
  // reading has to go back to the start first.
  if (lseek(fd, 0, SEEK_SET) < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// The reason a worker gave: its last line, without the program's name.
std::string reasonFrom(const std::string& errors) {
  std::size_t end = errors.size();
  while (end > 0 && errors[end - 1] == '\n') --end;
  // Looks for the line break before the last line, trailing ones being cut already:
  // "note\ncathedrix-render: no input\n" yields "no input". Without an earlier break the whole
  // text is the line.
  const std::size_t start = errors.rfind('\n', end == 0 ? 0 : end - 1);
  std::string line = errors.substr(start == std::string::npos ? 0 : start + 1,
                                   end - (start == std::string::npos ? 0 : start + 1));
  static const std::string kPrefix = "cathedrix-render: ";
  if (line.rfind(kPrefix, 0) == 0) line.erase(0, kPrefix.size());
  return line.empty() ? "failed without saying why" : line;
}

// Starts the worker of one job; -1 (and why) when it cannot start.
pid_t startWorker(const std::string& program, const RenderOptions& options, const BatchJob& job, int* errorFile,
                  std::string* why) {
  const char* folder = std::getenv("TMPDIR");
  std::string name = std::string(folder && *folder ? folder : "/tmp") + "/cathedrix-render-job-XXXXXX";
  const int fd = mkstemp(name.data());
  if (fd < 0) {
    *why = "cannot make a temporary file for the worker's messages: " + std::string(std::strerror(errno));
    return -1;
  }
  // The descriptor keeps the unnamed file alive for both processes, so no path has to be cleaned
  // up later.
  unlink(name.c_str());  // gone with the last descriptor, whatever happens

  std::vector<std::string> args = {program, "-q"};
  args.insert(args.end(), options.jobArguments.begin(), options.jobArguments.end());
  args.insert(args.end(), job.arguments.begin(), job.arguments.end());
  // The two paths follow "--", the usual end of options, so that a file name beginning with a dash
  // is not read as one.
  args.insert(args.end(), {"--", job.input, job.output});
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must not change or go away before
  // posix_spawn returns.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // Actions run in the child in the order added: the file becomes its standard error before the
  // spare descriptor is closed.
  posix_spawn_file_actions_adddup2(&actions, fd, STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, fd);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so the message uses that value and not errno.
  if (failed) {
    close(fd);
    *why = "cannot start a worker: " + std::string(std::strerror(failed));
    return -1;
  }
  *errorFile = fd;
  return pid;
}

}  // namespace

std::vector<std::string> splitWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote == '"' && i + 1 < line.size() &&
                 (line[i + 1] == '"' || line[i + 1] == '\\')) {
        word += line[++i];
      } else {
        word += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      // Set by the quote itself, so that an empty pair of quotes still yields an empty word.
      inWord = true;
    } else if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
      inWord = true;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      if (inWord) words.push_back(word);
      word.clear();
      // A # starts a comment at the beginning of a word only; a#b stays one word.
      inWord = false;
    } else if (c == '#' && !inWord) {
      break;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (quote) throw UsageError(std::string("a ") + quote + " is not closed");
  if (inWord) words.push_back(word);
  return words;
}

// Turns the manifest into jobs, one per line that holds any words. Blank and comment lines give no
// job but still count, so that reported line numbers match the file. The first bad line ends the
// reading with an exception, before any worker has started.
std::vector<BatchJob> readManifest(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw RunError(path + ": cannot read the manifest: " + std::strerror(errno));
  const std::string folder = folderOf(path);
  std::vector<BatchJob> jobs;
  std::string text;
  unsigned number = 0;
  while (std::getline(in, text)) {
    ++number;
    const std::string where = path + ":" + std::to_string(number) + ": ";
    // Stands in the program's place, so that the line's words parse like the arguments of a real
    // command line.
    std::vector<std::string> args = {"cathedrix-render"};
    RenderOptions line;
    try {
      const std::vector<std::string> words = splitWords(text);
      if (words.empty()) continue;
      args.insert(args.end(), words.begin(), words.end());
      line = parseCommandLine(args);
    } catch (const UsageError& e) {
      // Puts the manifest's path and line number in front of the message, whether it came from the
      // splitting or from the option parser.
      throw UsageError(where + e.what());
    }
    if (line.batch() || line.quiet || line.showHelp || line.showVersion)
      throw UsageError(where + "a job's line takes INPUT, OUTPUT and the options of one job");
    if (line.input == "-") throw UsageError(where + "standard input cannot be one of a batch's inputs");
    BatchJob job;
    job.line = number;
    job.input = beside(folder, line.input);
    job.output = beside(folder, line.output);
    for (const std::string& arg : line.jobArguments) {
      const std::size_t equals = arg.find('=');
      // Takes the name out of --name=value: there the equals sign is at 6, and substr(2, 4) is
      // "name". Values that are paths are resolved against the manifest's folder, like INPUT and
      // OUTPUT; others pass unchanged.
      if (equals != std::string::npos && optionTakesPath(arg.substr(2, equals - 2)))
        job.arguments.push_back(arg.substr(0, equals + 1) + beside(folder, arg.substr(equals + 1)));
      else
        job.arguments.push_back(arg);
    }
    jobs.push_back(std::move(job));
  }
  // getline ends the loop both at the end of the file and on a read error; bad() tells them apart,
  // so a manifest read halfway is not run as if complete.
  if (in.bad()) throw RunError(path + ": cannot read the manifest: " + std::strerror(errno));
  return jobs;
}

// Without a manifest the output folder must be set, since it is dereferenced unchecked. Outputs
// there keep the input's file name, so a/x.wav and b/x.wav clash on one output and are refused.
std::vector<BatchJob> batchJobs(const RenderOptions& options) {
  std::vector<BatchJob> jobs;
  if (options.manifestFile) {
    jobs = readManifest(*options.manifestFile);
  } else {
    for (const std::string& input : options.inputs) {
      BatchJob job;
      job.input = input;
      job.output = *options.outputFolder + "/" + nameOf(input);
      jobs.push_back(std::move(job));
    }
  }
  // Two jobs must not write one file (under any spelling of its path).
  std::map<std::string, std::size_t> outputs;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    std::error_code error;
    // Resolves links and dots in the part of the path that exists, and so works for outputs not
    // yet written. If that fails, the path as given serves as the key.
    std::string key = std::filesystem::weakly_canonical(std::filesystem::absolute(jobs[i].output), error).string();
    if (error) key = jobs[i].output;
    const auto [at, fresh] = outputs.emplace(key, i);
    if (!fresh)
      throw UsageError(describe(jobs[at->second]) + " and " + describe(jobs[i]) + " would both write " +
                       jobs[i].output);
  }
  return jobs;
}

// Deals jobs out in turn, with the index counting from 0: index 1 of 3 takes jobs 1, 4 and 7 out
// of 8. The count must be at least 1, or the loop would not advance.
std::vector<BatchJob> takeShard(const std::vector<BatchJob>& jobs, const RenderOptions::Shard& shard) {
  std::vector<BatchJob> taken;
  for (std::size_t i = shard.index; i < jobs.size(); i += shard.count) taken.push_back(jobs[i]);
  return taken;
}

int runBatch(const RenderOptions& options, std::FILE* summary) {
  // Clashes are looked for in the full list, before sharding, so two outputs that collide across
  // different shards are refused too.
  const std::vector<BatchJob> all = batchJobs(options);
  const std::vector<BatchJob> jobs = options.shard ? takeShard(all, *options.shard) : all;
  // Made after the jobs are checked, so a usage error leaves no new folder. An existing one is
  // fine, as when several shards share it.
  if (options.outputFolder && mkdir(options.outputFolder->c_str(), 0777) != 0 && errno != EEXIST)
    throw RunError("cannot make the folder " + *options.outputFolder + ": " + std::strerror(errno));
  const std::string program = selfPath();
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf may return -1 when it cannot tell, which max turns into one worker.
  const std::size_t workers = options.jobs ? options.jobs : static_cast<std::size_t>(std::max(1L, processors));

  installBatchSignalHandlers();
  std::vector<Outcome> outcomes(jobs.size(), Outcome::Pending);
  std::vector<std::string> reasons(jobs.size());
  std::size_t done = 0, skipped = 0, failed = 0, next = 0;
  std::map<pid_t, Worker> running;
  BatchProgress progress(!options.quiet && ProgressBar::standardErrorIsTerminal(), jobs.size());
  bool stopping = false;

  // Keeps outcome, reason and count in step. A failed job does not stop the batch.
  auto fail = [&](std::size_t job, std::string why) {
    outcomes[job] = Outcome::Failed;
    reasons[job] = std::move(why);
    ++failed;
  };
  // Goes on while jobs may still start or workers are running; after an interruption it just waits
  // for the remaining workers to end.
  while ((!stopping && next < jobs.size()) || !running.empty()) {
    // The stopping flag makes this happen once, so workers are not signalled again on later
    // rounds.
    if (interruptRequested.load() && !stopping) {
      stopping = true;  // no new job; the workers remove their unfinished files
      for (const auto& worker : running) kill(worker.first, SIGTERM);
    }
    // Skipped jobs and failed starts take no worker place, so the loop moves straight on to the
    // next job.
    while (!stopping && next < jobs.size() && running.size() < workers) {
      const std::size_t job = next++;
      if (options.keepExisting && exists(jobs[job].output)) {
        outcomes[job] = Outcome::Skipped;
        ++skipped;
        continue;
      }
      int errorFile = -1;
      std::string why;
      const pid_t pid = startWorker(program, options, jobs[job], &errorFile, &why);
      if (pid < 0)
        fail(job, why);
      else
        running.emplace(pid, Worker{job, errorFile});
    }
    progress.update(done, skipped, failed, running.size());
    // Everything tried in this round was skipped or failed to start. With no child to wait for,
    // waitpid would fail with ECHILD and end the batch.
    if (running.empty()) continue;

    int status = 0;
    const pid_t pid = waitpid(-1, &status, 0);
    if (pid < 0) {
      // A signal broke off the wait; going back to the top lets the interruption be noticed.
      if (errno == EINTR) continue;
      throw RunError(std::string("lost the workers: ") + std::strerror(errno));
    }
    const auto found = running.find(pid);
    if (found == running.end()) continue;
    const Worker worker = found->second;
    running.erase(found);
    const std::string errors = readAll(worker.errorFile);
    close(worker.errorFile);
    if (options.verbose && !errors.empty()) {
      // Takes the progress line away first, so the worker's messages do not run into it; the
      // forced update below draws it again.
      progress.clear();
      std::fwrite(errors.data(), 1, errors.size(), stderr);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      outcomes[worker.job] = Outcome::Done;
      ++done;
    } else if (stopping && WIFEXITED(status) && WEXITSTATUS(status) == kExitInterrupted) {
      outcomes[worker.job] = Outcome::Interrupted;
    } else if (WIFSIGNALED(status)) {
      fail(worker.job, std::string("the worker was ended by signal ") + std::to_string(WTERMSIG(status)) + " (" +
                           strsignal(WTERMSIG(status)) + ")");
    } else {
      fail(worker.job, reasonFrom(errors));
    }
    progress.update(done, skipped, failed, running.size(), /*force=*/true);
  }
  progress.clear();

  // Reported at the end in job order, whatever order the workers finished in, and even with the
  // quiet option.
  for (std::size_t job = 0; job < jobs.size(); ++job)
    if (outcomes[job] == Outcome::Failed)
      std::fprintf(stderr, "cathedrix-render: failed: %s -> %s: %s\n", jobs[job].input.c_str(),
                   jobs[job].output.c_str(), reasons[job].c_str());
  if (stopping) {
    std::fprintf(stderr, "cathedrix-render: interrupted after %zu of %zu jobs; no output was half-written\n",
                 done, jobs.size());
    // Takes precedence over failures: an interrupted batch returns this code even if some jobs
    // failed, and prints no summary.
    return kExitInterrupted;
  }
  if (!options.quiet) {
    std::fprintf(summary, "%zu job%s: %zu done, %zu skipped, %zu failed", jobs.size(), jobs.size() == 1 ? "" : "s",
                 done, skipped, failed);
    if (options.shard)
      std::fprintf(summary, " (shard %u/%u of %zu jobs)", options.shard->index, options.shard->count, all.size());
    std::fputc('\n', summary);
    std::fflush(summary);
  }
  // Skipped jobs do not count against the batch; one failed job is enough for 1.
  return failed ? 1 : 0;
}

}  // namespace render
