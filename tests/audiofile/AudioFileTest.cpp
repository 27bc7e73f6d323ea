// Audio File Services: raw reads of the audio data (the noise resources) and
// the float WAVE writer (signal files).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "TestFiles.h"
#include "platform/AudioFile.h"
#include "platform/CoreServices.h"

using namespace audiofile_test;

namespace {

// Checks the Audio File calls against libsndfile, which serves as the reference for what a file
// holds. The reading tests let libsndfile write a file and compare what AudioFileReadBytes returns
// with the stored samples; the writing tests go the other way and decode with libsndfile what
// AudioFileWritePackets stored. Every test works in its own TempDir, and monoFloat48k supplies the
// description that the writing tests use as it is or alter. Byte and packet counts are passed in
// as a request and come back as the amount done, so a count has to be set again before it is used
// for another call.
AudioStreamBasicDescription monoFloat48k() {
  AudioStreamBasicDescription f{};
  f.mSampleRate = 48000.0;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = 9;  // float, packed
  f.mBytesPerPacket = 4;
  f.mFramesPerPacket = 1;
  f.mBytesPerFrame = 4;
  f.mChannelsPerFrame = 1;
  f.mBitsPerChannel = 32;
  return f;
}

// The raw bytes libsndfile stores for interleaved samples in format.
std::vector<unsigned char> rawBytes(const std::string& path) {
  // libsndfile wants the format field zeroed when it opens a file for reading, hence the empty
  // braces.
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) return {};
  // Stays 0 for any other sample type, which makes the result empty; the caller's check for a
  // non-empty vector then stops the test.
  int bytesPerSample = 0;
  switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_16: bytesPerSample = 2; break;
    case SF_FORMAT_PCM_24: bytesPerSample = 3; break;
    case SF_FORMAT_FLOAT: bytesPerSample = 4; break;
  }
  // The size is frames times channels times sample width: 1000 stereo frames take 4000 bytes at 16
  // bits and 6000 at 24, and 1000 mono float frames take 4000.
  std::vector<unsigned char> bytes(static_cast<size_t>(info.frames) * info.channels * bytesPerSample);
  // sf_read_raw skips sample conversion, so an AIFF's big-endian bytes stay in file order. Its
  // return value trims the vector to what was really read.
  bytes.resize(static_cast<size_t>(sf_read_raw(file, bytes.data(), static_cast<sf_count_t>(bytes.size()))));
  sf_close(file);
  return bytes;
}

// The parameter is a libsndfile format value, container and sample type combined.
class RawRead : public ::testing::TestWithParam<int> {};

