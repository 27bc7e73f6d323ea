// The response's shaping steps (see ResponseShape.h for what each does).

#include "effect/ResponseShape.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace response_shape {

namespace {

// Builds the shaped response on a private copy of the source: shape() cuts and fades it, then
// hands the same buffers by reference to stretch, decay and reverse, which change them in place.
// Each step works on what the one before left, so onset, peak and decay time hold only for the
// moment they are measured. Channels must have equal lengths, because the first one's size stands
// for all. Cancellation is polled between steps, so a resampling under way runs to its end before
// the exception discards the copy.
constexpr double kPi = 3.14159265358979323846;

void throwIfCancelled(const Convolver::CancelFlag* cancel) {
  if (cancel != nullptr && cancel->load(std::memory_order_acquire)) throw Convolver::Cancelled();
}

std::size_t frames(const Channels& channels) { return channels.empty() ? 0 : channels.front().size(); }

// Largest |sample| of any channel, and the first frame that holds it.
double peakOf(const Channels& channels, std::size_t* at) {
  double peak = 0.0;
  std::size_t where = 0;
  for (const std::vector<float>& channel : channels)
    for (std::size_t j = 0; j < channel.size(); ++j) {
      const double v = std::fabs(static_cast<double>(channel[j]));
      // Channels are scanned one after another, so a tie must go to the earlier frame: 0.5 at
      // frame 10 of the first channel and -0.5 at frame 4 of the second give 4.
      if (v > peak || (v == peak && j < where)) {
        peak = v;
        where = j;
      }
    }
  if (at) *at = where;
  return peak;
}

std::size_t onsetOf(const Channels& channels) {
  const double threshold = peakOf(channels, nullptr) * kOnsetShare;
  // Starting from the length makes silence answer one past the end, which no cut exceeds. Later
  // channels can only lower the result.
  std::size_t onset = frames(channels);
  for (const std::vector<float>& channel : channels)
    for (std::size_t j = 0; j < channel.size() && j < onset; ++j)
      if (std::fabs(static_cast<double>(channel[j])) >= threshold && threshold > 0.0) onset = j;
  return onset;
}

std::size_t fadeFrames(double sampleRate, std::size_t available) {
  // Half of what is left keeps a fade-in and a fade-out from overlapping: 240 frames at 48000 Hz,
  // but 50 when 100 remain. A single frame gets no fade, so rising() is never called with n = 0.
  return std::min<std::size_t>(static_cast<std::size_t>(std::lround(kFadeSeconds * sampleRate)), available / 2);
}

// Raised-cosine half rising over n frames, sampled at the frames' middles.
double rising(std::size_t j, std::size_t n) {
  const double s = std::sin(0.5 * kPi * (static_cast<double>(j) + 0.5) / static_cast<double>(n));
  return s * s;
}

void stretch(Channels& channels, double ratio) {
  const std::size_t in = frames(channels);
  const std::size_t out = std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(static_cast<double>(in) * ratio)));
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  for (std::vector<float>& channel : channels) {
    // Zero-filled at full length, so if the resampler delivers fewer frames the rest is silence
    // and the channels stay equally long.
    std::vector<float> scaled(out, 0.0f);
    std::size_t done = 0;
    const soxr_error_t error =
        soxr_oneshot(1.0, ratio, 1, channel.data(), in, nullptr, scaled.data(), out, &done, &io, &quality, nullptr);
    if (error) throw std::runtime_error(std::string("stretching the response: ") + error);
    channel.swap(scaled);
  }
}

void decay(Channels& channels, double share) {
  const std::size_t n = frames(channels);
  std::size_t peakAt = 0;
  if (peakOf(channels, &peakAt) <= 0.0) return;
  double t60 = decaySamples(channels);
  // Too short or too flat to measure: the tail is taken to fall 60 dB over
  // what follows the peak.
  if (!(t60 > 0.0)) t60 = static_cast<double>(n - peakAt);
  if (!(t60 > 0.0)) return;
  // Only the extra decay is applied, since the response already falls by itself. With t60 = 48000
  // and share = 0.5, the envelope adds 30 dB of fall by 24000 frames after the peak; with the
  // response's own 30 dB that makes 60 dB in half the time.
  const double rate = std::log(1000.0) / t60 * (1.0 / share - 1.0);
  for (std::vector<float>& channel : channels)
    for (std::size_t j = peakAt + 1; j < n; ++j)
      channel[j] = static_cast<float>(static_cast<double>(channel[j]) * std::exp(-rate * static_cast<double>(j - peakAt)));
}

