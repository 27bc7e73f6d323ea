// Shaping of the impulse response itself, before it is partitioned and
// normalised: a cut from the head (Start), a share of what remains (Length),
// time-scaling (Stretch), a shorter decay (Decay) and reversal (Reverse).
// One file gives many rooms this way; the effect rebuilds the response from
// the file's decoded samples (kept in its cache) whenever the shape changes.
//
// The steps, in this order, on all channels alike (they keep one length):
//   1. Start: startMs of the head is cut. When the cut reaches past the
//      onset (the first sample at or above -60 dB of the response's peak),
//      the first kFadeSeconds fade in, so the cut does not click.
//   2. Length: lengthPercent of what remains is kept; below 100 % the last
//      kFadeSeconds fade out.
//   3. Stretch: the response is time-scaled by stretchPercent (resampled by
//      that ratio with libsoxr, very high quality), so 200 % is a room twice
//      as slow and twice as long.
//   4. Decay: below 100 %, an exponential envelope from the peak on shortens
//      the tail's decay time to decayPercent of what it was. The decay time
//      is measured on the response as it stands after step 3: the backward
//      integrated energy (Schroeder) is fitted by a line between -5 and
//      -35 dB (-25, -15 when the response does not fall that far).
//   5. Reverse: the exactly silent end is dropped, then every channel runs
//      backwards, so a reversed response starts at once.
// Fades are raised-cosine halves; every step leaves at least one sample.
//
// Plain functions on the calling thread (the effect's loader thread).
#pragma once

#include <cstddef>
#include <vector>

#include "Convolver/ConvolverTypes.h"

struct ResponseShape {
  float startMs = 0.0f;
  float lengthPercent = 100.0f;
  float stretchPercent = 100.0f;
  float decayPercent = 100.0f;
  bool reverse = false;

  // True when shaping leaves every sample as it is.
  bool neutral() const {
    return startMs <= 0.0f && lengthPercent >= 100.0f && stretchPercent == 100.0f && decayPercent >= 100.0f &&
           !reverse;
  }
  friend bool operator==(const ResponseShape& a, const ResponseShape& b) {
    return a.startMs == b.startMs && a.lengthPercent == b.lengthPercent && a.stretchPercent == b.stretchPercent &&
           a.decayPercent == b.decayPercent && a.reverse == b.reverse;
  }
  friend bool operator!=(const ResponseShape& a, const ResponseShape& b) { return !(a == b); }
};

namespace response_shape {

// Length of the fade-in after a cut past the onset and of the fade-out of a
// shortened response (held to half of what is left).
constexpr double kFadeSeconds = 0.005;
// The onset: the first sample at or above this share of the peak (-60 dB).
constexpr double kOnsetShare = 0.001;

using Channels = std::vector<std::vector<float>>;

// The shaped response of `channels` (all of one length, at sampleRate).
// Values out of range are held to the parameters' ranges by the caller.
// Throws Convolver::Cancelled once *cancel (may be null) reads true.
Channels shape(const Channels& channels, double sampleRate, const ResponseShape& shape,
               const Convolver::CancelFlag* cancel = nullptr);

// The decay time (60 dB, in samples) the Decay step measures on `channels`;
// 0 when it cannot be measured (silence, or no fall of 15 dB or more).
double decaySamples(const Channels& channels);

}  // namespace response_shape
