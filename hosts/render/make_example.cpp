// cathedrix-make-example: writes the renderer's built-in example, a stereo
// hall-like impulse response (hall.wav) and a short dry recording (dry.wav:
// plucked strings, a little percussion and a spoken-like phrase), both made
// from fixed seeds so that every run gives the same files bit for bit.
//
//   cathedrix-make-example [--rate HZ] [--dry-seconds S] [--ir-seconds S] FOLDER

#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

// splitmix64: a fixed, portable noise source.
class Noise {
 public:
  explicit Noise(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    // The addition wraps modulo 2^64, which is well defined for unsigned integers. The increment
    // is odd, so the state passes through every 64-bit value before it repeats, and any seed will
    // do, 0 included.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Keeps the top 53 bits and divides by 2^53, so each result fits a double exactly and the
  // largest is 1 - 2^-53, never 1.
  double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }  // [0, 1)
  double symmetric() { return 2.0 * uniform() - 1.0; }                                         // [-1, 1)
  // Box-Muller: two uniform draws make one normal value, and the sine half of the pair is dropped.
  // uniform() can return 0, whose logarithm is minus infinity; the floor turns that case into a
  // finite factor of about 37. The first draw has its own statement, which fixes the order of the
  // two.
  double gaussian() {
    const double u = std::max(uniform(), 1e-300);
    return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * kPi * uniform());
  }

 private:
  std::uint64_t state_;
};

using Channels = std::vector<std::vector<float>>;

// A hall: direct sound, a cluster of early reflections, then a dense tail
// that decays with a reverberation time of about 2.2 s and darkens as it goes.
Channels makeHall(double rate, double seconds) {
  const std::size_t length = static_cast<std::size_t>(std::llround(seconds * rate));
  Channels ir(2, std::vector<float>(length, 0.0f));
  const double rt60 = 2.2;
  const double tailStart = 0.025;
  for (int c = 0; c < 2; ++c) {
    // Each channel has its own seed, so the two tails are independent noise rather than one signal
    // in both ears.
    Noise noise(0xC47ED41Cull + 7919u * static_cast<unsigned>(c));
    std::vector<double> tail(length, 0.0);
    double smooth = 0.0;
    for (std::size_t n = 0; n < length; ++n) {
      const double t = n / rate;
      if (t < tailStart) continue;
      // 6.907755 is ln 1000, so the level is down to 1/1000 (-60 dB) when t reaches rt60.
      const double decay = std::exp(-6.907755 * t / rt60);
      // The tail fades in linearly over 60 ms, from 0 at 25 ms to full level at 85 ms, while the
      // early reflections thin out.
      const double onset = std::min(1.0, (t - tailStart) / 0.06);
      // One-pole low-pass whose corner falls from 12 kHz towards 1.5 kHz.
      const double corner = 1500.0 + 10500.0 * std::exp(-t / 0.8);
      // At 48 kHz this goes from about 0.79 for a 12 kHz corner down towards 0.18 for 1.5 kHz. It
      // stays between 0 and 1 even when the corner lies above half the sample rate, so the filter
      // is stable at low rates too.
      const double a = 1.0 - std::exp(-2.0 * kPi * corner / rate);
      smooth += a * (noise.gaussian() - smooth);
      // Rough loudness compensation for the narrowing band.
      tail[n] = smooth * decay * onset * 0.22 / std::sqrt(std::max(a, 1e-3));
    }
    // This assigns where the steps below add, so the tail has to be laid down first.
    for (std::size_t n = 0; n < length; ++n) ir[c][n] = static_cast<float>(tail[n]);

    // Direct sound, the right channel a little later and softer.
    const std::size_t direct = c == 0 ? 0 : static_cast<std::size_t>(0.0004 * rate);
    if (direct < length) ir[c][direct] += c == 0 ? 0.9f : 0.8f;
    // These draws continue the sequence the tail has used, so another length or rate also moves
    // the reflections.
    for (int k = 0; k < 28; ++k) {
      const double t = 0.006 + 0.085 * noise.uniform();
      const std::size_t at = static_cast<std::size_t>(t * rate);
      if (at >= length) continue;
      // The level falls with time: at t = 0.05 it is 0.275 times a random 0.4 to 1. As t stays
      // below 0.091, the factor 1 - t / 0.1 never turns negative. The random sign on the next line
      // keeps the reflections from all pushing the same way.
      const double level = 0.55 * (1.0 - t / 0.1) * (0.4 + 0.6 * noise.uniform());
      ir[c][at] += static_cast<float>(noise.uniform() < 0.5 ? -level : level);
    }
    // Fade the last 100 ms so the response does not stop with a click.
    const std::size_t fade = std::min<std::size_t>(length, static_cast<std::size_t>(0.1 * rate));
    // i counts back from the end: the last frame gets gain 0, the middle of the fade 0.5, and the
    // gain nears 1 where the fade begins.
    for (std::size_t i = 0; i < fade; ++i)
      ir[c][length - 1 - i] *= static_cast<float>(0.5 - 0.5 * std::cos(kPi * i / fade));
  }
  return ir;
}

