// The extended audio-file service read the way the effect's loader reads it:
// path -> FSPathMakeRef -> ExtAudioFileOpen -> formats and lengths -> client
// format -> one read into buffers of twice the expected length.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "TestFiles.h"
#include "platform/AudioToolbox.h"
#include "platform/CoreServices.h"
#include "tests/support/LogCapture.h"

using namespace audiofile_test;

namespace {

// Drives the extended audio-file calls in the order a loader needs them and compares the outcome
// with libsndfile and libsoxr. The helper load does the central work: it opens a path, reads the
// formats and the length, sets a client format, reads into guarded channel buffers and returns
// everything as a Loaded, including the name of the first call that failed. Most groups of tests
// differ in the file they put in front of it: intact, cut short, damaged or empty. The OpenFile
// tests call the service directly, since they depend on single properties, buffer sizes or the
// order of calls.
AudioStreamBasicDescription clientFormat(double rate, UInt32 channels) {
  return AudioStreamBasicDescriptionMakeCanonical(rate, channels);
}

// Opens a path as the loader does; the status of the first failing call.
OSStatus openPath(const std::string& path, ExtAudioFileRef* file) {
  FSRef ref;
  const OSStatus status = FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr);
  // A path that yields no reference ends here, before the open, and leaves the caller's file
  // pointer as it was.
  if (status != noErr) return status;
  return ExtAudioFileOpen(&ref, file);
}

// Channel buffers with a guard zone of NaN after each one.
struct ChannelBuffers {
  // Guard frames lie behind the stated capacity, where a read has no business writing. NaN serves
  // as the marker because decoded audio is not expected to contain it.
  static constexpr size_t kGuard = 16;
  // The capacity is counted in frames. The list points into the vectors in storage, so these must
  // not be resized while the list is in use.
  ChannelBuffers(UInt32 channels, size_t capacity)
      : capacity(capacity),
        storage(channels, std::vector<float>(capacity + kGuard, std::numeric_limits<float>::quiet_NaN())),
        listBytes(AudioBufferListByteSize(channels)) {
    // An AudioBufferList ends in an array whose length depends on the channel count, so it is
    // allocated by byte size. calloc also zeroes it.
    list = static_cast<AudioBufferList*>(calloc(1, listBytes));
    list->mNumberBuffers = channels;
    for (UInt32 c = 0; c < channels; ++c) {
      list->mBuffers[c].mNumberChannels = 1;
      // The stated size leaves out the guard, so the reader is told about capacity frames and no
      // more.
      list->mBuffers[c].mDataByteSize = static_cast<UInt32>(capacity * sizeof(float));
      list->mBuffers[c].mData = storage[c].data();
    }
  }
  ~ChannelBuffers() { free(list); }
  // A copy would hold a list that points into the other object's vectors, and both destructors
  // would free the same list.
  ChannelBuffers(const ChannelBuffers&) = delete;
  ChannelBuffers& operator=(const ChannelBuffers&) = delete;

  // Points the buffers at frame offset, with room for count frames.
  void window(size_t offset, size_t count) {
    // Only the pointers and sizes move, the samples stay. The caller has to keep offset plus count
    // within the capacity.
    for (UInt32 c = 0; c < list->mNumberBuffers; ++c) {
      list->mBuffers[c].mData = storage[c].data() + offset;
      list->mBuffers[c].mDataByteSize = static_cast<UInt32>(count * sizeof(float));
    }
  }
  // Everything from frame index used onwards must still be NaN. Passing the capacity checks the
  // guard zone alone; a smaller value covers unused frames as well.
  bool guardsIntact(size_t used) const {
    for (const auto& channel : storage)
      for (size_t i = used; i < channel.size(); ++i)
        if (!std::isnan(channel[i])) return false;
    return true;
  }

  size_t capacity;
  std::vector<std::vector<float>> storage;
  size_t listBytes;
  AudioBufferList* list;
};

// The length is taken twice, before and after the client format is set, so that a test can tell
// whether the setting changes it. The value -1 marks a length that was not reached because an
// earlier call failed.
struct Loaded {
  OSStatus status = noErr;
  const char* failedCall = "";
  UInt32 channels = 0;
  double fileRate = 0;
  SInt64 lengthBefore = -1;
  SInt64 lengthAfter = -1;
  UInt32 frames = 0;
  std::vector<std::vector<float>> data;
};

// The loader's sequence. piece 0 reads in one call of 2147483647 frames into
// buffers of 2N frames; otherwise in reads of at most piece frames.
Loaded load(const std::string& path, double clientRate, UInt32 piece = 0) {
  Loaded r;
  ExtAudioFileRef file = nullptr;
  // Captures file by reference, so it disposes of the file only if the open had succeeded by the
  // time of the failure. It returns a copy of what has been gathered so far.
  auto fail = [&](OSStatus status, const char* call) {
    r.status = status;
    r.failedCall = call;
    if (file) ExtAudioFileDispose(file);
    return r;
  };
  FSRef ref;
  OSStatus status = FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr);
  if (status) return fail(status, "FSPathMakeRef");
  if ((status = ExtAudioFileOpen(&ref, &file))) return fail(status, "ExtAudioFileOpen");
  AudioStreamBasicDescription fileFormat{};
  // The size goes in as the room available, so it is set to the size of the variable before each
  // property is read.
  UInt32 size = sizeof fileFormat;
  if ((status = ExtAudioFileGetProperty(file, kExtAudioFileProperty_FileDataFormat, &size, &fileFormat)))
    return fail(status, "kExtAudioFileProperty_FileDataFormat");
  r.channels = fileFormat.mChannelsPerFrame;
  r.fileRate = fileFormat.mSampleRate;
  size = sizeof r.lengthBefore;
  if ((status = ExtAudioFileGetProperty(file, kExtAudioFileProperty_FileLengthFrames, &size, &r.lengthBefore)))
    return fail(status, "kExtAudioFileProperty_FileLengthFrames");
  // The client format takes its channel count from the file and changes the rate alone; another
  // channel count would be refused.
  const AudioStreamBasicDescription client = clientFormat(clientRate, r.channels);
  if ((status = ExtAudioFileSetProperty(file, kExtAudioFileProperty_ClientDataFormat, sizeof client, &client)))
    return fail(status, "kExtAudioFileProperty_ClientDataFormat");
  size = sizeof r.lengthAfter;
  if ((status = ExtAudioFileGetProperty(file, kExtAudioFileProperty_FileLengthFrames, &size, &r.lengthAfter)))
    return fail(status, "kExtAudioFileProperty_FileLengthFrames");
  // The length is in file frames and has to be scaled to the client rate. For 1000 frames at 48000
  // Hz read at 44100 Hz this gives 918.75, rounded up to 919, and so a capacity of 1838 frames.
  const double n = std::ceil(clientRate / r.fileRate * static_cast<double>(r.lengthAfter));
  const size_t capacity = 2 * static_cast<size_t>(n);
  ChannelBuffers buffers(r.channels, capacity);
  if (piece == 0) {
    // Far more than any buffer here holds, so the end of the file or the byte sizes in the list
    // limit the read.
    UInt32 frames = 2147483647;
    if ((status = ExtAudioFileRead(file, &frames, buffers.list))) return fail(status, "ExtAudioFileRead");
    r.frames = frames;
  } else {
    for (;;) {
      // The last window may be smaller than piece, so that it does not reach into the guard zone.
      const size_t room = std::min<size_t>(piece, capacity - r.frames);
      buffers.window(r.frames, room);
      // The call overwrites frames with the number delivered, so the request is renewed on each
      // pass.
      UInt32 frames = 2147483647;
      if ((status = ExtAudioFileRead(file, &frames, buffers.list))) return fail(status, "ExtAudioFileRead");
      // Ends at the end of the file or when the buffers are full. Without the second condition, a
      // reader that keeps delivering could not be told from one still at work.
      if (frames == 0 || room == 0) break;
      r.frames += frames;
    }
  }
  EXPECT_TRUE(buffers.guardsIntact(capacity)) << "read wrote past the buffers";
  // Nothing more after the end.
  buffers.window(0, capacity);
  // The window was opened to its full size first, so a count of 0 can only mean the end of the
  // audio and not a lack of room. As nothing is delivered, the samples read earlier stay in place
  // to be copied below.
  UInt32 more = 100;
  EXPECT_EQ(ExtAudioFileRead(file, &more, buffers.list), noErr);
  EXPECT_EQ(more, 0u);
  // Copies just the frames delivered, leaving out the unused rest of the capacity and the guard.
  for (auto& channel : buffers.storage) r.data.emplace_back(channel.begin(), channel.begin() + r.frames);
  EXPECT_EQ(ExtAudioFileDispose(file), noErr);
  return r;
}

