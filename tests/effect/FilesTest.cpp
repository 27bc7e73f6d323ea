// Real files of every kind the effect must read, and files it must refuse
// without losing the IR in use.
#include <sndfile.h>
#include <soxr.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/effect/TestHost.h"

namespace effecttest {
namespace {

// Writes sound files to a temporary folder, points a test unit at them and checks what the unit
// then holds and plays. Files that load are compared with a second reading made here with
// libsndfile and libsoxr; for refused files the path and channel count in use before must still be
// there. Setting a path succeeds even for a bad file, and the outcome comes from waitForLoad.
// Where warnings are checked, the output capture is created before the path is set, so that it
// sees the whole load.
struct FileCase {
  // Serves as the file's name on disk, extension included, and as the source of the test's name.
  const char* name;
  // A libsndfile format: container and sample encoding combined in one value.
  int format;
  unsigned channels;
  double fileRate;
  double unitRate;
};

// Channel 0 of the file as the test reads it: libsndfile's floats,
// converted by libsoxr at very high quality when the rates differ.
std::vector<float> referenceChannel0(const std::string& path, double unitRate) {
  SF_INFO info = {};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  // A function that returns a value cannot use ASSERT. The empty result makes the caller's length
  // comparison fail instead.
  EXPECT_NE(nullptr, file);
  if (!file) return {};
  std::vector<float> interleaved(static_cast<std::size_t>(info.frames) * info.channels);
  // Counts in frames, not in single values, and gives integer formats as floats scaled to the
  // range of -1 to 1.
  sf_readf_float(file, interleaved.data(), info.frames);
  sf_close(file);
  std::vector<float> channel0(static_cast<std::size_t>(info.frames));
  // The channels of a frame lie side by side: in a stereo file, frame 3 of channel 0 is at index
  // 6.
  for (std::size_t i = 0; i < channel0.size(); ++i) channel0[i] = interleaved[i * info.channels];
  // Returned untouched at equal rates, which is what lets the test demand an exact match there.
  if (info.samplerate == unitRate) return channel0;
  // The 64 spare frames keep the converter from running out of room. For 4800 frames from 96000 to
  // 44100 Hz this is 2205 + 64 = 2269; the count really written replaces it below.
  const std::size_t outLength =
      static_cast<std::size_t>(std::llround(channel0.size() * unitRate / info.samplerate)) + 64;
  std::vector<float> converted(outLength);
  std::size_t done = 0;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  soxr_error_t error = soxr_oneshot(info.samplerate, unitRate, 1, channel0.data(), channel0.size(), nullptr,
                                    converted.data(), converted.size(), &done, &io, &quality, nullptr);
  EXPECT_EQ(nullptr, error);
  converted.resize(done);
  return converted;
}

void PrintTo(const FileCase& c, std::ostream* os) {
  *os << c.name << " at " << c.fileRate << " Hz into " << c.unitRate << " Hz";
}

class EffectFiles : public ::testing::TestWithParam<FileCase> {};

TEST_P(EffectFiles, LoadsWithItsChannelsAndDurationAtTheUnitRate) {
  const FileCase& file = GetParam();
  TempDir dir;
  const std::string path = dir.file(file.name);
  // 0.05 s of response at the file's rate.
  const std::size_t frames = static_cast<std::size_t>(file.fileRate * 0.05);
  writeSoundFile(path, file.format, file.fileRate, makeIR(file.channels, frames));

  TestUnit unit(2, file.unitRate);
  ASSERT_EQ(noErr, unit.initialize());
  ASSERT_EQ(noErr, unit.setPath(path));
  ASSERT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
  EXPECT_EQ(path, unit.path());

  const std::vector<float> samples = unit.irSamples();
  // Rounded to the nearest frame: 2400 frames at 48000 Hz become 2205 at 44100 Hz.
  const std::size_t expectedLength = static_cast<std::size_t>(std::llround(frames * file.unitRate / file.fileRate));
  EXPECT_EQ(expectedLength, samples.size());
  IRInfo info = unit.irInfo();
  EXPECT_EQ(file.channels, info.numChannels);
  // The count passes through float before the division in double, and the quotient becomes a float
  // again. 2205 samples at 44100 Hz give 0.05.
  EXPECT_FLOAT_EQ(static_cast<float>(static_cast<double>(static_cast<float>(samples.size())) / file.unitRate),
                  info.seconds);
  // Rounding the length to whole frames can move the duration by up to half a sample; the rest of
  // the margin is for float precision.
  EXPECT_NEAR(0.05, info.seconds, 0.5 / file.unitRate + 1e-6);

  // The samples of channel 0 are the file's, converted as libsoxr converts them.
  const std::vector<float> reference = referenceChannel0(path, file.unitRate);
  // The reference has the length libsoxr gave it, which may be one frame off the rounded one. Only
  // the frames both have are compared.
  ASSERT_NEAR(static_cast<double>(reference.size()), static_cast<double>(samples.size()), 1.0);
  const std::size_t n = std::min(reference.size(), samples.size());
  const bool resampled = file.fileRate != file.unitRate;
  double peak = 0, error = 0;
  for (std::size_t i = 0; i < n; ++i) {
    peak = std::max(peak, std::fabs(static_cast<double>(reference[i])));
    error = std::max(error, std::fabs(static_cast<double>(reference[i]) - samples[i]));
  }
  if (resampled) {
    // Relative to the peak, so that the limit does not depend on how loud the response is.
    EXPECT_LT(error, 1e-4 * peak) << "largest difference " << error;
  } else {
    // Without a conversion both sides are the same decoded floats, so no difference at all is
    // accepted.
    EXPECT_EQ(0.0, error);
  }

  // And it plays.
  unit.setInput(makeNoise(2, 4096));
  EXPECT_TRUE(allFinite(unit.renderAll(512)));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, EffectFiles,
    ::testing::Values(FileCase{"mono16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, 44100},
                      FileCase{"stereo24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 48000, 44100},
                      FileCase{"quad32f.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 4, 96000, 48000},
                      FileCase{"stereo64f.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 2, 44100, 48000},
                      FileCase{"monoExtensible.wav", SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, 1, 48000, 48000},
                      FileCase{"quadExtensible.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, 4, 44100, 44100},
                      FileCase{"stereo.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, 96000, 44100},
                      FileCase{"mono.aifc", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, 1, 44100, 44100},
                      FileCase{"stereo.sdir", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 2, 48000, 48000}),
    [](const ::testing::TestParamInfo<FileCase>& info) {
      std::string name = info.param.name;
      // Test names cannot contain a dot: mono16.wav becomes mono16_wav_at_44100. The unit's rate
      // is added at the end.
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name + "_at_" + std::to_string(static_cast<int>(info.param.unitRate));
    });

// ------------------------------------------------------------- bad files

std::vector<unsigned char> wavHeader(std::uint32_t dataBytes, std::uint16_t channels) {
  // Lowest byte first, as RIFF wants it: 44100 is 0xAC44 and is written as 44 AC 00 00.
  auto put32 = [](std::vector<unsigned char>& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  auto put16 = [](std::vector<unsigned char>& b, std::uint16_t v) {
    b.push_back(static_cast<unsigned char>(v));
    b.push_back(static_cast<unsigned char>(v >> 8));
  };
  std::vector<unsigned char> b = {'R', 'I', 'F', 'F'};
  // Counts what follows this field: 4 bytes for WAVE, 24 for the format chunk and 8 for the data
  // chunk's header, plus the samples. With 0xfffffff0 data bytes the sum wraps around to 20.
  put32(b, 36 + dataBytes);
  b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put32(b, 16);
  put16(b, 1);  // PCM
  put16(b, channels);
  put32(b, 44100);
  // Bytes per second: 176400 for two channels of 16 bits. The next field is the size of one frame,
  // 4 bytes in that case.
  put32(b, 44100u * 2 * channels);
  put16(b, static_cast<std::uint16_t>(2 * channels));
  put16(b, 16);
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  put32(b, dataBytes);
  // The 44 bytes of header alone; the samples it promises are left to the caller.
  return b;
}

TEST(EffectBadFiles, EachFailsClearlyAndTheIRInUseStays) {
  TempDir dir;
  const std::string good = dir.file("good.wav");
  writeSoundFile(good, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, makeIR(2, 1000));

  struct BadFile {
    const char* name;
    std::vector<unsigned char> bytes;  // written unless the name is a folder or missing
  };
  std::vector<unsigned char> random(4096);
  std::uint32_t state = 12345;
  // A linear congruential step whose unsigned overflow wraps by definition. The top byte is kept,
  // and the fixed seed gives the same bytes in each run.
  for (auto& byte : random) byte = static_cast<unsigned char>((state = state * 1664525u + 1013904223u) >> 24);
  std::vector<unsigned char> truncated = wavHeader(2000, 2);
  // Ends right after the size of the format chunk, so none of the fields that describe the samples
  // is present.
  truncated.resize(20);
  // 2^31 frames of 16-bit mono promised, not one whole frame present.
  std::vector<unsigned char> huge = wavHeader(0xfffffff0u, 1);
  huge.push_back(0);
  const std::vector<BadFile> files = {
      {"missing.wav", {}},      {"folder.wav", {}},        {"empty.wav", {}},
      {"truncated.wav", truncated}, {"huge.wav", huge}, {"random.wav", random},
      {"noframes.wav", wavHeader(0, 2)},
  };
  // A folder under a sound file's name: the path exists but cannot be read as a file. The loop
  // below leaves it alone, and leaves missing.wav unwritten.
  mkdir(dir.file("folder.wav").c_str(), 0755);
  for (const BadFile& file : files)
    if (std::string(file.name) != "missing.wav" && std::string(file.name) != "folder.wav")
      writeBytes(dir.file(file.name), file.bytes);

  TestUnit unit;
  ASSERT_EQ(noErr, unit.initialize());
  ASSERT_EQ(noErr, unit.setPath(good));
  ASSERT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
  // Enough for four slices of 512 frames after each file: 512 * 4 * 7 = 14336 frames.
  unit.setInput(makeNoise(2, 512 * 4 * files.size()));

  for (const BadFile& file : files) {
    SCOPED_TRACE(file.name);
    // A new capture for each file, so that the warning of an earlier one cannot satisfy the wait.
    OutputCapture capture;
    ASSERT_EQ(noErr, unit.setPath(dir.file(file.name)));
    EXPECT_EQ(kIRLoadingStatus_Failed, unit.waitForLoad());
    EXPECT_TRUE(capture.waitFor("WARNING")) << capture.text();
    EXPECT_EQ(good, unit.path());
    EXPECT_EQ(2u, unit.irInfo().numChannels);
    std::vector<std::vector<float>> block;
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(noErr, unit.render(512, block));
      ASSERT_TRUE(allFinite(block));
    }
    // Silence would pass the check for finite samples too, so the output must also have a level.
    EXPECT_GT(unit.peak(), 0.0f);
  }
}

// An IR with one sample that is not a finite number would make every output
// sample of the engine non-finite: refused with its place named, at the file's
// rate and converted alike.
struct NonFiniteCase {
  const char* name;
  float value;
  unsigned channel;
  // Counted at the file's own rate, before any conversion.
  unsigned frame;
  double fileRate;
  const char* place;  // where the warning says it is
  friend void PrintTo(const NonFiniteCase& c, std::ostream* os) { *os << c.name; }
};

class EffectNonFiniteIR : public ::testing::TestWithParam<NonFiniteCase> {};

TEST_P(EffectNonFiniteIR, IsRefusedWithItsPlaceAndTheIRInUseStays) {
  const NonFiniteCase& c = GetParam();
  TempDir dir;
  const std::string good = dir.file("good.wav");
  const std::string bad = dir.file("bad.wav");
  writeSoundFile(good, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, makeIR(2, 1000));
  std::vector<std::vector<float>> samples = makeIR(2, 1000, 3);
  samples[c.channel][c.frame] = c.value;
  // Has to be a float format, since integer samples cannot hold a NaN or an infinity.
  writeSoundFile(bad, SF_FORMAT_WAV | SF_FORMAT_FLOAT, c.fileRate, samples);

  TestUnit unit;
  ASSERT_EQ(noErr, unit.initialize());
  ASSERT_EQ(noErr, unit.setPath(good));
  ASSERT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
  OutputCapture capture;
  ASSERT_EQ(noErr, unit.setPath(bad));
  EXPECT_EQ(kIRLoadingStatus_Failed, unit.waitForLoad());
  EXPECT_TRUE(capture.waitFor(std::string(c.place) + " is not a finite number: " + bad)) << capture.text();
  EXPECT_NE(std::string::npos, capture.text().find("Cathedrix::LoadIR(): WARNING, sample ")) << capture.text();
  // At equal rates the bad file has the same two channels and 1000 frames as the good one, so
  // there only the path tells which is in use.
  EXPECT_EQ(good, unit.path());
  EXPECT_EQ(2u, unit.irInfo().numChannels);
  EXPECT_FLOAT_EQ(1000.0f / 44100.0f, unit.irInfo().seconds);
  unit.setInput(makeNoise(2, 2048));
  const auto out = unit.renderAll(512);
  EXPECT_TRUE(allFinite(out));
  EXPECT_GT(unit.peak(), 0.0f);
}

INSTANTIATE_TEST_SUITE_P(
    Samples, EffectNonFiniteIR,
    ::testing::Values(
        NonFiniteCase{"NaNInTheFirstChannel", std::nanf(""), 0, 100, 44100, "WARNING, sample 100 of channel 0"},
        NonFiniteCase{"InfinityInTheSecondChannel", INFINITY, 1, 999, 44100, "WARNING, sample 999 of channel 1"},
        NonFiniteCase{"MinusInfinityAtTheStart", -INFINITY, 0, 0, 44100, "WARNING, sample 0 of channel 0"},
        // Converted, the one sample spreads over its neighbours: the first is named.
        NonFiniteCase{"NaNConvertedFrom48000", std::nanf(""), 1, 500, 48000, " of channel 1"}),
    [](const ::testing::TestParamInfo<NonFiniteCase>& info) { return std::string(info.param.name); });

// A file of a streaming writer (its data chunk claims 0xFFFFFFFF bytes), cut
// short in the middle of a frame: the whole frames load, with a warning.
TEST(EffectBadFiles, AFileCutShortLoadsTheWholeFramesItHolds) {
  TempDir dir;
  const std::string path = dir.file("streamed.wav");
  writeSoundFile(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, makeIR(2, 1000));
  std::vector<unsigned char> bytes = readBytes(path);
  // Built from iterators, so the zero bytes in the file do not end the string early.
  const std::string text(bytes.begin(), bytes.end());
  const std::size_t data = text.find("data");
  ASSERT_NE(std::string::npos, data);
  // The size field is the four bytes after the chunk's name. All ones read as 4294967295, the
  // number the warning must quote.
  for (int i = 0; i < 4; ++i) bytes[data + 4 + i] = 0xff;
  // A stereo frame of 16 bits takes 4 bytes. Without the last 3, the 4000 bytes of samples become
  // 3997: 999 whole frames and one stray byte.
  bytes.resize(bytes.size() - 3);
  writeBytes(path, bytes);

  TestUnit unit;
  ASSERT_EQ(noErr, unit.initialize());
  OutputCapture capture;
  ASSERT_EQ(noErr, unit.setPath(path));
  ASSERT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
  EXPECT_TRUE(capture.waitFor("WARNING: ExtAudioFileOpen(): " + path + ": the data chunk claims 4294967295 bytes"))
      << capture.text();
  EXPECT_EQ(path, unit.path());
  EXPECT_EQ(2u, unit.irInfo().numChannels);
  EXPECT_FLOAT_EQ(999.0f / 44100.0f, unit.irInfo().seconds);
}

TEST(EffectBadFiles, AHugeConversionIsRefusedWithoutTryingToAllocateIt) {
  // Three million frames at 1000 Hz would become 576 million frames at
  // 192 kHz (several GiB of buffer): refused, and the IR in use stays.
  TempDir dir;
  const std::string path = dir.file("slow.wav");
  // Only about 6 MB on disk at 16 bits, so it is the converted length and not the file that is
  // large.
  std::vector<std::vector<float>> samples(1, std::vector<float>(3000000, 0.0f));
  samples[0][0] = 0.5f;
  writeSoundFile(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1000, samples);
  TestUnit unit(2, 192000.0);
  ASSERT_EQ(noErr, unit.initialize());
  OutputCapture capture;
  ASSERT_EQ(noErr, unit.setPath(path));
  EXPECT_EQ(kIRLoadingStatus_Failed, unit.waitForLoad());
  EXPECT_TRUE(capture.waitFor("WARNING")) << capture.text();
  // No file was loaded before this one, so what stays is the unit's state after initialisation: an
  // empty path and a single channel.
  EXPECT_EQ("", unit.path());
  EXPECT_EQ(1u, unit.irInfo().numChannels);
}

TEST(EffectBadFiles, SixteenChannelsLoadAndFallBackToTheMonoRoute) {
  TempDir dir;
  const std::string path = dir.file("sixteen.wav");
  writeSoundFile(path, SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 44100, makeIR(16, 500));
  OutputCapture capture;
  TestUnit unit;
  ASSERT_EQ(noErr, unit.initialize());
  ASSERT_EQ(noErr, unit.setPath(path));
  ASSERT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
  // The info gives the channel count of the file, even though the sound falls back to a mono mix.
  EXPECT_EQ(16u, unit.irInfo().numChannels);
  unit.setInput(makeNoise(2, 2048));
  EXPECT_TRUE(allFinite(unit.renderAll(512)));
  EXPECT_TRUE(capture.waitFor(
      "WARNING: only IRs with 1, 2 and 4 channels are supported with stereo input, mixing to mono"));
}

}  // namespace
}  // namespace effecttest