// Mixes a mono sound into the output at constant power. A pan of -1 gives gains (1, 0), 0 gives
// about 0.707 on both sides, and 1 gives (0, 1). A mono output ignores the pan and takes the
// centre gain. What runs past the end is cut off, so callers need not check lengths. The output
// needs one or two channels of equal length.
void addPanned(Channels& out, std::size_t start, const std::vector<double>& mono, double pan) {
  const double angle = (pan + 1.0) * kPi / 4.0;
  const double gains[2] = {std::cos(angle), std::sin(angle)};
  const std::size_t channels = out.size();
  for (std::size_t i = 0; i < mono.size() && start + i < out[0].size(); ++i)
    for (std::size_t c = 0; c < channels; ++c)
      out[c][start + i] += static_cast<float>(mono[i] * (channels == 1 ? 0.7071 : gains[c]));
}

// Karplus-Strong plucked string.
std::vector<double> pluck(double rate, double frequency, double seconds, Noise& noise) {
  // The pitch is set by a whole number of samples: 440 Hz at 48 kHz gives 109, not 109.09. The
  // minimum of 2 keeps the two averaged samples distinct and the modulo below away from zero.
  const std::size_t period = std::max<std::size_t>(2, static_cast<std::size_t>(rate / frequency));
  std::vector<double> line(period);
  for (double& v : line) v = noise.symmetric();
  std::vector<double> out(static_cast<std::size_t>(seconds * rate));
  std::size_t at = 0;
  for (std::size_t n = 0; n < out.size(); ++n) {
    const std::size_t next = (at + 1) % period;
    const double value = line[at];
    // Averaging neighbours damps the highs faster than the lows, as a string does. The two weights
    // add up to 0.997, so the sound loses level on every pass, and higher notes, which make more
    // passes per second, die sooner.
    line[at] = 0.4985 * (value + line[next]);
    out[n] = value * 0.5;
    at = next;
  }
  return out;
}

std::vector<double> kick(double rate, Noise&) {
  std::vector<double> out(static_cast<std::size_t>(0.4 * rate));
  double phase = 0.0;
  for (std::size_t n = 0; n < out.size(); ++n) {
    const double t = n / rate;
    // The phase is summed step by step because the frequency moves, from 160 Hz at the start
    // towards 50 Hz; at 40 ms it is about 90 Hz.
    phase += 2.0 * kPi * (50.0 + 110.0 * std::exp(-t / 0.04)) / rate;
    out[n] = 0.9 * std::sin(phase) * std::exp(-t / 0.12);
  }
  return out;
}

// `decay` is the time constant of the noise in seconds. The 190 Hz body always fades with 50 ms,
// so 0.012 gives a short tick over the body and 0.07 a longer rattle.
std::vector<double> snare(double rate, Noise& noise, double decay) {
  std::vector<double> out(static_cast<std::size_t>(0.3 * rate));
  double previous = 0.0;
  for (std::size_t n = 0; n < out.size(); ++n) {
    const double t = n / rate;
    const double white = noise.symmetric();
    // The gain is 0.4 at the lowest frequencies and 1.6 at half the sample rate.
    const double bright = white - 0.6 * previous;  // tilt towards the highs
    previous = white;
    out[n] = 0.5 * bright * std::exp(-t / decay) + 0.3 * std::sin(2 * kPi * 190 * t) * std::exp(-t / 0.05);
  }
  return out;
}