std::vector<float> channelOf(const std::vector<float>& interleaved, int channels, int c) {
  std::vector<float> out(interleaved.size() / channels);
  // Sample i of channel c sits at i times channels plus c: channel 1 of a stereo signal takes the
  // values at 1, 3, 5 and so on.
  for (size_t i = 0; i < out.size(); ++i) out[i] = interleaved[i * channels + c];
  return out;
}

// ---------------------------------------------------------------- decoding

enum class Writer { Sndfile, Sox };

// One file to write and one rate to read it at. Which of format and soxArgs counts depends on the
// writer; the other is a placeholder.
struct DecodeCase {
  const char* name;
  Writer writer;
  int format;            // libsndfile format (Sndfile writer)
  const char* soxArgs;   // output options before the file name (Sox writer)
  const char* fileName;
  int channels;
  int fileRate;
  double clientRate;
  int frames = 0;       // file frames written (Sndfile writer); 0 for a tenth of a second and a bit
  UInt32 piece = 333;   // frames per read in the piecewise pass
};

// GoogleTest finds this function through the type of its argument and prints the name in messages,
// where it would otherwise dump the bytes of the struct.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

// The expected samples come from the written file itself, decoded by libsndfile and, where the
// rates differ, converted in one go by libsoxr. The service must match them in number and value,
// first with one large read and then with many small ones.
TEST_P(DecodeTest, DecodesWithTheFileChannelsAndConvertsLikeLibsoxr) {
  const DecodeCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file(c.fileName);
  // The default for 48000 Hz is 4837 frames; the extra 37 keep the length from being a round
  // multiple.
  const int frames = c.frames ? c.frames : c.fileRate / 10 + 37;
  if (c.writer == Writer::Sndfile) {
    ASSERT_TRUE(writeSoundFile(path, c.format, c.channels, c.fileRate, testSignal(c.channels, frames, c.fileRate)));
  } else {
    // Without sox installed, only the cases that need it are skipped; the libsndfile ones still
    // run.
    if (!haveSox()) GTEST_SKIP() << "sox not installed";
    // The noise differs from run to run, which does no harm because the reference is decoded from
    // this very file afterwards.
    const std::string command = "sox -n -r " + std::to_string(c.fileRate) + " -c " + std::to_string(c.channels) +
                                " " + c.soxArgs + " '" + path + "' synth 0.1 sine 300 sine 650 sine 1200 noise" +
                                " vol 0.7 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  const Decoded reference = decodeWithSndfile(path);
  ASSERT_EQ(reference.channels, c.channels);

  const Loaded got = load(path, c.clientRate);
  ASSERT_EQ(got.status, noErr) << got.failedCall;
  EXPECT_EQ(got.channels, static_cast<UInt32>(c.channels));
  EXPECT_EQ(got.fileRate, c.fileRate);
  // The length counts file frames, with or without a client format.
  EXPECT_EQ(got.lengthBefore, reference.frames());
  EXPECT_EQ(got.lengthAfter, reference.frames());
  // The frames delivered must match the published length rule, and the check against libsoxr
  // further down ties that rule to the converter's real output.
  EXPECT_EQ(got.frames, ExtAudioFileConvertedLength(reference.frames(), c.fileRate, c.clientRate));

  const bool resampled = c.clientRate != c.fileRate;
  const std::vector<float> expected =
      resampled ? resampleOneShot(reference.interleaved, c.channels, c.fileRate, c.clientRate)
                : reference.interleaved;
  // Must stop the test on a mismatch, because the loop below uses the expected length to index the
  // samples received.
  ASSERT_EQ(expected.size() / c.channels, got.frames) << "length differs from libsoxr's own";
  for (int ch = 0; ch < c.channels; ++ch) {
    const std::vector<float> want = channelOf(expected, c.channels, ch);
    double worst = 0;
    for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(double(want[i]) - got.data[ch][i]));
    // Converted samples may differ by rounding, so a tiny deviation is allowed. At equal rates
    // there is nothing to compute and every sample must match exactly.
    if (resampled) {
      EXPECT_LT(worst, 1e-6) << "channel " << ch;
    } else {
      EXPECT_EQ(worst, 0.0) << "channel " << ch;
    }
  }

  // Reading in small pieces gives the same frames.
  const Loaded pieces = load(path, c.clientRate, c.piece);
  ASSERT_EQ(pieces.status, noErr) << pieces.failedCall;
  ASSERT_EQ(pieces.frames, got.frames);
  // The comparison is exact even for converted audio: where one read ends and the next begins must
  // not influence a single sample.
  for (int ch = 0; ch < c.channels; ++ch) EXPECT_EQ(pieces.data[ch], got.data[ch]) << "channel " << ch;
}

// Short names for the containers keep the rows of the table below on one line each.
constexpr int kWav = SF_FORMAT_WAV;
constexpr int kWavex = SF_FORMAT_WAVEX;
constexpr int kAiff = SF_FORMAT_AIFF;