void reverse(Channels& channels) {
  std::size_t end = 0;  // one past the last frame that is not exactly 0
  for (const std::vector<float>& channel : channels)
    for (std::size_t j = channel.size(); j > end; --j)
      if (channel[j - 1] != 0.0f) {
        end = j;
        break;
      }
  if (end == 0) return;  // all silent: nothing to turn
  for (std::vector<float>& channel : channels) {
    // One common end for all channels keeps them aligned once reversed: a channel that fell silent
    // earlier now starts later.
    channel.resize(end);
    std::reverse(channel.begin(), channel.end());
  }
}

}  // namespace

double decaySamples(const Channels& channels) {
  const std::size_t n = frames(channels);
  if (n < 2) return 0.0;
  std::vector<double> energy(n + 1, 0.0);  // energy[j]: of frames j .. n-1
  for (std::size_t j = n; j-- > 0;) {
    double e = 0.0;
    // Summing the channels gives one decay time for all, so the envelope leaves their balance
    // unchanged.
    for (const std::vector<float>& channel : channels) e += static_cast<double>(channel[j]) * channel[j];
    energy[j] = energy[j + 1] + e;
  }
  if (!(energy[0] > 0.0)) return 0.0;
  // Level relative to the total energy: 0 dB at frame 0 and never rising. The -1000 avoids the
  // logarithm of zero and still lies below every limit searched for.
  auto level = [&](std::size_t j) { return energy[j] > 0.0 ? 10.0 * std::log10(energy[j] / energy[0]) : -1000.0; };
  std::size_t from = n;
  for (std::size_t j = 0; j < n; ++j)
    if (level(j) <= -5.0) {
      from = j;
      break;
    }
  // The deepest range that is reached wins. If -5 dB was never reached, from equals n, every range
  // is skipped and the result is 0.
  for (double bottom : {-35.0, -25.0, -15.0}) {
    std::size_t to = n;
    for (std::size_t j = from; j < n; ++j)
      if (level(j) <= bottom) {
        to = j;
        break;
      }
    // The fit needs at least three points.
    if (to >= n || to <= from + 1) continue;
    // Least squares line through level(j), j in [from, to].
    const double count = static_cast<double>(to - from + 1);
    double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
    for (std::size_t j = from; j <= to; ++j) {
      const double x = static_cast<double>(j - from), y = level(j);
      sx += x;
      sy += y;
      sxx += x * x;
      sxy += x * y;
    }
    const double slope = (count * sxy - sx * sy) / (count * sxx - sx * sx);
    // The slope is in dB per frame: -0.00125 gives 48000 frames for 60 dB.
    if (slope < 0.0 && std::isfinite(slope)) return -60.0 / slope;
  }
  return 0.0;
}

Channels shape(const Channels& source, double sampleRate, const ResponseShape& shape,
               const Convolver::CancelFlag* cancel) {
  Channels channels = source;
  const std::size_t n = frames(channels);
  if (n == 0 || shape.neutral()) return channels;

  // 1. Start.
  const std::size_t cut = std::min<std::size_t>(
      static_cast<std::size_t>(std::max(0.0, std::round(static_cast<double>(shape.startMs) * sampleRate / 1000.0))),
      n - 1);
  // Measured before the erase below, while cut and onset still count from the same first frame. A
  // cut exactly at the onset keeps that sample and needs no fade.
  const bool pastOnset = cut > onsetOf(channels);
  std::size_t left = n - cut;
  // 2. Length.
  std::size_t kept = left;
  if (shape.lengthPercent < 100.0f)
    kept = std::min(left, std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(
                                                       static_cast<double>(shape.lengthPercent) / 100.0 *
                                                       static_cast<double>(left)))));
  const std::size_t fade = fadeFrames(sampleRate, kept);
  for (std::vector<float>& channel : channels) {
    channel.erase(channel.begin(), channel.begin() + static_cast<std::ptrdiff_t>(cut));
    channel.resize(kept);
    if (pastOnset)
      for (std::size_t j = 0; j < fade; ++j) channel[j] = static_cast<float>(channel[j] * rising(j, fade));
    // Only a shortened end is faded, with the rising curve mirrored: j = 0 gives the last frame
    // the smallest gain.
    if (kept < left)
      for (std::size_t j = 0; j < fade; ++j)
        channel[kept - 1 - j] = static_cast<float>(channel[kept - 1 - j] * rising(j, fade));
  }
  throwIfCancelled(cancel);
  // 3. Stretch.
  if (shape.stretchPercent != 100.0f) stretch(channels, static_cast<double>(shape.stretchPercent) / 100.0);
  throwIfCancelled(cancel);
  // 4. Decay.
  if (shape.decayPercent < 100.0f && shape.decayPercent > 0.0f)
    decay(channels, static_cast<double>(shape.decayPercent) / 100.0);
  throwIfCancelled(cancel);
  // 5. Reverse.
  if (shape.reverse) reverse(channels);
  return channels;
}

}  // namespace response_shape
