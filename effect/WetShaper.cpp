#include "effect/WetShaper.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "Convolver/Convolver.h"
#include "effect/WetPathFilters.h"
#include "support/LogSink.h"

namespace Convolver {

namespace {

// The dry sample as the engine mixes it: 0 when not finite, held to the
// engine's input limit when louder.
inline float cleanInput(float x) {
  const float magnitude = std::fabs(x);
  if (magnitude <= Convolver::kInputLimit) return x;
  if (magnitude <= std::numeric_limits<float>::max()) return std::copysign(Convolver::kInputLimit, x);
  return 0.0f;
}

}  // namespace

void WetShaper::prepare(unsigned channels, double sampleRate, unsigned frames) {
  rate = sampleRate > 0 ? sampleRate : 44100.0;
  maxFrames_ = std::max(frames, 1u);
  rampLength = std::max(1u, static_cast<unsigned>(std::lround(kRampSeconds * rate)));
  wet.assign(channels, std::vector<float>(maxFrames_, 0.0f));
  std::size_t size = 1;
  // The longest tap and a whole slice more: a steady slice is written into
  // the line before its taps are read, so the line must hold both.
  longestTap = static_cast<std::size_t>(std::ceil(kMaxPreDelayMs * 0.001 * rate));
  while (size < longestTap + maxFrames_ + 1) size <<= 1;
  mask = size - 1;
  line.assign(channels, std::vector<float>(size, 0.0f));
  const Kind kinds[3] = {kLowCut, kHighCut, kPeak};
  for (int i = 0; i < 3; ++i) {
    stages[i] = Stage();
    stages[i].kind = kinds[i];
    stages[i].z1.assign(channels, 0.0);
    stages[i].z2.assign(channels, 0.0);
  }
  fresh.store(true);
}

void WetShaper::aimStages(const Settings& s, bool snap) {
  const double top = cathedrix_filters::highestFrequency(rate);
  auto octavesOf = [&](float hz) { return std::log2(std::min<double>(std::max(hz, 1.0f), top)); };
  struct Aim {
    double octaves, gain, q, amount;
  };
  const Aim aims[3] = {
      {octavesOf(s.lowCutHz), 0.0, cathedrix_filters::kCutQ, cathedrix_filters::lowCutIn(s.lowCutHz) ? 1.0 : 0.0},
      {octavesOf(s.highCutHz), 0.0, cathedrix_filters::kCutQ,
       cathedrix_filters::highCutIn(s.highCutHz, rate) ? 1.0 : 0.0},
      {octavesOf(s.peakHz), s.peakGainDb, std::max(s.peakQ, 0.01f), s.peakGainDb != 0.0f ? 1.0 : 0.0},
  };
  for (int i = 0; i < 3; ++i) {
    Stage& stage = stages[i];
    const Aim& aim = aims[i];
    // A stage that is out glides nothing: it comes in at its settings.
    if (snap || !stage.running) {
      stage.octaves.snap(aim.octaves);
      stage.gainDb.snap(aim.gain);
      stage.q.snap(aim.q);
    } else {
      stage.octaves.aim(aim.octaves, rampLength);
      stage.gainDb.aim(aim.gain, rampLength);
      stage.q.aim(aim.q, rampLength);
    }
    if (snap)
      stage.amount.snap(aim.amount);
    else
      stage.amount.aim(aim.amount, rampLength);
  }
}

void WetShaper::runStages(float* const* buffers, unsigned numOut, unsigned offset, unsigned count) {
  // The stages in play for this block, in order, run in one pass over both
  // channels: the filters' recursions then overlap instead of waiting on
  // each other, which is most of their cost.
  struct Active {
    cathedrix_filters::Biquad c;
    double from, slope;
    bool whole;
  };
  Active active[3];
  Stage* in[3];
  int n = 0;
  for (Stage& stage : stages) {
    const double from = stage.amount.value;
    stage.amount.advance(count);
    const double to = stage.amount.value;
    if (!stage.running && from == 0.0 && to == 0.0) continue;
    if (!stage.running) {
      std::fill(stage.z1.begin(), stage.z1.end(), 0.0);
      std::fill(stage.z2.begin(), stage.z2.end(), 0.0);
      stage.running = true;
    }
    const double octaves = stage.octaves.value, gain = stage.gainDb.value, q = stage.q.value;
    stage.octaves.advance(count);
    stage.gainDb.advance(count);
    stage.q.advance(count);
    if (octaves != stage.shownOctaves || gain != stage.shownGain || q != stage.shownQ) {
      const double hz = std::exp2(octaves);
      stage.c = stage.kind == kLowCut    ? cathedrix_filters::lowCut(hz, rate)
                : stage.kind == kHighCut ? cathedrix_filters::highCut(hz, rate)
                                         : cathedrix_filters::peak(hz, gain, q, rate);
      stage.shownOctaves = octaves;
      stage.shownGain = gain;
      stage.shownQ = q;
    }
    active[n] = {stage.c, from, (to - from) / count, from == 1.0 && to == 1.0};
    in[n++] = &stage;
  }
  if (n == 0) return;
  numOut = std::min<unsigned>(std::min(numOut, 2u), static_cast<unsigned>(stages[0].z1.size()));
  double z1[2][3] = {}, z2[2][3] = {};
  for (unsigned ch = 0; ch < numOut; ++ch)
    for (int k = 0; k < n; ++k) {
      z1[ch][k] = in[k]->z1[ch];
      z2[ch][k] = in[k]->z2[ch];
    }
  float* x[2] = {numOut > 0 ? buffers[0] + offset : nullptr, numOut > 1 ? buffers[1] + offset : nullptr};
  if (numOut == 2) {
    // Both channels side by side in one register: the same operations, half
    // the instructions.
    typedef double Pair __attribute__((vector_size(16)));
    Pair w1[3], w2[3];
    for (int k = 0; k < n; ++k) {
      w1[k] = Pair{z1[0][k], z1[1][k]};
      w2[k] = Pair{z2[0][k], z2[1][k]};
    }
    for (unsigned j = 0; j < count; ++j) {
      Pair v = {static_cast<double>(x[0][j]), static_cast<double>(x[1][j])};
      for (int k = 0; k < n; ++k) {
        const Active& a = active[k];
        const Pair y = a.c.b0 * v + w1[k];
        w1[k] = a.c.b1 * v - a.c.a1 * y + w2[k];
        w2[k] = a.c.b2 * v - a.c.a2 * y;
        v = a.whole ? y : v + (a.from + a.slope * (j + 1)) * (y - v);
      }
      x[0][j] = static_cast<float>(v[0]);
      x[1][j] = static_cast<float>(v[1]);
    }
    for (int k = 0; k < n; ++k)
      for (unsigned ch = 0; ch < 2; ++ch) {
        z1[ch][k] = w1[k][ch];
        z2[ch][k] = w2[k][ch];
      }
  } else {
    for (unsigned j = 0; j < count; ++j)
      for (unsigned ch = 0; ch < numOut; ++ch) {
        double v = x[ch][j];
        for (int k = 0; k < n; ++k) {
          const Active& a = active[k];
          const double y = a.c.b0 * v + z1[ch][k];
          z1[ch][k] = a.c.b1 * v - a.c.a1 * y + z2[ch][k];
          z2[ch][k] = a.c.b2 * v - a.c.a2 * y;
          v = a.whole ? y : v + (a.from + a.slope * (j + 1)) * (y - v);
        }
        x[ch][j] = static_cast<float>(v);
      }
  }
  for (int k = 0; k < n; ++k) {
    Stage& stage = *in[k];
    for (unsigned ch = 0; ch < numOut; ++ch) {
      // No denormals in a state that rings out.
      stage.z1[ch] = std::fabs(z1[ch][k]) < 1e-30 ? 0.0 : z1[ch][k];
      stage.z2[ch] = std::fabs(z2[ch][k]) < 1e-30 ? 0.0 : z2[ch][k];
    }
    if (stage.amount.value == 0.0 && stage.amount.steady()) stage.running = false;
  }
}

void WetShaper::delay(float* const* buffers, unsigned numOut, unsigned frames) {
  numOut = std::min<unsigned>(numOut, static_cast<unsigned>(line.size()));
  const std::size_t size = mask + 1;
  if (fadeAt == 0 && tapFrom == wantedTap) {
    // Steady: the line takes the slice, the slice becomes the tap.
    for (unsigned ch = 0; ch < numOut; ++ch) {
      float* x = buffers[ch];
      float* l = line[ch].data();
      std::size_t w = writeAt;
      for (unsigned j = 0; j < frames; ++j, w = (w + 1) & mask) l[w] = x[j];
      if (tapFrom == 0) continue;
      w = writeAt;
      for (unsigned j = 0; j < frames; ++j, w = (w + 1) & mask) x[j] = l[(w + size - tapFrom) & mask];
    }
    writeAt = (writeAt + frames) & mask;
    return;
  }
  // Crossfades, one after the other, each from the tap in use to the one
  // asked for when it began.
  for (unsigned j = 0; j < frames; ++j) {
    if (fadeAt == 0 && tapFrom != wantedTap) {
      tapTo = wantedTap;
      fadeAt = 1;
    }
    for (unsigned ch = 0; ch < numOut; ++ch) line[ch][writeAt] = buffers[ch][j];
    if (fadeAt == 0) {
      for (unsigned ch = 0; ch < numOut; ++ch) buffers[ch][j] = line[ch][(writeAt + size - tapFrom) & mask];
    } else {
      const float t = static_cast<float>(fadeAt) / static_cast<float>(rampLength);
      for (unsigned ch = 0; ch < numOut; ++ch) {
        const float a = line[ch][(writeAt + size - tapFrom) & mask];
        const float b = line[ch][(writeAt + size - tapTo) & mask];
        buffers[ch][j] = a + t * (b - a);
      }
      if (++fadeAt >= rampLength) {
        tapFrom = tapTo;
        fadeAt = 0;
      }
    }
    writeAt = (writeAt + 1) & mask;
  }
}

void WetShaper::widen(float* const* buffers, unsigned frames) {
  if (width.steady() && width.value == 1.0) return;
  float* l = buffers[0];
  float* r = buffers[1];
  if (width.steady()) {
    const float w = static_cast<float>(width.value);
    const float same = 0.5f * (1.0f + w), other = 0.5f * (1.0f - w);
    for (unsigned j = 0; j < frames; ++j) {
      const float a = l[j], b = r[j];
      l[j] = same * a + other * b;
      r[j] = other * a + same * b;
    }
    return;
  }
  for (unsigned j = 0; j < frames; ++j) {
    width.advance(1);
    const float w = static_cast<float>(width.value);
    const float same = 0.5f * (1.0f + w), other = 0.5f * (1.0f - w);
    const float a = l[j], b = r[j];
    l[j] = same * a + other * b;
    r[j] = other * a + same * b;
  }
}

void WetShaper::mix(const float* const* inputs, unsigned numIn, float* const* outputs, unsigned numOut,
                    unsigned frames) {
  const bool steady = dry.steady() && wetGain.steady();
  for (unsigned o = 0; o < numOut; ++o) {
    float* out = outputs[o];
    if (!out) continue;
    const float* y = wet[o].data();
    const float* x = nullptr;
    if (numIn == numOut)
      x = inputs[o];
    else if (numIn == 1)
      x = inputs[0];
    if (!steady) {
      Ramp d = dry, g = wetGain;
      for (unsigned j = 0; j < frames; ++j) {
        d.advance(1);
        g.advance(1);
        out[j] = static_cast<float>(g.value) * y[j] + (x ? static_cast<float>(d.value) * cleanInput(x[j]) : 0.0f);
      }
      continue;
    }
    // The engine's own mix, to the bit.
    const float dryGain = static_cast<float>(dry.value), wetGainNow = static_cast<float>(wetGain.value);
    if (dryGain != 0.0f) {
      if (numIn != numOut && numIn != 1)
        LogSink::write(LogSink::Stream::Err,
                       "Convolver::convolve(): error applying dry gain where numOut != numIn, and numIn != 1\n");
      if (x) {
        for (unsigned j = 0; j < frames; ++j) out[j] = wetGainNow * y[j] + dryGain * cleanInput(x[j]);
      } else {
        for (unsigned j = 0; j < frames; ++j) out[j] = wetGainNow * y[j];
      }
      continue;
    }
    const double w = wetGainNow;
    if (0.999 < w && w < 1.001) {
      std::memcpy(out, y, frames * sizeof(float));
    } else {
      for (unsigned j = 0; j < frames; ++j) out[j] = wetGainNow * y[j];
    }
  }
  dry.advance(frames);
  wetGain.advance(frames);
}

void WetShaper::process(const float* const* inputs, unsigned numIn, float* const* outputs, unsigned numOut,
                        unsigned frames, const Settings& s) {
  numOut = std::min<unsigned>(numOut, channels());
  frames = std::min(frames, maxFrames_);
  float* buffers[2] = {nullptr, nullptr};
  for (unsigned ch = 0; ch < numOut && ch < 2; ++ch) buffers[ch] = wet[ch].data();

  const double taps = std::lround(static_cast<double>(s.preDelayMs) * 0.001 * rate);
  wantedTap = std::min<std::size_t>(static_cast<std::size_t>(std::max(taps, 0.0)), longestTap);
  const double widthNow = numOut == 2 ? s.widthPercent * 0.01 : 1.0;
  if (fresh.exchange(false, std::memory_order_acq_rel)) {
    for (auto& l : line) std::fill(l.begin(), l.end(), 0.0f);
    writeAt = 0;
    tapFrom = tapTo = wantedTap;
    fadeAt = 0;
    for (Stage& stage : stages) stage.running = false;
    aimStages(s, true);
    width.snap(widthNow);
    dry.snap(s.dryGain);
    wetGain.snap(s.wetGain);
  } else {
    aimStages(s, false);
    width.aim(widthNow, rampLength);
    dry.aim(s.dryGain, rampLength);
    wetGain.aim(s.wetGain, rampLength);
  }

  delay(buffers, numOut, frames);
  for (unsigned done = 0; done < frames;) {
    const unsigned count = std::min(kBlock, frames - done);
    runStages(buffers, numOut, done, count);
    done += count;
  }
  if (numOut == 2) widen(buffers, frames);
  mix(inputs, numIn, outputs, numOut, frames);
}

}  // namespace Convolver