// The rows vary container, sample type, channels and rates. Files ending in .sdir hold plain WAVE
// or AIFF data, so they open only if the content and not the extension decides. The last function
// turns the case names into test names, which is why they consist of letters and digits alone. For
// the single-frame rows, 48000/44100 gives 1.09 and rounds to one frame, while 44100/96000 gives
// 0.46 and rounds to none.
INSTANTIATE_TEST_SUITE_P(
    Files, DecodeTest,
    ::testing::Values(
        DecodeCase{"Wav16Mono44kTo44k", Writer::Sndfile, kWav | SF_FORMAT_PCM_16, "", "a.wav", 1, 44100, 44100},
        DecodeCase{"Wav16Stereo48kTo44k", Writer::Sndfile, kWav | SF_FORMAT_PCM_16, "", "a.wav", 2, 48000, 44100},
        DecodeCase{"Wav24Stereo44kTo48k", Writer::Sndfile, kWav | SF_FORMAT_PCM_24, "", "a.wav", 2, 44100, 48000},
        DecodeCase{"Wav32Quad96kTo48k", Writer::Sndfile, kWav | SF_FORMAT_PCM_32, "", "a.wav", 4, 96000, 48000},
        DecodeCase{"WavFloatMono96kTo44k", Writer::Sndfile, kWav | SF_FORMAT_FLOAT, "", "a.wav", 1, 96000, 44100},
        DecodeCase{"WavDoubleStereo48kTo48k", Writer::Sndfile, kWav | SF_FORMAT_DOUBLE, "", "a.wav", 2, 48000, 48000},
        DecodeCase{"WavDoubleMono44kTo48k", Writer::Sndfile, kWav | SF_FORMAT_DOUBLE, "", "a.wav", 1, 44100, 48000},
        DecodeCase{"ExtensibleFloatQuad48kTo44k", Writer::Sndfile, kWavex | SF_FORMAT_FLOAT, "", "a.wav", 4, 48000, 44100},
        DecodeCase{"Extensible24Stereo44kTo44k", Writer::Sndfile, kWavex | SF_FORMAT_PCM_24, "", "a.wav", 2, 44100, 44100},
        DecodeCase{"Aiff16Stereo44kTo48k", Writer::Sndfile, kAiff | SF_FORMAT_PCM_16, "", "a.aif", 2, 44100, 48000},
        DecodeCase{"Aiff24Quad96kTo44k", Writer::Sndfile, kAiff | SF_FORMAT_PCM_24, "", "a.aiff", 4, 96000, 44100},
        DecodeCase{"AifcFloatMono48kTo44k", Writer::Sndfile, kAiff | SF_FORMAT_FLOAT, "", "a.aifc", 1, 48000, 44100},
        DecodeCase{"SdirWavBodyStereo96kTo48k", Writer::Sndfile, kWav | SF_FORMAT_PCM_24, "", "hall.sdir", 2, 96000, 48000},
        DecodeCase{"SdirAiffBodyMono48kTo48k", Writer::Sndfile, kAiff | SF_FORMAT_PCM_16, "", "room.sdir", 1, 48000, 48000},
        DecodeCase{"SdirAifcBodyQuad44kTo48k", Writer::Sndfile, kAiff | SF_FORMAT_FLOAT, "", "plate.sdir", 4, 44100, 48000},
        DecodeCase{"SoxAifc24Stereo96kTo44k", Writer::Sox, 0, "-t aifc -b 24", "sox.aifc", 2, 96000, 44100},
        DecodeCase{"SoxWavFloatQuad44kTo48k", Writer::Sox, 0, "-t wav -e floating-point -b 32", "sox.wav", 4, 44100, 48000},
        DecodeCase{"SoxWav16MonoAsSdir48kTo44k", Writer::Sox, 0, "-t wav -b 16", "sox.sdir", 1, 48000, 44100},
        DecodeCase{"FlacStereo48kTo44k", Writer::Sndfile, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "", "a.flac", 2, 48000, 44100},
        DecodeCase{"Wav16SixteenChannels48kTo48k", Writer::Sndfile, kWav | SF_FORMAT_PCM_16, "", "a.wav", 16, 48000, 48000},
        // Lengths and ratios where the stream's end is easy to get wrong:
        // round(10885.44), a single frame each way (none comes out at the
        // lower rate), an exact half (220.5 -> 220), odd ratios, several
        // chunks of input, reads of one frame and of odd sizes.
        DecodeCase{"Wav16Mono44kTo48k10001Frames", Writer::Sndfile, kWav | SF_FORMAT_PCM_16, "", "a.wav", 1, 44100, 48000, 10001, 777},
        DecodeCase{"WavFloatMono44kTo48kOneFrame", Writer::Sndfile, kWav | SF_FORMAT_FLOAT, "", "a.wav", 1, 44100, 48000, 1, 1},
        DecodeCase{"WavFloatMono96kTo44kOneFrameYieldsNone", Writer::Sndfile, kWav | SF_FORMAT_FLOAT, "", "a.wav", 1, 96000, 44100, 1, 1},
        DecodeCase{"Wav24Stereo48kTo44k240FramesEndOnAHalf", Writer::Sndfile, kWav | SF_FORMAT_PCM_24, "", "a.wav", 2, 48000, 44100, 240, 7},
        DecodeCase{"Wav16Stereo22kTo48k347Frames", Writer::Sndfile, kWav | SF_FORMAT_PCM_16, "", "a.wav", 2, 22050, 48000, 347, 5},
        DecodeCase{"Wav16Mono22kTo48k8193Frames", Writer::Sndfile, kWav | SF_FORMAT_PCM_16, "", "a.wav", 1, 22050, 48000, 8193, 4097},
        DecodeCase{"WavFloatMono96kTo44k10007FramesByTheFrame", Writer::Sndfile, kWav | SF_FORMAT_FLOAT, "", "a.wav", 1, 96000, 44100, 10007, 1},
        DecodeCase{"WavFloatStereo44kToFractionalRate", Writer::Sndfile, kWav | SF_FORMAT_FLOAT, "", "a.wav", 2, 44100, 44123.25, 4801, 999}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// The length rule is libsoxr's own: the frames a whole stream yields.
TEST(ConvertedLength, MatchesWhatLibsoxrProducesForWholeStreams) {
  const double rates[][2] = {{48000, 44100}, {44100, 48000}, {96000, 44100}, {96000, 48000},
                             {44100, 96000}, {48000, 14700}, {8000, 192000}, {22050, 48000},
                             {192000, 44100}, {44100, 44123.25}};
  // 80, 240 and 400 end on exact halves at 48000 -> 44100 and friends.
  const int lengths[] = {1, 2, 3, 7, 80, 100, 240, 400, 1001, 4097, 10001, 12345};
  for (const auto& r : rates)
    for (int length : lengths) {
      // A constant signal is enough, since only the number of frames produced is of interest.
      const std::vector<float> input(length, 0.25f);
      // With one channel, the size of the result is the number of frames.
      const size_t produced = resampleOneShot(input, 1, r[0], r[1]).size();
      EXPECT_EQ(ExtAudioFileConvertedLength(length, r[0], r[1]), static_cast<SInt64>(produced))
          << length << " frames " << r[0] << " -> " << r[1];
    }
  EXPECT_EQ(ExtAudioFileConvertedLength(96000, 48000, 44100), 88200);
  EXPECT_EQ(ExtAudioFileConvertedLength(10001, 44100, 48000), 10885);  // 10885.44
  // An exact half goes to the even neighbour: 220.5 becomes 220 here, while 73.5 in the next line
  // becomes 74. Rounding halves always up would give 221 and disagree with libsoxr.
  EXPECT_EQ(ExtAudioFileConvertedLength(240, 48000, 44100), 220);      // 220.5, down
  EXPECT_EQ(ExtAudioFileConvertedLength(80, 48000, 44100), 74);        // 73.5, up
  EXPECT_EQ(ExtAudioFileConvertedLength(5, 44100, 44100), 5);
  // No frames, a negative length or a rate that is zero, NaN or infinite all yield 0, so a caller
  // gets a usable length in these cases too.
  EXPECT_EQ(ExtAudioFileConvertedLength(0, 48000, 44100), 0);
  EXPECT_EQ(ExtAudioFileConvertedLength(-5, 48000, 44100), 0);
  EXPECT_EQ(ExtAudioFileConvertedLength(100, 0, 44100), 0);
  EXPECT_EQ(ExtAudioFileConvertedLength(100, 48000, std::nan("")), 0);
  EXPECT_EQ(ExtAudioFileConvertedLength(100, 48000, INFINITY), 0);
}

// The loader's own worked example: 96000 frames at 48 kHz into 44.1 kHz.
TEST(ExtAudioFile, ReadsTheWholeFileInOneCallIntoTwiceTheExpectedLength) {
  TempDir dir;
  const std::string path = dir.file("long.wav");
  ASSERT_TRUE(writeSoundFile(path, kWav | SF_FORMAT_PCM_16, 1, 48000, testSignal(1, 96000, 48000)));
  const Loaded got = load(path, 44100);
  ASSERT_EQ(got.status, noErr) << got.failedCall;
  EXPECT_EQ(got.lengthAfter, 96000);
  // 96000 times 44100 / 48000 is exactly 88200, and the buffers hold twice that, so the single
  // read is ended by the file and not by lack of room.
  EXPECT_EQ(got.frames, 88200u);
}

// ---------------------------------------------------------------- bad files

std::vector<unsigned char> wavHeader(int format, int channels, int rate, int bits, std::uint32_t dataBytes,
                                     size_t payload) {
  // The size the header claims and the number of bytes that really follow are separate arguments,
  // which lets tests build files whose header is wrong. The payload is all zeros.
  std::vector<unsigned char> b;
  // Numbers are written byte by byte with the lowest first, as WAVE requires, whatever the byte
  // order of the machine.
  auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xff); };
  auto u16 = [&](std::uint32_t v) { for (int i = 0; i < 2; ++i) b.push_back((v >> (8 * i)) & 0xff); };
  auto tag = [&](const char* t) { b.insert(b.end(), t, t + 4); };
  // Bytes per frame: 2 channels of 16 bits give 4. With 0 channels it is 0, which the test for a
  // file without channels relies on.
  const int align = channels * bits / 8;
  tag("RIFF");
  // The size counts what follows this field: 4 bytes for WAVE, 24 for the format chunk and 8 for
  // the data chunk's header, plus the data. With a claim of 0xffffffff the unsigned sum wraps
  // round to 35.
  u32(36 + dataBytes);
  tag("WAVE");
  tag("fmt ");
  u32(16);
  u16(format);
  u16(channels);
  u32(rate);
  u32(rate * align);
  u16(align);
  u16(bits);
  tag("data");
  u32(dataBytes);
  // The header up to this point is 44 bytes long, a number the test with huge files uses when it
  // extends one.
  b.resize(b.size() + payload, 0);
  return b;
}

