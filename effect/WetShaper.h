// What the effect does to the wet signal after the convolution, and the
// mix of dry and wet: a pre-delay, a wet equaliser (low cut, high cut and a
// peaking band, RBJ biquads in double precision) and the stereo width, then
// the dry and wet gains. Every setting is smoothed (about 20 ms), so that
// each may be automated at every slice without a click:
// - the pre-delay crossfades from the old tap to the new one (no pitch
//   glide, as a moving read head would give);
// - the filters' frequency (in octaves), gain and Q glide per block of 32
//   samples, and a cut that is switched on or off fades in or out;
// - the width and the two gains glide per sample.
// At their neutral values (pre-delay 0, width 100 %, both cuts off, peak
// gain 0 dB) the stages are skipped, and the mix is the engine's own
// formula, so the output is exactly what the engine alone gives.
//
// Threads: prepare on a host thread while the render thread is not in the
// unit (Initialize); everything else on the render thread, allocation-free.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <vector>

#include "effect/WetPathFilters.h"

namespace Convolver {

class WetShaper {
 public:
  // Values as the parameter table holds them (already held to its ranges).
  struct Settings {
    float preDelayMs = 0.0f;
    float widthPercent = 100.0f;
    float lowCutHz = 20.0f;     // at 20 Hz or below: off
    float highCutHz = 20000.0f; // at 20 kHz or above: off
    float peakHz = 1000.0f;
    float peakGainDb = 0.0f;
    float peakQ = 1.0f;
    float dryGain = 0.0f;
    float wetGain = 1.0f;
  };

  static constexpr float kMaxPreDelayMs = 500.0f;
  static constexpr double kRampSeconds = 0.02;
  static constexpr unsigned kBlock = 32;  // samples per filter-coefficient step

  // Host thread: storage for `channels` channels at `rate`, slices of up to
  // maxFrames; the next slice starts at its settings without a glide.
  void prepare(unsigned channels, double rate, unsigned maxFrames);
  // Any thread: the next slice starts from silence at its settings.
  void reset() { fresh.store(true, std::memory_order_release); }
  // Largest slice process takes, and the channels it has storage for.
  unsigned maxFrames() const { return maxFrames_; }
  unsigned channels() const { return static_cast<unsigned>(wet.size()); }
  // Wet buffers the engine writes the slice's wet signal into (channels()).
  float* wetBuffer(unsigned channel) { return wet[channel].data(); }

  // Render thread: shapes the wet buffers (frames <= maxFrames, numOut
  // channels <= channels()) and mixes them with the inputs into the
  // outputs, by the engine's dry rules (the dry of output o is input o, or
  // input 0 when there is one input). Inputs or outputs may be missing
  // (null); outputs may be the inputs.
  void process(const float* const* inputs, unsigned numIn, float* const* outputs, unsigned numOut, unsigned frames,
               const Settings& settings);

 private:
  // A value that glides linearly to its target over a fixed time.
  struct Ramp {
    double value = 0, target = 0, step = 0;
    unsigned left = 0;
    void snap(double to) {
      value = target = to;
      left = 0;
    }
    void aim(double to, unsigned length) {
      if (to == target) return;
      target = to;
      if (length == 0) return snap(to);
      left = length;
      step = (target - value) / length;
    }
    // n samples on; the target is reached exactly.
    void advance(unsigned n) {
      if (left == 0) return;
      if (n >= left) {
        value = target;
        left = 0;
      } else {
        value += step * n;
        left -= n;
      }
    }
    bool steady() const { return left == 0; }
  };

  enum Kind { kLowCut, kHighCut, kPeak };
  struct Stage {
    Kind kind = kPeak;
    Ramp octaves, gainDb, q, amount;  // frequency as log2(Hz); amount: 0 = bypassed, 1 = in
    cathedrix_filters::Biquad c;
    double shownOctaves = -1, shownGain = 0, shownQ = 0;  // what c was computed for
    std::vector<std::array<double, 4>> state;             // per channel: x1, x2, y1, y2
    float aimedHz = -1.0f;                                // the last frequency asked for, and its log2
    double aimedOctaves = 0.0;
    bool running = false;
  };

  void aimStages(const Settings& s, bool snap);
  // True when no stage glides (its coefficients hold).
  bool stagesSteady() const;
  void runStages(float* const* buffers, unsigned numOut, unsigned offset, unsigned count);
  void delay(float* const* buffers, unsigned numOut, unsigned frames);
  void widen(float* const* buffers, unsigned frames);
  void mix(const float* const* inputs, unsigned numIn, float* const* outputs, unsigned numOut, unsigned frames);

  double rate = 44100.0;
  unsigned maxFrames_ = 0;
  unsigned rampLength = 1;
  std::atomic<bool> fresh{true};
  std::vector<std::vector<float>> wet;

  // Pre-delay: one line per channel (a power of two long), the tap in use
  // and, during a crossfade, the tap it moves to.
  std::vector<std::vector<float>> line;
  std::size_t mask = 0, writeAt = 0, longestTap = 0;
  std::size_t tapFrom = 0, tapTo = 0, wantedTap = 0;
  unsigned fadeAt = 0;  // 0: no crossfade

  Stage stages[3];  // low cut, high cut, peak: in the order they act
  Ramp width, dry, wetGain;
};

}  // namespace Convolver