// Two-pole resonator for the formants of the spoken-like phrase.
struct Resonator {
  // The last two outputs. They carry the ringing from sample to sample, so each formant needs a
  // resonator of its own.
  double y1 = 0, y2 = 0;
  double process(double x, double frequency, double bandwidth, double rate) {
    // The pole radius: a 90 Hz bandwidth at 48 kHz gives about 0.994. Any positive bandwidth keeps
    // it below 1, so the ringing dies away. The coefficients are worked out anew for each sample,
    // which lets the frequency glide while the state carries on.
    const double r = std::exp(-kPi * bandwidth / rate);
    const double a1 = 2 * r * std::cos(2 * kPi * frequency / rate);
    const double a2 = -r * r;
    const double y = (1 - r) * x + a1 * y1 + a2 * y2;
    y2 = y1;
    y1 = y;
    return y;
  }
};

// Four syllables of voiced sound with moving formants, and a hiss before the
// third, so the reverb can be heard on speech.
std::vector<double> speech(double rate, Noise& noise) {
  struct Vowel {
    double f1, f2, f3;
  };
  // Four syllables need five vowels, because each one glides towards the next.
  const Vowel vowels[] = {{730, 1090, 2440}, {270, 2290, 3010}, {570, 840, 2410}, {300, 870, 2240}, {660, 1700, 2400}};
  const double syllable = 0.19, gap = 0.05;
  const std::size_t length = static_cast<std::size_t>(4 * (syllable + gap) * rate + 0.1 * rate);
  std::vector<double> out(length, 0.0);
  Resonator formants[3];
  double phase = 0.0;
  for (std::size_t n = 0; n < length; ++n) {
    const double t = n / rate;
    // Runs from 0 to 3 for the syllables and reaches 4 in the last 0.1 s, where the envelope is 0
    // and the resonators ring out.
    const int index = static_cast<int>(t / (syllable + gap));
    const double inSyllable = t - index * (syllable + gap);
    double envelope = 0.0;
    if (index < 4 && inSyllable < syllable) envelope = std::sin(kPi * inSyllable / syllable);
    const double f0 = 145.0 - 35.0 * t / 1.0;
    phase += f0 / rate;
    double pulse = 0.0;
    // Taking away 1 instead of resetting to 0 keeps the fraction left over, so rounding to whole
    // samples does not build up into a pitch error.
    if (phase >= 1.0) {
      phase -= 1.0;
      pulse = 1.0;
    }
    // In the gap inSyllable runs on to 0.24 s, past the 0.19 s of the syllable, so the blend is
    // held at 1.
    const double blend = std::min(1.0, inSyllable / syllable);
    const Vowel& a = vowels[std::min(index, 4)];
    const Vowel& b = vowels[std::min(index + 1, 4)];
    // The glide goes only halfway: the first formant moves from 730 to 500 Hz in syllable one, and
    // the next starts at 270 Hz. That jump falls where the envelope is 0.
    const double f1 = a.f1 + (b.f1 - a.f1) * blend * 0.5;
    const double f2 = a.f2 + (b.f2 - a.f2) * blend * 0.5;
    const double f3 = a.f3 + (b.f3 - a.f3) * blend * 0.5;
    const double source = pulse * envelope + 0.02 * noise.symmetric() * envelope;
    double voiced = formants[0].process(source, f1, 90, rate) * 1.0 + formants[1].process(source, f2, 110, rate) * 0.6 +
                    formants[2].process(source, f3, 160, rate) * 0.3;
    // The hiss ("s") just before the third syllable.
    const double hissStart = 2 * (syllable + gap) - 0.07;
    // The window is 0.41 to 0.48 s. The second syllable ends at 0.43 s, so the hiss overlaps its
    // last 20 ms and fills the gap. It is added after the resonators and so is not coloured by the
    // formants.
    if (t >= hissStart && t < hissStart + 0.07) {
      const double x = (t - hissStart) / 0.07;
      voiced += 0.25 * noise.symmetric() * std::sin(kPi * x) * (noise.uniform() < 0.5 ? 1 : -1);
    }
    out[n] = voiced * 3.0;
  }
  return out;
}