// A 16-bit AIFF at 44100 Hz whose sound chunk claims ssndBytes of data.
std::vector<unsigned char> aiffHeader(int channels, std::uint32_t frames, std::uint32_t ssndBytes, size_t payload) {
  std::vector<unsigned char> b;
  // AIFF stores its numbers with the highest byte first, the reverse of the WAVE helper.
  auto u32 = [&](std::uint32_t v) { for (int i = 3; i >= 0; --i) b.push_back((v >> (8 * i)) & 0xff); };
  auto u16 = [&](std::uint32_t v) { b.push_back((v >> 8) & 0xff); b.push_back(v & 0xff); };
  auto tag = [&](const char* t) { b.insert(b.end(), t, t + 4); };
  tag("FORM");
  // 4 bytes for the form type, 26 for the COMM chunk with its header and 16 for the SSND header
  // with its two fields come before the samples. For 200 bytes of sound this gives 246.
  u32(4 + 26 + 16 + ssndBytes);
  tag("AIFF");
  tag("COMM");
  // The COMM fields add up to 18 bytes: 2 for channels, 4 for frames, 2 for bits and 10 for the
  // sample rate.
  u32(18);
  u16(channels);
  u32(frames);
  u16(16);
  // The exponent 0x400e less its bias of 16383 is 15, so the leading 16 bits of the mantissa,
  // 0xac44, read directly as 44100.
  for (unsigned char x : {0x40, 0x0e, 0xac, 0x44, 0, 0, 0, 0, 0, 0}) b.push_back(x);  // 44100 as 80-bit float
  tag("SSND");
  // The chunk size includes the offset and block size fields written next, both zero, so it is 8
  // more than the bytes of sound.
  u32(8 + ssndBytes);
  u32(0);
  u32(0);
  b.resize(b.size() + payload, 0);
  return b;
}