// Any byte range, aligned to frames or not, is the stored data.
TEST_P(RawRead, CopiesTheStoredAudioBytesFromAnyOffset) {
  TempDir dir;
  const std::string path = dir.file("noise.wav");
  const int format = GetParam();
  // The two integer formats run in stereo, so their frames are 4 and 6 bytes long and offsets such
  // as 5 and 7 fall inside a frame.
  const int channels = (format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT ? 1 : 2;
  ASSERT_TRUE(writeSoundFile(path, format, channels, 44100, testSignal(channels, 1000, 44100)));
  const std::vector<unsigned char> stored = rawBytes(path);
  ASSERT_FALSE(stored.empty());
  Url url(path);
  AudioFileID file = nullptr;
  // The WAVE type is passed for the AIFF parameter as well. The open must still succeed, so the
  // type given here is no demand on what the file contains.
  ASSERT_EQ(AudioFileOpenURL(url.get(), kAudioFileReadPermission, kAudioFileWAVEType, &file), noErr);
  struct Range { SInt64 start; UInt32 count; };
  const SInt64 total = static_cast<SInt64>(stored.size());
  // With 4000 stored bytes, 70001 bytes asked for at offset 7 must come back as 3993, and 100
  // asked for at 3997 as 3. Reaching past the end shortens the count and is no error as long as
  // one byte is left.
  for (const Range& r : {Range{0, static_cast<UInt32>(total)}, Range{0, 4}, Range{5, 11}, Range{7, 70001},
                         Range{total - 3, 3}, Range{total - 3, 100}, Range{1, static_cast<UInt32>(total + 1000)}}) {
    // The eight spare bytes keep got[count] inside the vector even when the whole request is met,
    // and their 0xee filling shows any write beyond the reported count.
    std::vector<unsigned char> got(r.count + 8, 0xee);
    UInt32 count = r.count;
    ASSERT_EQ(AudioFileReadBytes(file, false, r.start, &count, got.data()), noErr) << r.start << "+" << r.count;
    // The minimum is taken in signed 64 bits, the type of the file offsets, and narrowed
    // afterwards.
    const UInt32 expected = static_cast<UInt32>(std::min<SInt64>(r.count, total - r.start));
    ASSERT_EQ(count, expected) << r.start << "+" << r.count;
    EXPECT_EQ(0, memcmp(got.data(), stored.data() + r.start, count)) << r.start << "+" << r.count;
    EXPECT_EQ(got[count], 0xee) << "wrote past the bytes it reported";
  }
  // A start exactly at the end differs from a read that merely runs past it: nothing can be
  // delivered, so the call reports end of file and a count of 0.
  unsigned char byte = 0;
  UInt32 count = 1;
  EXPECT_EQ(AudioFileReadBytes(file, false, total, &count, &byte), kAudioFileEndOfFileError);
  EXPECT_EQ(count, 0u);
  // The failed call set count to 0, so it has to ask for a byte again before the negative offset
  // is tried.
  count = 1;
  EXPECT_EQ(AudioFileReadBytes(file, false, -1, &count, &byte), kAudioFilePositionError);
  EXPECT_EQ(count, 0u);
  UInt64 byteCount = 0;
  UInt32 size = sizeof byteCount;
  EXPECT_EQ(AudioFileGetProperty(file, kAudioFilePropertyAudioDataByteCount, &size, &byteCount), noErr);
  // The property counts audio bytes alone, without the headers around them, and so equals the size
  // of the raw read.
  EXPECT_EQ(byteCount, static_cast<UInt64>(total));
  EXPECT_EQ(AudioFileClose(file), noErr);
}

INSTANTIATE_TEST_SUITE_P(Formats, RawRead,
                         ::testing::Values(SF_FORMAT_WAV | SF_FORMAT_FLOAT, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                                           SF_FORMAT_AIFF | SF_FORMAT_PCM_24));

// The noise loader reads its float resource from byte 0, whatever the name.
TEST(AudioFile, ReadsFloatSamplesOfAWaveAsMachineFloats) {
  TempDir dir;
  const std::string path = dir.file("pinknoise.wav");
  const std::vector<float> samples = testSignal(1, 2500, 48000);
  ASSERT_TRUE(writeSoundFile(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 48000, samples));
  Url url(path);
  AudioFileID file = nullptr;
  ASSERT_EQ(AudioFileOpenURL(url.get(), kAudioFileReadPermission, 0, &file), noErr);
  // Room for 3000 floats asks for 12000 bytes, but the file holds 10000. The count that comes
  // back, not the buffer size, tells how many samples are valid.
  std::vector<float> got(3000, -1.0f);
  UInt32 bytes = static_cast<UInt32>(got.size() * sizeof(float));
  ASSERT_EQ(AudioFileReadBytes(file, false, 0, &bytes, got.data()), noErr);
  ASSERT_EQ(bytes, 2500u * 4);
  // Exact equality is right here because float samples are stored and read without any conversion.
  EXPECT_EQ(std::vector<float>(got.begin(), got.begin() + 2500), samples);
  EXPECT_EQ(AudioFileClose(file), noErr);
}

TEST(AudioFile, OpenFailuresAreClear) {
  TempDir dir;
  // Starts as a non-null value so that the check for nullptr below proves the failed open cleared
  // it.
  AudioFileID file = reinterpret_cast<AudioFileID>(1);
  Url missing(dir.file("whitenoise.wav"));
  EXPECT_EQ(AudioFileOpenURL(missing.get(), kAudioFileReadPermission, 0, &file), fnfErr);
  EXPECT_EQ(file, nullptr);
  Url folder(dir.path());
  EXPECT_EQ(AudioFileOpenURL(folder.get(), kAudioFileReadPermission, 0, &file), errFSNotAFile);
  writeBytes(dir.file("junk.wav"), std::vector<unsigned char>(300, 7));
  Url junk(dir.file("junk.wav"));
  EXPECT_EQ(AudioFileOpenURL(junk.get(), kAudioFileReadPermission, 0, &file), kAudioFileUnsupportedFileTypeError);
  // The same junk file now gives a different status: the access mode is refused ahead of any
  // complaint about the contents.
  EXPECT_EQ(AudioFileOpenURL(junk.get(), kAudioFileReadWritePermission, 0, &file),
            kAudioFileOperationNotSupportedError);
  EXPECT_EQ(AudioFileOpenURL(nullptr, kAudioFileReadPermission, 0, &file), paramErr);
  EXPECT_EQ(AudioFileClose(nullptr), paramErr);
}

TEST(AudioFile, RawReadsOfCompressedDataAreRefused) {
  TempDir dir;
  const std::string path = dir.file("a.flac");
  ASSERT_TRUE(writeSoundFile(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 44100, testSignal(1, 500, 44100)));
  Url url(path);
  AudioFileID file = nullptr;
  // Opening compressed audio works; it is the raw read that is refused, since the stored bytes are
  // not samples.
  ASSERT_EQ(AudioFileOpenURL(url.get(), kAudioFileReadPermission, 0, &file), noErr);
  char buffer[16];
  UInt32 count = sizeof buffer;
  EXPECT_EQ(AudioFileReadBytes(file, false, 0, &count, buffer), kAudioFileUnsupportedDataFormatError);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(AudioFileClose(file), noErr);
}

// ---------------------------------------------------------------- writing

// The signal writer's sequence: 1, 2, 3 at scale 0.5.
TEST(AudioFile, WritesAFloatWaveThatReadsBack) {
  TempDir dir;
  const std::string path = dir.file("test.wav");
  const float scaled[] = {0.5f, 1.0f, 1.5f};
  Url url(path);
  const AudioStreamBasicDescription format = monoFloat48k();
  AudioFileID file = nullptr;
  ASSERT_EQ(AudioFileCreateWithURL(url.get(), kAudioFileWAVEType, &format, kAudioFileFlags_EraseFile, &file), noErr);
  // One packet is one 4-byte frame in this format, so three packets match the 12 bytes of the
  // array.
  UInt32 packets = 3;
  ASSERT_EQ(AudioFileWritePackets(file, false, sizeof scaled, nullptr, 0, &packets, scaled), noErr);
  EXPECT_EQ(packets, 3u);
  ASSERT_EQ(AudioFileClose(file), noErr);

  const Decoded back = decodeWithSndfile(path);
  EXPECT_EQ(back.sampleRate, 48000);
  EXPECT_EQ(back.channels, 1);
  EXPECT_EQ(back.interleaved, (std::vector<float>{0.5f, 1.0f, 1.5f}));
  SF_INFO info{};
  SNDFILE* check = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(check, nullptr);
  // Compares the whole format field, so an extensible WAVE header or another sample type would
  // fail as well.
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  sf_close(check);
  // Our own reader sees the same format and bytes.
  ASSERT_EQ(AudioFileOpenURL(url.get(), kAudioFileReadPermission, 0, &file), noErr);
  AudioStreamBasicDescription read{};
  UInt32 size = sizeof read;
  ASSERT_EQ(AudioFileGetProperty(file, kAudioFilePropertyDataFormat, &size, &read), noErr);
  // The description is 40 bytes of fields with no padding, so memcmp can compare it whole. That
  // includes the reserved field, which monoFloat48k leaves at zero.
  EXPECT_EQ(0, memcmp(&read, &format, sizeof read));
  AudioFileTypeID type = 0;
  // The variable still holds the size of the description and must be set to that of the new
  // property.
  size = sizeof type;
  EXPECT_EQ(AudioFileGetProperty(file, kAudioFilePropertyFileFormat, &size, &type), noErr);
  EXPECT_EQ(type, static_cast<AudioFileTypeID>(kAudioFileWAVEType));
  EXPECT_EQ(AudioFileClose(file), noErr);
}

TEST(AudioFile, WritesPacketsInPiecesAndOverAnEarlierStretch) {
  TempDir dir;
  const std::string path = dir.file("pieces.wav");
  Url url(path);
  const AudioStreamBasicDescription format = monoFloat48k();
  AudioFileID file = nullptr;
  ASSERT_EQ(AudioFileCreateWithURL(url.get(), kAudioFileWAVEType, &format, 0, &file), noErr);
  const float first[] = {1, 2, 3};
  const float second[] = {4, 5};
  const float patch[] = {9};
  UInt32 packets = 3;
  ASSERT_EQ(AudioFileWritePackets(file, false, sizeof first, nullptr, 0, &packets, first), noErr);
  // Starting at packet 3 continues directly behind packets 0 to 2.
  packets = 2;
  ASSERT_EQ(AudioFileWritePackets(file, false, sizeof second, nullptr, 3, &packets, second), noErr);
  packets = 1;
  // Five packets exist, so packet 5 is the next that may be written. Starting at 7 would leave a
  // gap and is refused with nothing written.
  EXPECT_EQ(AudioFileWritePackets(file, false, sizeof patch, nullptr, 7, &packets, patch),
            kAudioFileInvalidPacketOffsetError);
  EXPECT_EQ(packets, 0u);
  // Packet 5 is a valid place to write, which leaves the byte count as the one thing wrong: 4
  // bytes are given for two packets.
  packets = 2;
  EXPECT_EQ(AudioFileWritePackets(file, false, sizeof patch, nullptr, 5, &packets, first), paramErr)
      << "two packets need 8 bytes";
  packets = 1;
  // Replaces the 2 at index 1 in place. The file stays five packets long and reads back as 1, 9,
  // 3, 4, 5.
  ASSERT_EQ(AudioFileWritePackets(file, false, sizeof patch, nullptr, 1, &packets, patch), noErr);
  char byte;
  UInt32 count = 1;
  // A file made by AudioFileCreateWithURL is open for writing alone, so even a valid range cannot
  // be read from it.
  EXPECT_EQ(AudioFileReadBytes(file, false, 0, &count, &byte), kAudioFilePermissionsError);
  ASSERT_EQ(AudioFileClose(file), noErr);
  EXPECT_EQ(decodeWithSndfile(path).interleaved, (std::vector<float>{1, 9, 3, 4, 5}));
}

TEST(AudioFile, CreatesOnlyWhatItCanWrite) {
  TempDir dir;
  const std::string path = dir.file("out.wav");
  Url url(path);
  AudioFileID file = nullptr;
  const AudioStreamBasicDescription good = monoFloat48k();
  EXPECT_EQ(AudioFileCreateWithURL(url.get(), kAudioFileAIFFType, &good, 0, &file), kAudioFileUnsupportedFileTypeError);
  // The changes are plain function pointers, which works because none of the lambdas captures
  // anything.
  struct Bad { const char* what; void (*change)(AudioStreamBasicDescription&); };
  const Bad cases[] = {
      {"big endian", [](AudioStreamBasicDescription& f) { f.mFormatFlags |= kAudioFormatFlagIsBigEndian; }},
      {"non-interleaved", [](AudioStreamBasicDescription& f) { f.mFormatFlags |= kAudioFormatFlagIsNonInterleaved; }},
      {"not PCM", [](AudioStreamBasicDescription& f) { f.mFormatID = 0x666c6163; }},
      {"no channels", [](AudioStreamBasicDescription& f) { f.mChannelsPerFrame = 0; }},
      {"bytes per frame off", [](AudioStreamBasicDescription& f) { f.mBytesPerFrame = 8; }},
      {"12-bit float", [](AudioStreamBasicDescription& f) { f.mBitsPerChannel = 12; }},
      {"rate 0", [](AudioStreamBasicDescription& f) { f.mSampleRate = 0; }},
      {"fractional rate", [](AudioStreamBasicDescription& f) { f.mSampleRate = 44100.5; }},
      {"NaN rate", [](AudioStreamBasicDescription& f) { f.mSampleRate = std::nan(""); }},
  };
  for (const Bad& b : cases) {
    // Every case starts from a fresh copy of the good format, so the one altered field is what
    // causes the refusal.
    AudioStreamBasicDescription f = good;
    b.change(f);
    EXPECT_EQ(AudioFileCreateWithURL(url.get(), kAudioFileWAVEType, &f, 0, &file),
              kAudioFileUnsupportedDataFormatError)
        << b.what;
    EXPECT_EQ(file, nullptr);
  }
  // An existing file is replaced only when asked to.
  ASSERT_EQ(AudioFileCreateWithURL(url.get(), kAudioFileWAVEType, &good, 0, &file), noErr);
  // The create above succeeded without the erase flag, which also shows that the refused attempts
  // left no file at this path.
  ASSERT_EQ(AudioFileClose(file), noErr);
  EXPECT_EQ(AudioFileCreateWithURL(url.get(), kAudioFileWAVEType, &good, 0, &file), dupFNErr);
  EXPECT_EQ(AudioFileCreateWithURL(url.get(), kAudioFileWAVEType, &good, kAudioFileFlags_EraseFile, &file), noErr);
  EXPECT_EQ(AudioFileClose(file), noErr);
  // The missing parent folders are not created; the call answers file not found.
  Url nowhere(dir.file("no/such/folder.wav"));
  EXPECT_EQ(AudioFileCreateWithURL(nowhere.get(), kAudioFileWAVEType, &good, 0, &file), fnfErr);
  // 16/24-bit integer and stereo are fine too.
  AudioStreamBasicDescription stereo16 = good;
  stereo16.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  stereo16.mChannelsPerFrame = 2;
  stereo16.mBitsPerChannel = 16;
  // Two channels of 16 bits make 4 bytes per frame. Both byte fields must follow a change of
  // channels or bits, or the format would contradict itself.
  stereo16.mBytesPerFrame = stereo16.mBytesPerPacket = 4;
  ASSERT_EQ(AudioFileCreateWithURL(url.get(), kAudioFileWAVEType, &stereo16, kAudioFileFlags_EraseFile, &file), noErr);
  // Four values interleaved left and right are two frames, hence two packets of 4 bytes.
  const short samples[] = {1000, -1000, 2000, -2000};
  UInt32 packets = 2;
  EXPECT_EQ(AudioFileWritePackets(file, false, sizeof samples, nullptr, 0, &packets, samples), noErr);
  EXPECT_EQ(AudioFileClose(file), noErr);
  const Decoded back = decodeWithSndfile(path);
  EXPECT_EQ(back.channels, 2);
  EXPECT_EQ(back.frames(), 2);
}

}  // namespace
