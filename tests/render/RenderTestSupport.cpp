/*
 * Spawns a program, gathers its output and exit status, and makes and compares the sound data a
 * test feeds it. The spawning functions share one pattern: build the argument strings, take raw
 * pointers to them, redirect the child's streams, then close the parent's copies of the child's
 * ends and reap the child. Most helpers report trouble as a test failure and still return a value,
 * so the calling test goes on. The fixture ties the parts together: SetUp fills a scratch folder
 * and records its bytes and names, and expectNothingWritten compares against that record.
 */
#include "RenderTestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "hosts/client/BufferList.h"
#include "platform/ExtendedAudioFile.h"
#include "tests/support/TestFiles.h"

extern char** environ;

namespace rendertest {

namespace {

// The extra entries win over inherited ones: a variable of the same name is dropped from the copy,
// then the extras are appended, so no name they set appears twice.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    bool replaced = false;
    // The compared prefix includes the '=', so an extra "PATH=x" replaces "PATH=..." but leaves
    // "PATHS=..." alone. Each extra entry therefore needs its '='.
    for (const auto& e : extra)
      if (text.compare(0, e.find('=') + 1, e, 0, e.find('=') + 1) == 0) replaced = true;
    if (!replaced) result.push_back(text);
  }
  result.insert(result.end(), extra.begin(), extra.end());
  return result;
}

// Builds the null-terminated array that posix_spawn expects. The pointers lead into the given
// strings, which must outlive the result and stay unmodified while it is used.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// Follows the shell's convention: a child killed by SIGKILL (9) gives 137. The wait status must
// come from a child that has ended.
int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::string rendererPath() {
  return CATHEDRIX_RENDER_EXECUTABLE;
}

RunResult runRenderer(const std::vector<std::string>& args, const std::vector<std::string>& extraEnvironment,
                      double timeoutSeconds) {
  return runProgram(rendererPath(), args, extraEnvironment, timeoutSeconds);
}