// A file can fail at either of two steps. The open status matters only if making the reference is
// expected to succeed; otherwise the row just fills it with noErr.
struct BadCase {
  const char* name;
  // Writes the file (or not) and returns its path.
  std::string (*make)(const TempDir&);
  OSStatus makeRefStatus;
  OSStatus openStatus;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadFileTest : public ::testing::TestWithParam<BadCase> {};

// Checks the two ways to open a file side by side: by reference and by URL. Both have to give the
// same status and leave a null file behind.
TEST_P(BadFileTest, FailsWithAClearStatus) {
  const BadCase& c = GetParam();
  TempDir dir;
  const std::string path = c.make(dir);
  FSRef ref;
  Boolean isDirectory = 0;
  const OSStatus made = FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, &isDirectory);
  ASSERT_EQ(made, c.makeRefStatus);
  // Without a reference there is nothing to open, so rows that expect this failure are finished
  // here.
  if (made != noErr) return;
  // A value other than null shows that the failed open clears the pointer and does not merely
  // leave it alone.
  ExtAudioFileRef file = reinterpret_cast<ExtAudioFileRef>(1);
  EXPECT_EQ(ExtAudioFileOpen(&ref, &file), c.openStatus);
  EXPECT_EQ(file, nullptr);
  // The URL route tells the same.
  Url url(path);
  EXPECT_EQ(ExtAudioFileOpenURL(url.get(), &file), c.openStatus);
  EXPECT_EQ(file, nullptr);
  // The status must also be one the text functions know, so that a message can name it.
  EXPECT_STRNE(GetMacOSStatusErrorString(c.openStatus), "unknown status");
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadFileTest,
    ::testing::Values(
        BadCase{"MissingPath", [](const TempDir& d) { return d.file("missing.wav"); }, fnfErr, noErr},
        BadCase{"EmptyPath", [](const TempDir&) { return std::string(); }, fnfErr, noErr},
        BadCase{"PathThroughAFile",
                [](const TempDir& d) {
                  // A regular file stands where a folder is needed. This counts as file not found,
                  // the same as a missing folder.
                  writeBytes(d.file("plain"), {1, 2, 3});
                  return d.file("plain/x.wav");
                },
                fnfErr, noErr},
        BadCase{"Directory", [](const TempDir& d) { return d.path(); }, noErr, errFSNotAFile},
        BadCase{"EmptyFile",
                [](const TempDir& d) {
                  writeBytes(d.file("empty.wav"), {});
                  return d.file("empty.wav");
                },
                noErr, kAudioFileUnsupportedFileTypeError},
        BadCase{"TruncatedHeader",
                [](const TempDir& d) {
                  // Twenty bytes end right after the size of the format chunk. The file can be
                  // recognised as WAVE but has no format, so it is an invalid file and not an
                  // unsupported type.
                  auto bytes = wavHeader(1, 2, 44100, 16, 4000, 4000);
                  bytes.resize(20);
                  writeBytes(d.file("cut.wav"), bytes);
                  return d.file("cut.wav");
                },
                noErr, kAudioFileInvalidFileError},
        BadCase{"RandomBytesNamedWav",
                [](const TempDir& d) {
                  std::vector<unsigned char> bytes(4000);
                  // A fixed seed makes the bytes the same in every run, so they cannot form a
                  // valid header by chance one day.
                  std::uint32_t seed = 99;
                  for (auto& b : bytes) b = static_cast<unsigned char>((seed = seed * 1103515245u + 12345u) >> 24);
                  writeBytes(d.file("noise.wav"), bytes);
                  return d.file("noise.wav");
                },
                noErr, kAudioFileUnsupportedFileTypeError},
        BadCase{"ZeroChannels",
                [](const TempDir& d) {
                  writeBytes(d.file("zero.wav"), wavHeader(1, 0, 44100, 16, 0, 0));
                  return d.file("zero.wav");
                },
                noErr, kAudioFileInvalidFileError},
        BadCase{"TooManyChannels",
                [](const TempDir& d) {
                  // Ten whole frames of 600 bytes agree with the header, which leaves the 300
                  // channels as the reason for the refusal.
                  writeBytes(d.file("wide.wav"), wavHeader(1, 300, 44100, 16, 600 * 10, 600 * 10));
                  return d.file("wide.wav");
                },
                noErr, kAudioFileUnsupportedDataFormatError},
        BadCase{"Fifo",
                [](const TempDir& d) {
                  // Nobody writes to this pipe, and an ordinary blocking open for reading would
                  // wait for a writer without end. The expected status therefore also shows that
                  // the open returns.
                  mkfifo(d.file("pipe.wav").c_str(), 0600);
                  return d.file("pipe.wav");
                },
                noErr, kAudioFileUnsupportedFileTypeError}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

// The header checks let sound files through that hold what they promise.
TEST(ExtAudioFile, OpensHandMadeHeadersThatHoldTheirData) {
  TempDir dir;
  // Two channels of 16 bits make 4 bytes a frame, so 50 frames fill the 200 bytes claimed and
  // present.
  writeBytes(dir.file("ok.aiff"), aiffHeader(2, 50, 200, 200));
  writeBytes(dir.file("ok.wav"), wavHeader(1, 2, 44100, 16, 200, 200 + 30));  // trailing bytes are fine
  for (const char* name : {"ok.aiff", "ok.wav"}) {
    const Loaded got = load(dir.file(name), 48000);
    ASSERT_EQ(got.status, noErr) << name << ": " << got.failedCall;
    EXPECT_EQ(got.channels, 2u);
    EXPECT_EQ(got.lengthAfter, 50);
    // 50 frames at 44100 Hz become 54.42 at 48000 Hz, which rounds to 54.
    EXPECT_EQ(got.frames, static_cast<UInt32>(ExtAudioFileConvertedLength(50, 44100, 48000)));
  }
}

// ---------------------------------------------------------------- audio data cut short

// A file whose audio chunk claims more bytes than follow it: what a streaming
// writer leaves behind (0xFFFFFFFF, or a size it never came back to fix) and
// what a copy cut short looks like. The whole frames present are read, the
// same as from a file whose header tells the truth, with a warning that names
// the file; a file without one whole frame is refused.
struct CutCase {
  // The frames expected are the present bytes divided by the frame size, rounded down: 1001 bytes
  // of 16-bit stereo hold 250 frames, and the odd byte is dropped.
  const char* name;
  bool aiff;
  int channels;             // 16-bit samples
  std::uint32_t claimed;    // bytes the audio chunk claims
  size_t present;           // bytes that follow its header
  SInt64 frames;            // whole frames among them; 0: refused
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

// Takes the claim and the real size apart from the case, so the same function builds both the cut
// file and its truthful counterpart.
std::vector<unsigned char> cutFile(const CutCase& c, std::uint32_t claimed, size_t present) {
  std::vector<unsigned char> bytes =
      c.aiff ? aiffHeader(c.channels, claimed / (2 * c.channels), claimed, present)
             : wavHeader(1, c.channels, 44100, 16, claimed, present);
  const size_t start = bytes.size() - present;
  // A byte's value depends only on its position in the payload. The cut file and the truthful one
  // therefore hold the same samples for as long as both last.
  for (size_t i = 0; i < present; ++i) bytes[start + i] = static_cast<unsigned char>(i * 37 + 11);
  return bytes;
}

class CutDataTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutDataTest, ReadsTheWholeFramesPresentOrRefusesWhenThereAreNone) {
  const CutCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file(c.aiff ? "cut.aiff" : "cut.wav");
  writeBytes(path, cutFile(c, c.claimed, c.present));
  testsupport::LogCapture log;
  // With less than one whole frame the open itself fails, and the log must still name the file.
  // There is no audio to compare, so the test ends here.
  if (c.frames == 0) {
    ExtAudioFileRef file = nullptr;
    EXPECT_EQ(openPath(path, &file), kAudioFileInvalidFileError);
    EXPECT_EQ(file, nullptr);
    EXPECT_NE(log.text().find("ExtAudioFileOpen(): " + path + ": "), std::string::npos) << log.text();
    return;
  }
  const std::string truthful = dir.file(c.aiff ? "whole.aiff" : "whole.wav");
  // 250 stereo frames of 2-byte samples give 1000, used as both claim and real size, so this
  // header is right.
  const std::uint32_t wholeBytes = static_cast<std::uint32_t>(c.frames * 2 * c.channels);
  writeBytes(truthful, cutFile(c, wholeBytes, wholeBytes));
  // Runs at the file's rate and at a converted one, since the shortened length has to reach the
  // converter's end handling too.
  for (double rate : {44100.0, 48000.0}) {
    const Loaded got = load(path, rate);
    ASSERT_EQ(got.status, noErr) << got.failedCall;
    EXPECT_EQ(got.lengthBefore, c.frames);
    const Loaded want = load(truthful, rate);
    ASSERT_EQ(want.status, noErr) << want.failedCall;
    EXPECT_EQ(got.frames, want.frames);
    EXPECT_EQ(got.data, want.data);
  }
  const std::string text = log.text();
  EXPECT_NE(text.find("WARNING: ExtAudioFileOpen(): " + path + ": "), std::string::npos) << text;
  // The intact file was loaded during the same capture, so this shows that a correct header draws
  // no message.
  EXPECT_EQ(text.find(truthful), std::string::npos) << text;

  // The raw-byte service sees the same frames.
  Url url(path);
  AudioFileID raw = nullptr;
  ASSERT_EQ(AudioFileOpenURL(url.get(), kAudioFileReadPermission, 0, &raw), noErr);
  UInt64 packets = 0;
  UInt32 size = sizeof packets;
  EXPECT_EQ(AudioFileGetProperty(raw, kAudioFilePropertyAudioDataPacketCount, &size, &packets), noErr);
  // The format is uncompressed with one frame per packet, so the packet count must equal the whole
  // frames present.
  EXPECT_EQ(packets, static_cast<UInt64>(c.frames));
  AudioFileClose(raw);
}

// The streaming rows claim sizes at or near the 32-bit limit, where adding header bytes or scaling
// can overflow. In the AIFF row, 0xfffffff6 plus the 8 bytes of chunk fields still fits into 32
// bits. The claim 0xfffffffe at 2 bytes a frame stands for 2147483647 frames, of which 50 exist.
INSTANTIATE_TEST_SUITE_P(
    Files, CutDataTest,
    ::testing::Values(CutCase{"WavOfAStreamingWriter", false, 2, 0xffffffffu, 1001, 250},
                      CutCase{"WavCutShort", false, 2, 40000, 1000, 250},
                      CutCase{"WavClaimingTwoToThe31Frames", false, 1, 0xfffffffeu, 100, 50},
                      CutCase{"AiffOfAStreamingWriter", true, 1, 0xfffffff6u, 201, 100},
                      CutCase{"AiffCutShort", true, 2, 40000, 1001, 250},
                      CutCase{"WavWithoutAWholeFrame", false, 2, 40000, 3, 0},
                      CutCase{"WavOfAStreamingWriterWithNoData", false, 2, 0xffffffffu, 0, 0},
                      CutCase{"AiffWithoutAWholeFrame", true, 2, 40000, 2, 0}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- damaged FLAC

// libsndfile's FLAC encoder at a compression level (0 to 1): levels up to a
// quarter write blocks of 1152 frames, higher ones blocks of 4096.
bool writeFlac(const std::string& path, double level, const std::vector<float>& mono) {
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = 1;
  info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file) return false;
  // The level has to be set between the open and the first write, because it decides how the
  // samples are encoded.
  sf_command(file, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level);
  const sf_count_t frames = static_cast<sf_count_t>(mono.size());
  const bool ok = sf_writef_float(file, mono.data(), frames) == frames;
  // The close comes first in the expression, so it runs even after a short write. Its result
  // counts as well, since the encoder may still have data to store at that point.
  return sf_close(file) == 0 && ok;
}

// The same stream with the total length in its header set to "unknown".
std::vector<unsigned char> withoutTotalLength(std::vector<unsigned char> flac) {
  // "fLaC", a block header, then STREAMINFO: the 36-bit total starts in the
  // low half of its byte 13.
  flac[8 + 13] &= 0xf0;
  // These four bytes and the half byte cleared above make up the 36 bits. In FLAC a total of 0
  // means unknown. The upper half of byte 13 belongs to the sample size and is kept, and the
  // checksum of the audio starts at byte 18.
  for (int i = 14; i < 18; ++i) flac[8 + i] = 0;
  return flac;
}

// libsndfile stops decoding at damage and reports it only on the read call
// that ran into it, so whether a plain read loop notices depends on where the
// damage falls in the reads. Whatever the block size, the place of the damage
// and the reads, the file is refused, never cut short in silence.
TEST(ExtAudioFile, DamagedFlacIsRefusedWhereverTheDamageFalls) {
  TempDir dir;
  const std::vector<float> signal = testSignal(1, 20000, 44100);
  // The two levels give blocks of 1152 and 4096 frames, so the damage lies differently in relation
  // to the reads.
  for (double level : {0.0, 1.0}) {
    const std::string good = dir.file("good.flac");
    ASSERT_TRUE(writeFlac(good, level, signal));
    const std::vector<unsigned char> bytes = readBytes(good);
    // The place is a fraction of the file's size, as the encoded size differs between the levels.
    // A cut drops the rest of the file; otherwise a stretch of it is overwritten.
    struct Damage { const char* what; double at; bool cut; };
    for (const Damage& d : {Damage{"noise at a third", 1.0 / 3, false}, Damage{"noise halfway", 0.5, false},
                            Damage{"noise at two thirds", 2.0 / 3, false}, Damage{"cut at two thirds", 2.0 / 3, true}}) {
      // Each kind of damage starts from the intact bytes, so the damages do not add up.
      std::vector<unsigned char> damaged = bytes;
      const size_t at = static_cast<size_t>(damaged.size() * d.at);
      if (d.cut) {
        damaged.resize(at);
      } else {
        std::uint32_t seed = 7;
        // Overwrites up to 300 bytes with repeatable noise and stops at the end of the file.
        for (size_t i = at; i < at + 300 && i < damaged.size(); ++i)
          damaged[i] = static_cast<unsigned char>((seed = seed * 1103515245u + 12345u) >> 24);
      }
      for (bool knownLength : {true, false}) {
        const std::string path = dir.file("damaged.flac");
        writeBytes(path, knownLength ? damaged : withoutTotalLength(damaged));
        // 0 reads everything in one call, 1000 stays below both block sizes, and 4097 is one more
        // than the larger block, so the reads drift against the block borders.
        for (UInt32 piece : {0u, 1000u, 4097u})
          for (double rate : {44100.0, 48000.0}) {
            // A new capture for every load keeps a warning from an earlier round from satisfying
            // the check.
            testsupport::LogCapture log;
            const Loaded got = load(path, rate, piece);
            const std::string where = std::string(d.what) + ", level " + std::to_string(level) +
                                      (knownLength ? "" : ", no total length") + ", reads of " +
                                      std::to_string(piece) + " at " + std::to_string(rate);
            EXPECT_EQ(got.status, kAudioFileInvalidFileError) << where << ": " << got.frames << " frames";
            // With a length in the header, the damage comes to light while reading. Without one,
            // the open has to count the frames and meets the damage there, so the failing call
            // differs.
            EXPECT_STREQ(got.failedCall, knownLength ? "ExtAudioFileRead" : "ExtAudioFileOpen") << where;
            EXPECT_NE(log.text().find("WARNING: " + std::string(got.failedCall) + "(): " + path + ": "),
                      std::string::npos)
                << where << ": " << log.text();
          }
      }
    }
  }
}

// A FLAC stream whose header gives no total length (as a streaming encoder
// leaves it) is counted when opened, not refused as too large, and reads the
// same as with its length.
TEST(ExtAudioFile, FlacWithoutTotalLengthIsCountedAndReadWhole) {
  TempDir dir;
  const std::string good = dir.file("good.flac");
  ASSERT_TRUE(writeFlac(good, 0.5, testSignal(1, 20000, 44100)));
  const std::string unknown = dir.file("unknown.flac");
  writeBytes(unknown, withoutTotalLength(readBytes(good)));
  // One large read and reads of 999 frames, each with and without conversion, are compared with
  // the same reads of the file that states its length.
  for (double rate : {44100.0, 48000.0})
    for (UInt32 piece : {0u, 999u}) {
      const Loaded want = load(good, rate, piece);
      ASSERT_EQ(want.status, noErr) << want.failedCall;
      const Loaded got = load(unknown, rate, piece);
      ASSERT_EQ(got.status, noErr) << got.failedCall;
      // The count made at the open must give the true length, although the header says nothing
      // about it.
      EXPECT_EQ(got.lengthBefore, 20000);
      EXPECT_EQ(got.frames, want.frames);
      EXPECT_EQ(got.data, want.data);
    }
}

// Compressed data that breaks off mid-file fails the read instead of giving
// a shortened response.
TEST(ExtAudioFile, DamageFoundWhileDecodingFailsTheRead) {
  TempDir dir;
  const std::string path = dir.file("damaged.flac");
  ASSERT_TRUE(writeSoundFile(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 44100, testSignal(1, 20000, 44100)));
  std::vector<unsigned char> bytes = readBytes(path);
  std::uint32_t seed = 7;
  // The noise starts in the middle, well behind the header, so the file still opens and the damage
  // is left for the decoder to find.
  for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 2000 && i < bytes.size(); ++i)
    bytes[i] = static_cast<unsigned char>((seed = seed * 1103515245u + 12345u) >> 24);
  writeBytes(path, bytes);
  for (double rate : {44100.0, 48000.0}) {
    const Loaded got = load(path, rate);
    // The status has to be an error in both rounds. A success with fewer frames would pass off a
    // truncated signal as complete.
    EXPECT_EQ(got.status, kAudioFileInvalidFileError) << rate;
    EXPECT_STREQ(got.failedCall, "ExtAudioFileRead");
  }
}

TEST(ExtAudioFile, AFileOfNoFramesOpensAndReadsNothing) {
  TempDir dir;
  const std::string path = dir.file("silent.wav");
  ASSERT_TRUE(writeSoundFile(path, kWav | SF_FORMAT_PCM_16, 2, 48000, {}));
  // With a length of 0 the buffers have no capacity either, just their guard. An empty file must
  // pass through the converting path as well as the direct one without an error.
  for (double rate : {48000.0, 44100.0}) {
    const Loaded got = load(path, rate);
    ASSERT_EQ(got.status, noErr) << got.failedCall;
    EXPECT_EQ(got.channels, 2u);
    EXPECT_EQ(got.lengthAfter, 0);
    EXPECT_EQ(got.frames, 0u);
  }
}

// A real (sparse) file too large to decode into memory is refused before any
// allocation, at the file's rate and after an upsampling client format.
TEST(ExtAudioFile, RefusesFilesTooLargeToDecode) {
  TempDir dir;
  struct Huge { int channels; int bits; std::uint32_t dataBytes; };
  // The first file has 4294967280 mono frames of one byte. The second has 268435460 stereo frames,
  // which as 32-bit floats would take 2147483680 bytes, just over 2 to the 31st.
  for (const Huge& h : {Huge{1, 8, 0xfffffff0u}, Huge{2, 16, 0x40000010u}}) {
    const std::string path = dir.file("big.wav");
    writeBytes(path, wavHeader(1, h.channels, 44100, h.bits, h.dataBytes, 0));
    // Extends the 44-byte header to the claimed size without writing the data, so the header is
    // truthful. The cast makes the sum 64 bits wide where off_t is. File systems that cannot do
    // this skip the test.
    if (truncate(path.c_str(), 44 + static_cast<off_t>(h.dataBytes)) != 0) GTEST_SKIP() << "no sparse files here";
    ExtAudioFileRef file = nullptr;
    EXPECT_EQ(openPath(path, &file), memFullErr) << h.channels << " channels";
    EXPECT_EQ(file, nullptr);
  }
  // 1.1 million frames are fine at their own rate, too many at 256 times it.
  const std::string path = dir.file("long.wav");
  writeBytes(path, wavHeader(1, 1, 8000, 16, 2200000, 2200000));
  ExtAudioFileRef file = nullptr;
  ASSERT_EQ(openPath(path, &file), noErr);
  // A ratio of 256 is still within the accepted range, so it is the resulting size, 281600000
  // frames, that gets refused here.
  const AudioStreamBasicDescription up = clientFormat(8000.0 * 256, 1);
  EXPECT_EQ(ExtAudioFileSetProperty(file, kExtAudioFileProperty_ClientDataFormat, sizeof up, &up), memFullErr);
  // The refusal leaves the file usable: a lower rate is accepted on the same reference afterwards.
  const AudioStreamBasicDescription down = clientFormat(8000.0 / 256, 1);
  EXPECT_EQ(ExtAudioFileSetProperty(file, kExtAudioFileProperty_ClientDataFormat, sizeof down, &down), noErr);
  ExtAudioFileDispose(file);
}

// Failed opens on several threads each get their own status.
TEST(ExtAudioFile, ConcurrentOpensReportTheirOwnStatus) {
  TempDir dir;
  const std::string good = dir.file("good.wav");
  const std::string noise = dir.file("noise.wav");
  const std::string cut = dir.file("cut.wav");
  ASSERT_TRUE(writeSoundFile(good, kWav | SF_FORMAT_PCM_16, 1, 44100, testSignal(1, 100, 44100)));
  writeBytes(noise, std::vector<unsigned char>(512, 0x5a));
  auto header = wavHeader(1, 2, 44100, 16, 4000, 4000);
  // Cuts the file to the same 20 bytes as the truncated header case, so the expected status is the
  // same.
  header.resize(20);
  writeBytes(cut, header);
  std::vector<std::thread> threads;
  // Every thread counts in its own element, so no lock is needed. The totals are checked after all
  // threads have been joined.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        // The offset by t makes neighbouring threads open different files in the same round, so a
        // status shared between them would show up as a wrong one.
        const int which = (i + t) % 3;
        const std::string& path = which == 0 ? good : which == 1 ? noise : cut;
        const OSStatus expected = which == 0   ? OSStatus(noErr)
                                  : which == 1 ? OSStatus(kAudioFileUnsupportedFileTypeError)
                                               : OSStatus(kAudioFileInvalidFileError);
        ExtAudioFileRef file = nullptr;
        // Counts mismatches instead of reporting them at once, which keeps the test macros out of
        // the threads.
        if (openPath(path, &file) != expected) ++wrong[t];
        if (file) ExtAudioFileDispose(file);
      }
    });
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// ---------------------------------------------------------------- properties and buffers