// One phrase of 4.5 s: four plucks, a short beat, then the spoken-like part.
void addPhrase(Channels& out, double rate, std::size_t start, std::uint64_t seed) {
  // All sounds of the phrase draw from this one source in turn, so adding, removing or reordering
  // a call changes the noise of those after it.
  Noise noise(seed);
  const struct {
    double time, frequency, pan;
  } plucks[] = {{0.20, 220.00, -0.6}, {0.70, 277.18, 0.6}, {1.20, 329.63, -0.2}, {1.70, 440.00, 0.3}};
  for (const auto& p : plucks)
    addPanned(out, start + static_cast<std::size_t>(p.time * rate), pluck(rate, p.frequency, 0.9, noise), p.pan);
  addPanned(out, start + static_cast<std::size_t>(2.30 * rate), kick(rate, noise), 0.0);
  addPanned(out, start + static_cast<std::size_t>(2.55 * rate), snare(rate, noise, 0.012), 0.4);
  addPanned(out, start + static_cast<std::size_t>(2.70 * rate), snare(rate, noise, 0.07), -0.1);
  addPanned(out, start + static_cast<std::size_t>(2.85 * rate), snare(rate, noise, 0.012), 0.4);
  // The speech lasts 1.06 s and ends at 4.21 s, inside the 4.5 s of the phrase, so repeated
  // phrases do not overlap.
  addPanned(out, start + static_cast<std::size_t>(3.15 * rate), speech(rate, noise), 0.0);
}

Channels makeDry(double rate, double seconds, unsigned channels) {
  const std::size_t length = static_cast<std::size_t>(std::llround(seconds * rate));
  Channels dry(channels, std::vector<float>(length, 0.0f));
  const double phrase = 4.5;
  // Phrases are laid end to end until the length is filled: 10 s takes three, at 0, 4.5 and 9 s,
  // with the last one cut short. Each has its own seed, so the repeats differ in their noise.
  for (unsigned k = 0; k * phrase < seconds; ++k)
    addPhrase(dry, rate, static_cast<std::size_t>(k * phrase * rate), 0x5EEDull + k);
  // One peak is taken over all channels, so scaling it to 0.5 keeps the stereo balance. It can be
  // 0: with 0.1 s the first pluck, at 0.2 s, is never reached, and the division has to be skipped.
  float peak = 0.0f;
  for (const auto& channel : dry)
    for (float v : channel) peak = std::max(peak, std::fabs(v));
  if (peak > 0.0f)
    for (auto& channel : dry)
      for (float& v : channel) v *= 0.5f / peak;
  return dry;
}

bool writeWav(const std::string& path, const Channels& channels, double rate) {
  SF_INFO info{};
  info.channels = static_cast<int>(channels.size());
  info.samplerate = static_cast<int>(rate);
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file) {
    std::fprintf(stderr, "cathedrix-make-example: %s: cannot write: %s\n", path.c_str(), sf_strerror(nullptr));
    return false;
  }
  // No PEAK chunk: it holds the time of writing, and the files must come out
  // the same on every run.
  sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  const std::size_t frames = channels.empty() ? 0 : channels[0].size();
  // libsndfile takes whole frames: sample f of channel c sits at f * channels + c. Every channel
  // must be as long as the first.
  std::vector<float> interleaved(frames * channels.size());
  for (std::size_t f = 0; f < frames; ++f)
    for (std::size_t c = 0; c < channels.size(); ++c) interleaved[f * channels.size() + c] = channels[c][f];
  const bool ok =
      sf_writef_float(file, interleaved.data(), static_cast<sf_count_t>(frames)) == static_cast<sf_count_t>(frames);
  // sf_close comes first in the condition, so the file is closed even after a short write, and an
  // error while closing counts as a failure too.
  if (sf_close(file) != 0 || !ok) {
    std::fprintf(stderr, "cathedrix-make-example: %s: cannot write\n", path.c_str());
    return false;
  }
  return true;
}