// Reads both pipes in one poll loop, because a child that fills one pipe while the parent waits on
// the other would block for good.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& extraEnvironment, double timeoutSeconds) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = environmentWith(extraEnvironment);
  auto argvPointers = pointers(argv);
  auto envPointers = pointers(env);

  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the original pipe ends out of the child. The copies that dup2 makes on
  // descriptors 1 and 2 do not carry the flag, so those stay open.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  // A program that reads its standard input sees end of file at once instead of waiting on the
  // test's terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, argvPointers.data(), envPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the reads below would never see end of file after the
  // child exits.
  close(outPipe[1]);
  close(errPipe[1]);
  RunResult result;
  // posix_spawn returns the error number itself, so the message uses that value and not errno.
  if (spawned != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
    return result;
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  // Counts the pipes that have not reached end of file; the loop ends when both have.
  int open = 2;
  bool timedOut = false;
  while (open > 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    // The 100 ms limit brings the loop back to the deadline check even when the child prints
    // nothing. An interrupted poll also just tries again.
    if (poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A closed pipe may report POLLHUP without POLLIN, so that must lead to a read too; the read
      // then returns 0 and closes the entry.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so a finished pipe stays in the array without waking
        // the loop.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Only a timeout leaves descriptors open here.
  for (auto& fd : fds)
    if (fd.fd >= 0) close(fd.fd);
  int status = 0;
  // Reaps the child, also after a kill; a timed-out run normally reports 137 along with the test
  // failure.
  waitpid(pid, &status, 0);
  result.exitCode = exitCodeOf(status);
  if (timedOut) ADD_FAILURE() << program << " did not finish within " << timeoutSeconds << " s";
  return result;
}

// Only standard error goes to the terminal; standard output is discarded. The end is found by
// polling the child, since a terminal's closing is not reported as a plain end of file the way a
// pipe's is.
RunResult runRendererOnTerminal(const std::vector<std::string>& args, double timeoutSeconds) {
  RunResult result;
  int controller = -1, terminal = -1;
  if (openpty(&controller, &terminal, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty failed: " << std::strerror(errno);
    return result;
  }
  std::vector<std::string> argv = {rendererPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto argvPointers = pointers(argv);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, terminal, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // The child must not hold the controlling side, or the terminal would not hang up when the
  // parent closes it.
  posix_spawn_file_actions_addclose(&actions, controller);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, argvPointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(terminal);
  if (spawned != 0) {
    close(controller);
    ADD_FAILURE() << "cannot start " << argv[0];
    return result;
  }
  // Read until the program has ended and the terminal has nothing more.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  int status = 0;
  bool ended = false;
  for (;;) {
    pollfd fd = {controller, POLLIN, 0};
    // After a hangup poll can return at once without POLLIN; the pass then falls through to the
    // exit check rather than reading.
    if (poll(&fd, 1, 50) > 0 && (fd.revents & POLLIN)) {
      char buffer[4096];
      const ssize_t n = read(controller, buffer, sizeof buffer);
      if (n > 0) {
        result.err.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
    }
    // Tested before waitpid, so the pass that notices the exit is followed by at least one more
    // read. Text written just before the exit is still collected, and the loop leaves only when a
    // poll finds nothing.
    if (ended) break;
    if (waitpid(pid, &status, WNOHANG) == pid) ended = true;  // one more pass drains the rest
    // Once the child is reaped its pid may be reused, so the kill is limited to a child that has
    // not ended.
    if (!ended && std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "cathedrix-render did not finish within " << timeoutSeconds << " s";
      break;
    }
  }
  close(controller);
  result.exitCode = exitCodeOf(status);
  return result;
}

// Returns the pid, or -1 when the spawn fails, without failing the test itself. The child stays
// unreaped until waitForExit collects it.
int startRenderer(const std::vector<std::string>& args, const std::string& errorFile) {
  std::vector<std::string> argv = {CATHEDRIX_RENDER_EXECUTABLE};
  argv.insert(argv.end(), args.begin(), args.end());
  auto argvPointers = pointers(argv);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, argvPointers.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Checks every 10 ms, so a test can signal the process first and then wait for it. A timeout gives
// -1, not the 137 of the kill, which keeps it distinct from a child killed by the test.
int waitForExit(int pid, double timeoutSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "cathedrix-render did not end within " << timeoutSeconds << " s";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exitCodeOf(status);
}

ScratchFolder::ScratchFolder() {
  std::string pattern = testsupport::temporaryPattern("cathedrix-render-test");
  // mkdtemp fills in the pattern in place, so the string holds the real folder name afterwards.
  if (!mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp failed";
  folder_ = pattern;
}

namespace {
// Works depth first, because rmdir removes only empty folders. Failures are ignored, so cleaning
// up never fails a test.
void removeTree(const std::string& path) {
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string child = path + "/" + name;
      struct stat info {};
      // lstat does not follow links: a link to a folder is unlinked itself and the folder it
      // points to keeps its contents.
      if (lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        // A test may have taken away the folder's permissions; without them its entries could not
        // be listed or removed.
        chmod(child.c_str(), 0700);
        removeTree(child);
      } else {
        unlink(child.c_str());
      }
    }
    closedir(dir);
  }
  rmdir(path.c_str());
}
}  // namespace

ScratchFolder::~ScratchFolder() {
  removeTree(folder_);
}

std::vector<std::string> ScratchFolder::entries() const {
  return entriesOf(folder_);
}

// Names come in the order readdir gives, which is unspecified, so callers sort before comparing. A
// folder that cannot be opened gives an empty list.
std::vector<std::string> ScratchFolder::entriesOf(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

// A format of 0 selects WAV float. The assertion returns from this function only; the calling test
// carries on.
void writeSound(const std::string& path, const Channels& channels, double rate, int format) {
  ASSERT_TRUE(testsupport::writeSoundFile(path, format ? format : (SF_FORMAT_WAV | SF_FORMAT_FLOAT), rate, channels))
      << path;
}

Sound readSound(const std::string& path) {
  Sound sound;
  // libsndfile wants the structure zeroed before it opens a file for reading.
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) {
    ADD_FAILURE() << path << ": " << sf_strerror(nullptr);
    return sound;
  }
  sound.rate = info.samplerate;
  sound.format = info.format;
  sound.channels.assign(info.channels, {});
  // In chunks: a stream's header may give no length.
  constexpr sf_count_t kChunk = 4096;
  std::vector<float> interleaved(static_cast<std::size_t>(kChunk) * info.channels);
  for (;;) {
    // Counts frames, not samples: one stereo chunk fills 8192 floats. Frame 3 of channel 1 is then
    // at index 3 * 2 + 1 = 7.
    const sf_count_t got = sf_readf_float(file, interleaved.data(), kChunk);
    if (got <= 0) break;
    for (sf_count_t f = 0; f < got; ++f)
      for (int c = 0; c < info.channels; ++c) sound.channels[c].push_back(interleaved[f * info.channels + c]);
  }
  EXPECT_EQ(sf_error(file), SF_ERR_NO_ERROR) << path << ": " << sf_strerror(file);
  // SF_COUNT_MAX marks a length the header does not give; otherwise the frames read must match the
  // header.
  if (info.frames != SF_COUNT_MAX) {
    EXPECT_EQ(static_cast<sf_count_t>(sound.frames()), info.frames) << path;
  }
  sf_close(file);
  return sound;
}

Channels readConverted(const std::string& path, double rate) {
  Channels result;
  FSRef ref;
  if (FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr) != noErr) {
    ADD_FAILURE() << "FSPathMakeRef " << path;
    return result;
  }
  ExtAudioFileRef file = nullptr;
  if (ExtAudioFileOpen(&ref, &file) != noErr) {
    ADD_FAILURE() << "ExtAudioFileOpen " << path;
    return result;
  }
  AudioStreamBasicDescription format{};
  UInt32 size = sizeof format;
  ExtAudioFileGetProperty(file, kExtAudioFileProperty_FileDataFormat, &size, &format);
  SInt64 frames = 0;
  size = sizeof frames;
  ExtAudioFileGetProperty(file, kExtAudioFileProperty_FileLengthFrames, &size, &frames);
  AudioStreamBasicDescription client = AudioStreamBasicDescriptionMakeCanonical(rate, format.mChannelsPerFrame);
  // The client format must be set before the first read, since it is what makes the service
  // convert the rate and sample type.
  EXPECT_EQ(ExtAudioFileSetProperty(file, kExtAudioFileProperty_ClientDataFormat, sizeof client, &client), noErr);
  const SInt64 expected = ExtAudioFileConvertedLength(frames, format.mSampleRate, rate);
  const UInt32 channels = format.mChannelsPerFrame;
  // The 16 spare frames leave room for a conversion that delivers slightly more than the estimate.
  const UInt32 capacity = static_cast<UInt32>(expected + 16);
  result.assign(channels, std::vector<float>(capacity, 0.0f));
  cathedrix::BufferList buffers(channels);
  UInt32 total = 0;
  for (;;) {
    // Each pass aims the buffers just past the frames already read, so the parts join without a
    // copy.
    for (UInt32 c = 0; c < channels; ++c) buffers.point(c, result[c].data() + total, capacity - total);
    UInt32 count = capacity - total;
    // The count goes in as the room left and comes back as the frames delivered. The first test
    // stops at a full buffer, the last at the end of the file.
    if (count == 0 || ExtAudioFileRead(file, &count, buffers.list()) != noErr || count == 0) break;
    total += count;
  }
  ExtAudioFileDispose(file);
  // Cuts off the unused zeros, so the length shows what was really delivered.
  for (auto& channel : result) channel.resize(total);
  return result;
}

std::string withoutFlacLength(std::string bytes) {
  // "fLaC", then the stream-info block's 4-byte header; its 36-bit sample
  // count starts in the low half of byte 13 of the block.
  EXPECT_EQ(bytes.compare(0, 4, "fLaC"), 0);
  EXPECT_EQ(bytes[4] & 0x7f, 0) << "the first block is the stream info";
  if (bytes.size() < 26) return bytes;
  // The block's data starts at byte 8 of the file, so its byte 13 is file byte 21. The high half
  // of that byte belongs to another field and is kept; with the four bytes after it, 4 + 32 = 36
  // bits are cleared.
  bytes[21] = static_cast<char>(bytes[21] & 0xf0);
  for (int i = 22; i < 26; ++i) bytes[i] = 0;
  return bytes;
}

// A file that cannot be opened reads as an empty string, with no test failure.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Follows links, so a link whose target is gone counts as missing.
bool exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

std::vector<float> noise(std::size_t frames, std::uint64_t seed, float level) {
  std::vector<float> out(frames);
  // Xorshift never leaves the state 0; the added 1 makes seed 0 start from 1.
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& v : out) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // The top 53 bits fit a double exactly. Divided by 2^53 they lie in [0, 1), which is then
    // stretched to -1..1 and scaled by level.
    v = level * static_cast<float>(static_cast<double>(state >> 11) / 9007199254740992.0 * 2.0 - 1.0);
  }
  return out;
}

std::vector<float> decayingNoise(std::size_t frames, std::uint64_t seed, double decaySeconds, double rate) {
  std::vector<float> out = noise(frames, seed, 0.8f);
  // The level falls to 1/e after decaySeconds: with 0.05 s at 48000 Hz, sample 2400 is scaled by
  // about 0.37.
  for (std::size_t i = 0; i < frames; ++i) out[i] *= static_cast<float>(std::exp(-(i / rate) / decaySeconds));
  // A full-scale first sample stands above the 0.8 noise, like a direct sound.
  if (!out.empty()) out[0] = 1.0f;
  return out;
}

// A position past the end gives silence.
std::vector<float> impulse(std::size_t frames, std::size_t at, float value) {
  std::vector<float> out(frames, 0.0f);
  if (at < frames) out[at] = value;
  return out;
}

// Adds a scaled copy of h at each sample of x: {1, 2} with {3, 4} gives {3, 10, 8}. The cost is
// the product of the lengths, less the zero samples of x, which are skipped.
std::vector<double> convolve(const std::vector<float>& x, const std::vector<float>& h) {
  if (x.empty() || h.empty()) return {};
  std::vector<double> y(x.size() + h.size() - 1, 0.0);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double xi = x[i];
    if (xi == 0.0) continue;
    double* out = y.data() + i;
    for (std::size_t k = 0; k < h.size(); ++k) out[k] += xi * h[k];
  }
  return y;
}

// The shorter input counts as zeros past its end: {1, 2} and {10} give {11, 2}.
std::vector<double> add(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> sum(std::max(a.size(), b.size()), 0.0);
  for (std::size_t i = 0; i < a.size(); ++i) sum[i] += a[i];
  for (std::size_t i = 0; i < b.size(); ++i) sum[i] += b[i];
  return sum;
}

// One factor serves all channels, so a wrong balance between them remains as error. For reference
// {1, 2} and actual {2, 4, 0.5}, the factor is 10 / 5 = 2, the peak 4 and the worst error 0.5,
// giving 0.125.
Fit fitOneFactor(const std::vector<std::vector<double>>& reference, const Channels& actual) {
  Fit fit;
  if (reference.size() != actual.size()) {
    ADD_FAILURE() << "channel counts differ: " << reference.size() << " and " << actual.size();
    return fit;
  }
  double dot = 0.0, energy = 0.0;
  for (std::size_t c = 0; c < reference.size(); ++c)
    for (std::size_t i = 0; i < std::min(reference[c].size(), actual[c].size()); ++i) {
      dot += reference[c][i] * actual[c][i];
      energy += reference[c][i] * reference[c][i];
    }
  fit.factor = energy > 0.0 ? dot / energy : 0.0;
  double peak = 0.0, worst = 0.0;
  for (std::size_t c = 0; c < reference.size(); ++c) {
    // Runs to the longer length with zeros for the missing side, so a cut or an overlong tail
    // counts as error.
    const std::size_t length = std::max(reference[c].size(), actual[c].size());
    for (std::size_t i = 0; i < length; ++i) {
      const double expected = i < reference[c].size() ? fit.factor * reference[c][i] : 0.0;
      const double got = i < actual[c].size() ? actual[c][i] : 0.0;
      peak = std::max(peak, std::fabs(expected));
      worst = std::max(worst, std::fabs(got - expected));
    }
  }
  // With a silent reference there is no peak to divide by, and the error stays absolute.
  fit.relativeError = peak > 0.0 ? worst / peak : worst;
  return fit;
}

// Every channel has its own seed, so swapped or mixed channels change the result. The input lasts
// 0.1 s and the IR 0.3 s.
void RenderFiles::SetUp() {
  writeSound(input(), {noise(4800, 1), noise(4800, 2)}, kRate);
  writeSound(ir(), {decayingNoise(14400, 3, 0.05, kRate), decayingNoise(14400, 4, 0.05, kRate)}, kRate);
  writeText(output(), kPrevious);
  inputBytes_ = readText(input());
  irBytes_ = readText(ir());
  // Taken last, so the list includes all three files.
  before_ = scratch.entries();
}

void RenderFiles::expectNothingWritten() {
  EXPECT_EQ(readText(output()), kPrevious) << "OUTPUT was touched";
  EXPECT_EQ(readText(input()), inputBytes_) << "the input was touched";
  EXPECT_EQ(readText(ir()), irBytes_) << "the IR was touched";
  std::vector<std::string> now = scratch.entries(), before = before_;
  std::sort(now.begin(), now.end());
  std::sort(before.begin(), before.end());
  EXPECT_EQ(now, before) << "a file was left behind";
}

}  // namespace rendertest