class OpenFile : public ::testing::Test {
 protected:
  // Each test gets a new stereo file of 1000 frames, opened with no client format set and nothing
  // read yet.
  void SetUp() override {
    path = dir.file("stereo.wav");
    ASSERT_TRUE(writeSoundFile(path, kWav | SF_FORMAT_PCM_24, 2, 48000, testSignal(2, 1000, 48000)));
    ASSERT_EQ(openPath(path, &file), noErr);
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, in which case there may be no file to dispose of.
    if (file) {
      EXPECT_EQ(ExtAudioFileDispose(file), noErr);
    }
  }
  // Returns the status unchecked, because some tests expect success and others a particular
  // refusal.
  OSStatus setClient(const AudioStreamBasicDescription& f) {
    return ExtAudioFileSetProperty(file, kExtAudioFileProperty_ClientDataFormat, sizeof f, &f);
  }
  TempDir dir;
  std::string path;
  ExtAudioFileRef file = nullptr;
};

TEST_F(OpenFile, DescribesTheFileAndStartsWithFloatAtItsRate) {
  AudioStreamBasicDescription f{};
  UInt32 size = sizeof f;
  ASSERT_EQ(ExtAudioFileGetProperty(file, kExtAudioFileProperty_FileDataFormat, &size, &f), noErr);
  // The description takes 40 bytes, and the call reports that size back.
  EXPECT_EQ(size, 40u);
  EXPECT_EQ(f.mSampleRate, 48000.0);
  EXPECT_EQ(f.mFormatID, static_cast<UInt32>(kAudioFormatLinearPCM));
  EXPECT_EQ(f.mFormatFlags, static_cast<UInt32>(kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked));
  EXPECT_EQ(f.mChannelsPerFrame, 2u);
  EXPECT_EQ(f.mBitsPerChannel, 24u);
  // Two channels of 3 bytes each, packed without padding.
  EXPECT_EQ(f.mBytesPerFrame, 6u);
  AudioStreamBasicDescription c{};
  size = sizeof c;
  ASSERT_EQ(ExtAudioFileGetProperty(file, kExtAudioFileProperty_ClientDataFormat, &size, &c), noErr);
  EXPECT_EQ(c.mSampleRate, 48000.0);
  // The sum of 1 for float, 8 for packed and 32 for non-interleaved. It holds before any client
  // format has been set.
  EXPECT_EQ(c.mFormatFlags, 41u);
  EXPECT_EQ(c.mChannelsPerFrame, 2u);
  UInt32 infoSize = 0;
  // Starts as true so that the answer for the read-only length proves the flag was written.
  Boolean writable = 1;
  EXPECT_EQ(ExtAudioFileGetPropertyInfo(file, kExtAudioFileProperty_FileLengthFrames, &infoSize, &writable), noErr);
  EXPECT_EQ(infoSize, 8u);
  EXPECT_FALSE(writable);
  EXPECT_EQ(ExtAudioFileGetPropertyInfo(file, kExtAudioFileProperty_ClientDataFormat, &infoSize, &writable), noErr);
  EXPECT_TRUE(writable);
}