// With a reason the text goes to stderr and the exit status is 2; with null it is requested help,
// on stdout with status 0. Callers rely on it not returning.
[[noreturn]] void usage(const char* reason) {
  if (reason) std::fprintf(stderr, "cathedrix-make-example: %s\n", reason);
  std::fprintf(reason ? stderr : stdout,
               "Usage: cathedrix-make-example [OPTIONS] FOLDER\n"
               "Writes the example of cathedrix-render: FOLDER/hall.wav (a stereo hall\n"
               "response, 2.5 s) and FOLDER/dry.wav (a dry phrase, 4.5 s), both 32-bit float.\n"
               "\n"
               "      --rate HZ            sample rate, 8000 to 384000 (default 48000)\n"
               "      --dry-seconds S      length of the dry phrase (default 4.5)\n"
               "      --ir-seconds S       length of the hall response (default 2.5)\n"
               "      --dry-channels 1|2   channels of the dry phrase (default 2)\n"
               "  -h, --help               this text\n"
               "      --version            the version\n"
               "\n"
               "Then: cathedrix-render --ir FOLDER/hall.wav FOLDER/dry.wav wet.wav\n");
  std::exit(reason ? 2 : 0);
}

double number(const char* option, const char* text, double low, double high) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  // Refuses empty text and anything left after the number, such as "48k". The range test is
  // written as a negation so that NaN, which fails every comparison, is refused as well.
  if (end == text || *end != '\0' || !(value >= low && value <= high)) {
    char reason[160];
    std::snprintf(reason, sizeof reason, "%s %s: expected a number from %g to %g", option, text, low, high);
    usage(reason);
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  double rate = 48000.0, drySeconds = 4.5, irSeconds = 2.5;
  unsigned dryChannels = 2;
  std::string folder;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that needs a value but comes last matches none of the branches that take one and
    // ends up in the "unknown or incomplete" message.
    const bool hasValue = i + 1 < argc;
    if (arg == "-h" || arg == "--help") usage(nullptr);
    if (arg == "--version") {
      std::printf("cathedrix-make-example %s\n", CATHEDRIX_VERSION);
      return 0;
    }
    if (arg == "--rate" && hasValue) {
      rate = number("--rate", argv[++i], 8000, 384000);
    } else if (arg == "--dry-seconds" && hasValue) {
      drySeconds = number("--dry-seconds", argv[++i], 0.1, 3600);
    } else if (arg == "--ir-seconds" && hasValue) {
      irSeconds = number("--ir-seconds", argv[++i], 0.2, 60);
    } else if (arg == "--dry-channels" && hasValue) {
      dryChannels = static_cast<unsigned>(number("--dry-channels", argv[++i], 1, 2));
    } else if (!arg.empty() && arg[0] == '-') {
      usage(("unknown or incomplete option '" + arg + "'").c_str());
    } else if (folder.empty()) {
      folder = arg;
    } else {
      usage(("unexpected argument '" + arg + "'").c_str());
    }
  }
  if (folder.empty()) usage("missing FOLDER");
  // A new folder is made (its parent must exist).
  if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "cathedrix-make-example: cannot make the folder %s: %s\n", folder.c_str(),
                 std::strerror(errno));
    return 1;
  }

  const std::string hall = folder + "/hall.wav", dry = folder + "/dry.wav";
  // Files that cannot be written end in status 1, apart from the 2 of a wrong command line. The
  // dry file is not tried when the hall fails.
  if (!writeWav(hall, makeHall(rate, irSeconds), rate)) return 1;
  if (!writeWav(dry, makeDry(rate, drySeconds, dryChannels), rate)) return 1;
  std::printf("wrote %s and %s\n", hall.c_str(), dry.c_str());
  return 0;
}