TEST_F(OpenFile, RefusesWrongPropertiesAndSizes) {
  SInt64 frames = 0;
  // The length is a 64-bit number, so 4 bytes are too few and the call fails rather than return
  // half of it.
  UInt32 size = 4;
  EXPECT_EQ(ExtAudioFileGetProperty(file, kExtAudioFileProperty_FileLengthFrames, &size, &frames),
            kExtAudioFileError_InvalidPropertySize);
  size = 8;
  EXPECT_EQ(ExtAudioFileGetProperty(file, 0x6e6f7065 /* 'nope' */, &size, &frames), kExtAudioFileError_InvalidProperty);
  // The property exists and the size is right, but it can only be read, so setting it counts as an
  // invalid property.
  EXPECT_EQ(ExtAudioFileSetProperty(file, kExtAudioFileProperty_FileLengthFrames, 8, &frames),
            kExtAudioFileError_InvalidProperty);
  const AudioStreamBasicDescription c = clientFormat(44100, 2);
  // One byte short of the 40 the description takes.
  EXPECT_EQ(ExtAudioFileSetProperty(file, kExtAudioFileProperty_ClientDataFormat, 39, &c),
            kExtAudioFileError_InvalidPropertySize);
  EXPECT_EQ(ExtAudioFileGetProperty(file, kExtAudioFileProperty_FileLengthFrames, nullptr, &frames), paramErr);
  EXPECT_EQ(ExtAudioFileGetProperty(nullptr, kExtAudioFileProperty_FileLengthFrames, &size, &frames), paramErr);
}

TEST_F(OpenFile, RefusesClientFormatsItCannotDeliver) {
  struct Bad { const char* what; void (*change)(AudioStreamBasicDescription&); OSStatus status; };
  const Bad cases[] = {
      {"not PCM", [](AudioStreamBasicDescription& f) { f.mFormatID = 0x61616320; }, kExtAudioFileError_NonPCMClientFormat},
      {"interleaved", [](AudioStreamBasicDescription& f) { f.mFormatFlags = 9; }, kAudioFileUnsupportedDataFormatError},
      {"integer", [](AudioStreamBasicDescription& f) { f.mFormatFlags = 4 | 8 | 32; f.mBitsPerChannel = 16;
                                                      f.mBytesPerFrame = f.mBytesPerPacket = 2; },
       kAudioFileUnsupportedDataFormatError},
      {"big endian", [](AudioStreamBasicDescription& f) { f.mFormatFlags |= kAudioFormatFlagIsBigEndian; },
       kAudioFileUnsupportedDataFormatError},
      {"64-bit", [](AudioStreamBasicDescription& f) { f.mBitsPerChannel = 64; f.mBytesPerFrame = f.mBytesPerPacket = 8; },
       kAudioFileUnsupportedDataFormatError},
      {"other channel count", [](AudioStreamBasicDescription& f) { f.mChannelsPerFrame = 1; },
       kAudioFileUnsupportedDataFormatError},
      {"no channels", [](AudioStreamBasicDescription& f) { f.mChannelsPerFrame = 0; }, kAudioFileUnsupportedDataFormatError},
      {"two frames per packet", [](AudioStreamBasicDescription& f) { f.mFramesPerPacket = 2; },
       kAudioFileUnsupportedDataFormatError},
      {"rate 0", [](AudioStreamBasicDescription& f) { f.mSampleRate = 0; }, kAudioFileUnsupportedDataFormatError},
      {"negative rate", [](AudioStreamBasicDescription& f) { f.mSampleRate = -44100; }, kAudioFileUnsupportedDataFormatError},
      {"NaN rate", [](AudioStreamBasicDescription& f) { f.mSampleRate = std::nan(""); }, kAudioFileUnsupportedDataFormatError},
      {"infinite rate", [](AudioStreamBasicDescription& f) { f.mSampleRate = INFINITY; }, kAudioFileUnsupportedDataFormatError},
      {"rate ratio above 256", [](AudioStreamBasicDescription& f) { f.mSampleRate = 48000.0 * 257; },
       kAudioFileUnsupportedDataFormatError},
      {"rate ratio below 1/256", [](AudioStreamBasicDescription& f) { f.mSampleRate = 48000.0 / 257; },
       kAudioFileUnsupportedDataFormatError},
  };
  for (const Bad& b : cases) {
    // Each case alters a format that would be accepted, so the refusal comes from the one change.
    // Most give the general format error; a format other than PCM has a status of its own.
    AudioStreamBasicDescription f = clientFormat(44100, 2);
    b.change(f);
    EXPECT_EQ(setClient(f), b.status) << b.what;
  }
  // The file still reads at its own rate after the refusals.
  ChannelBuffers buffers(2, 2000);
  // Asks for 5000 with room for 2000 and gets the file's 1000. Had one of the refused formats left
  // 44100 Hz behind, 919 would have come out.
  UInt32 frames = 5000;
  EXPECT_EQ(ExtAudioFileRead(file, &frames, buffers.list), noErr);
  EXPECT_EQ(frames, 1000u);
}

TEST_F(OpenFile, FixesTheClientFormatOnceReadingStarts) {
  ASSERT_EQ(setClient(clientFormat(44100, 2)), noErr);
  ASSERT_EQ(setClient(clientFormat(96000, 2)), noErr);  // may change before reading
  ChannelBuffers buffers(2, 10);
  UInt32 frames = 10;
  ASSERT_EQ(ExtAudioFileRead(file, &frames, buffers.list), noErr);
  EXPECT_EQ(frames, 10u);
  // A single read of 10 frames is enough to fix the format. Even the file's own rate is refused
  // from then on, because the converter has already started on the stream.
  EXPECT_EQ(setClient(clientFormat(48000, 2)), kExtAudioFileError_InvalidOperationOrder);
}

TEST_F(OpenFile, ReadsNoMoreThanTheSmallestBufferHolds) {
  ASSERT_EQ(setClient(clientFormat(44100, 2)), noErr);
  ChannelBuffers buffers(2, 300);
  // 495 bytes hold 123 whole floats, and the 3 left over are ignored.
  buffers.list->mBuffers[1].mDataByteSize = 123 * sizeof(float) + 3;  // a ragged size counts whole frames
  UInt32 frames = 2147483647;
  ASSERT_EQ(ExtAudioFileRead(file, &frames, buffers.list), noErr);
  EXPECT_EQ(frames, 123u);
  // The first channel has room for 300 frames but must stop at 123 too, so that all channels stay
  // at the same position.
  EXPECT_TRUE(std::isnan(buffers.storage[0][123]));
  EXPECT_TRUE(std::isnan(buffers.storage[1][123]));
  // One buffer without room stops the whole read. This gives success with 0 frames, although the
  // file is not at its end.
  buffers.list->mBuffers[1].mDataByteSize = 0;
  frames = 50;
  EXPECT_EQ(ExtAudioFileRead(file, &frames, buffers.list), noErr);
  EXPECT_EQ(frames, 0u);
  EXPECT_TRUE(buffers.guardsIntact(300));
}

TEST_F(OpenFile, RefusesBufferListsThatDoNotFitTheFormat) {
  // The file is stereo, so a list with one buffer cannot take its channels.
  ChannelBuffers one(1, 100);
  UInt32 frames = 100;
  EXPECT_EQ(ExtAudioFileRead(file, &frames, one.list), paramErr);
  EXPECT_EQ(frames, 0u);
  ChannelBuffers two(2, 100);
  // The format has one channel per buffer, so a buffer that claims two is refused even though the
  // number of buffers is right.
  two.list->mBuffers[0].mNumberChannels = 2;
  frames = 100;
  EXPECT_EQ(ExtAudioFileRead(file, &frames, two.list), paramErr);
  // Each fault is put right before the next is introduced, so the missing data pointer is tested
  // by itself.
  two.list->mBuffers[0].mNumberChannels = 1;
  two.list->mBuffers[1].mData = nullptr;
  frames = 100;
  EXPECT_EQ(ExtAudioFileRead(file, &frames, two.list), paramErr);
  frames = 100;
  EXPECT_EQ(ExtAudioFileRead(file, &frames, nullptr), paramErr);
  EXPECT_EQ(ExtAudioFileRead(file, nullptr, two.list), paramErr);
}

TEST(ExtAudioFile, RefusesNullAndEmptyReferences) {
  ExtAudioFileRef file = nullptr;
  // A zeroed reference names no file. It gets a status of its own, apart from the one for a null
  // pointer.
  FSRef empty{};
  EXPECT_EQ(ExtAudioFileOpen(&empty, &file), errFSBadFSRef);
  EXPECT_EQ(ExtAudioFileOpen(nullptr, &file), paramErr);
  EXPECT_EQ(ExtAudioFileOpenURL(nullptr, &file), paramErr);
  EXPECT_EQ(ExtAudioFileDispose(nullptr), paramErr);
}

}  // namespace
