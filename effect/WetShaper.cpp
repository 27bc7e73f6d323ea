#include "effect/WetShaper.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <immintrin.h>

#include "Convolver/Convolver.h"
#include "Convolver/DryWetMix.h"
#include "Convolver/SSEConvolution.h"
#include "effect/WetPathFilters.h"
#include "support/LogSink.h"

namespace Convolver {

namespace {


// The stages with no fade, N of them in a row, as direct form I, with
// coefficients and states in registers for the whole run. The terms of the
// older samples are summed first, so that a stage's output waits on its
// input for two operations and on its last output for one: the stages of
// neighbouring samples then overlap instead of waiting on each other. Both
// channels side by side in one register; the state is {x1, x2, y1, y2} of
// each channel and stage.
typedef double Pair __attribute__((vector_size(16)));
using StageStates = double[2][3][4];

template <int N>
void filterPairs(const cathedrix_filters::Biquad* c, StageStates& state, float* x0, float* x1, unsigned count) {
  Pair b0[N], b1[N], b2[N], a1[N], a2[N], X1[N], X2[N], Y1[N], Y2[N];
  for (int k = 0; k < N; ++k) {
    b0[k] = Pair{c[k].b0, c[k].b0};
    b1[k] = Pair{c[k].b1, c[k].b1};
    b2[k] = Pair{c[k].b2, c[k].b2};
    a1[k] = Pair{c[k].a1, c[k].a1};
    a2[k] = Pair{c[k].a2, c[k].a2};
    X1[k] = Pair{state[0][k][0], state[1][k][0]};
    X2[k] = Pair{state[0][k][1], state[1][k][1]};
    Y1[k] = Pair{state[0][k][2], state[1][k][2]};
    Y2[k] = Pair{state[0][k][3], state[1][k][3]};
  }
  for (unsigned j = 0; j < count; ++j) {
    Pair v = {static_cast<double>(x0[j]), static_cast<double>(x1[j])};
#pragma GCC unroll 3
    for (int k = 0; k < N; ++k) {
      const Pair y = b2[k] * X2[k] - a2[k] * Y2[k] + b1[k] * X1[k] + b0[k] * v - a1[k] * Y1[k];
      X2[k] = X1[k];
      X1[k] = v;
      Y2[k] = Y1[k];
      Y1[k] = y;
      v = y;
    }
    x0[j] = static_cast<float>(v[0]);
    x1[j] = static_cast<float>(v[1]);
  }
  for (int k = 0; k < N; ++k)
    for (int ch = 0; ch < 2; ++ch) {
      state[ch][k][0] = X1[k][ch];
      state[ch][k][1] = X2[k][ch];
      state[ch][k][2] = Y1[k][ch];
      state[ch][k][3] = Y2[k][ch];
    }
}

// The same with fused multiply-adds, on processors that have them, and
// with the cuts' numerators unscaled: a cut's numerator is g (1, -2, 1)
// (low) or g (1, 2, 1) (high), so the run filters by the cuts without their
// gains g (the adds of x, x1 and x2 on the adders, two multiply-adds for the
// poles) and multiplies the product of the gains in once at the end; a
// peak stage takes five multiply-adds. States are kept in the stages'
// usual scale and rescaled for the run (states of stages after a cut are
// divided by the gains before them). Cuts is a mask of the stages that are
// cuts, Highs of those that are high cuts.
template <int N, unsigned Cuts, unsigned Highs>
__attribute__((target("fma"))) void filterPairsFused(const cathedrix_filters::Biquad* c, StageStates& state,
                                                     float* x0, float* x1, unsigned count) {
  __m128d b0[N], b1[N], b2[N], na1[N], na2[N], X1[N], X2[N], Y1[N], Y2[N];
  double inScale[N], outScale[N], scale = 1.0;
  for (int k = 0; k < N; ++k) {
    inScale[k] = scale;
    if (Cuts & (1u << k)) scale *= c[k].b0;
    outScale[k] = scale;
    b0[k] = _mm_set1_pd(c[k].b0);
    b1[k] = _mm_set1_pd(c[k].b1);
    b2[k] = _mm_set1_pd(c[k].b2);
    na1[k] = _mm_set1_pd(-c[k].a1);
    na2[k] = _mm_set1_pd(-c[k].a2);
    X1[k] = _mm_setr_pd(state[0][k][0] / inScale[k], state[1][k][0] / inScale[k]);
    X2[k] = _mm_setr_pd(state[0][k][1] / inScale[k], state[1][k][1] / inScale[k]);
    Y1[k] = _mm_setr_pd(state[0][k][2] / outScale[k], state[1][k][2] / outScale[k]);
    Y2[k] = _mm_setr_pd(state[0][k][3] / outScale[k], state[1][k][3] / outScale[k]);
  }
  const __m128d gain = _mm_set1_pd(scale);
  // Two samples an iteration: the states then change places instead of
  // being copied.
#pragma GCC unroll 2
  for (unsigned j = 0; j < count; ++j) {
    __m128d v = _mm_cvtps_pd(_mm_unpacklo_ps(_mm_load_ss(x0 + j), _mm_load_ss(x1 + j)));
#pragma GCC unroll 3
    for (int k = 0; k < N; ++k) {
      __m128d y;
      if (Cuts & (1u << k)) {
        const __m128d twice = _mm_add_pd(X1[k], X1[k]);
        __m128d t = (Highs & (1u << k)) ? _mm_add_pd(X2[k], twice) : _mm_sub_pd(X2[k], twice);
        t = _mm_fmadd_pd(na2[k], Y2[k], t);
        y = _mm_fmadd_pd(na1[k], Y1[k], _mm_add_pd(v, t));
      } else {
        __m128d t = _mm_mul_pd(b2[k], X2[k]);
        t = _mm_fmadd_pd(na2[k], Y2[k], t);
        t = _mm_fmadd_pd(b1[k], X1[k], t);
        t = _mm_fmadd_pd(b0[k], v, t);
        y = _mm_fmadd_pd(na1[k], Y1[k], t);
      }
      X2[k] = X1[k];
      X1[k] = v;
      Y2[k] = Y1[k];
      Y1[k] = y;
      v = y;
    }
    if (Cuts) v = _mm_mul_pd(gain, v);
    const __m128 out = _mm_cvtpd_ps(v);
    _mm_store_ss(x0 + j, out);
    _mm_store_ss(x1 + j, _mm_movehdup_ps(out));
  }
  for (int k = 0; k < N; ++k) {
    double lanes[2];
    _mm_storeu_pd(lanes, X1[k]);
    state[0][k][0] = lanes[0] * inScale[k], state[1][k][0] = lanes[1] * inScale[k];
    _mm_storeu_pd(lanes, X2[k]);
    state[0][k][1] = lanes[0] * inScale[k], state[1][k][1] = lanes[1] * inScale[k];
    _mm_storeu_pd(lanes, Y1[k]);
    state[0][k][2] = lanes[0] * outScale[k], state[1][k][2] = lanes[1] * outScale[k];
    _mm_storeu_pd(lanes, Y2[k]);
    state[0][k][3] = lanes[0] * outScale[k], state[1][k][3] = lanes[1] * outScale[k];
  }
}

// The fused run for the stages in play: present has bit 0 for the low
// cut, bit 1 for the high cut and bit 2 for the peak; c holds the
// coefficients of those present, in that order.
void filterPairsFused(unsigned present, const cathedrix_filters::Biquad* c, StageStates& state, float* x0, float* x1,
                      unsigned count) {
  switch (present) {
    case 1: return filterPairsFused<1, 1, 0>(c, state, x0, x1, count);
    case 2: return filterPairsFused<1, 1, 1>(c, state, x0, x1, count);
    case 3: return filterPairsFused<2, 3, 2>(c, state, x0, x1, count);
    case 4: return filterPairsFused<1, 0, 0>(c, state, x0, x1, count);
    case 5: return filterPairsFused<2, 1, 0>(c, state, x0, x1, count);
    case 6: return filterPairsFused<2, 1, 1>(c, state, x0, x1, count);
    case 7: return filterPairsFused<3, 3, 2>(c, state, x0, x1, count);
    default: return;
  }
}

template <int N>
void filterOne(const cathedrix_filters::Biquad* c, double (&state)[3][4], float* x, unsigned count) {
  double b0[N], b1[N], b2[N], a1[N], a2[N], X1[N], X2[N], Y1[N], Y2[N];
  for (int k = 0; k < N; ++k) {
    b0[k] = c[k].b0;
    b1[k] = c[k].b1;
    b2[k] = c[k].b2;
    a1[k] = c[k].a1;
    a2[k] = c[k].a2;
    X1[k] = state[k][0];
    X2[k] = state[k][1];
    Y1[k] = state[k][2];
    Y2[k] = state[k][3];
  }
  for (unsigned j = 0; j < count; ++j) {
    double v = x[j];
#pragma GCC unroll 3
    for (int k = 0; k < N; ++k) {
      const double y = b2[k] * X2[k] - a2[k] * Y2[k] + b1[k] * X1[k] + b0[k] * v - a1[k] * Y1[k];
      X2[k] = X1[k];
      X1[k] = v;
      Y2[k] = Y1[k];
      Y1[k] = y;
      v = y;
    }
    x[j] = static_cast<float>(v);
  }
  for (int k = 0; k < N; ++k) {
    state[k][0] = X1[k];
    state[k][1] = X2[k];
    state[k][2] = Y1[k];
    state[k][3] = Y2[k];
  }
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
    stages[i].state.assign(channels, {0.0, 0.0, 0.0, 0.0});
  }
  fresh.store(true);
}

void WetShaper::aimStages(const Settings& s, bool snap) {
  const double top = cathedrix_filters::highestFrequency(rate);
  // The logarithm only when the frequency moved (most slices it holds).
  auto octavesOf = [&](float hz, int stage) {
    Stage& at = stages[stage];
    if (hz != at.aimedHz) {
      at.aimedHz = hz;
      at.aimedOctaves = std::log2(std::min<double>(std::max(hz, 1.0f), top));
    }
    return at.aimedOctaves;
  };
  struct Aim {
    double octaves, gain, q, amount;
  };
  const Aim aims[3] = {
      {octavesOf(s.lowCutHz, 0), 0.0, cathedrix_filters::kCutQ, cathedrix_filters::lowCutIn(s.lowCutHz) ? 1.0 : 0.0},
      {octavesOf(s.highCutHz, 1), 0.0, cathedrix_filters::kCutQ,
       cathedrix_filters::highCutIn(s.highCutHz, rate) ? 1.0 : 0.0},
      {octavesOf(s.peakHz, 2), s.peakGainDb, std::max(s.peakQ, 0.01f), s.peakGainDb != 0.0f ? 1.0 : 0.0},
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

bool WetShaper::stagesSteady() const {
  for (const Stage& stage : stages)
    if (!stage.octaves.steady() || !stage.gainDb.steady() || !stage.q.steady() || !stage.amount.steady()) return false;
  return true;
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
      for (auto& z : stage.state) z = {0.0, 0.0, 0.0, 0.0};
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
  numOut = std::min<unsigned>(std::min(numOut, 2u), static_cast<unsigned>(stages[0].state.size()));
  StageStates state = {};
  for (unsigned ch = 0; ch < numOut; ++ch)
    for (int k = 0; k < n; ++k)
      for (int i = 0; i < 4; ++i) state[ch][k][i] = in[k]->state[ch][i];
  float* x[2] = {numOut > 0 ? buffers[0] + offset : nullptr, numOut > 1 ? buffers[1] + offset : nullptr};
  bool fading = false;
  for (int k = 0; k < n; ++k) fading = fading || !active[k].whole;
  if (!fading) {
    cathedrix_filters::Biquad c[3];
    for (int k = 0; k < n; ++k) c[k] = active[k].c;
    if (numOut == 2 && hasAVX2FMA()) {
      unsigned present = 0;
      for (int k = 0; k < n; ++k) present |= 1u << in[k]->kind;
      filterPairsFused(present, c, state, x[0], x[1], count);
    } else if (numOut == 2) {
      if (n == 1) filterPairs<1>(c, state, x[0], x[1], count);
      if (n == 2) filterPairs<2>(c, state, x[0], x[1], count);
      if (n == 3) filterPairs<3>(c, state, x[0], x[1], count);
    } else {
      for (unsigned ch = 0; ch < numOut; ++ch) {
        if (n == 1) filterOne<1>(c, state[ch], x[ch], count);
        if (n == 2) filterOne<2>(c, state[ch], x[ch], count);
        if (n == 3) filterOne<3>(c, state[ch], x[ch], count);
      }
    }
  } else {
    // A stage fading in or out: its output crossfades with its input.
    for (unsigned ch = 0; ch < numOut; ++ch)
      for (unsigned j = 0; j < count; ++j) {
        double v = x[ch][j];
        for (int k = 0; k < n; ++k) {
          const Active& a = active[k];
          double* z = state[ch][k];
          const double y = a.c.b0 * v + a.c.b1 * z[0] + a.c.b2 * z[1] - a.c.a2 * z[3] - a.c.a1 * z[2];
          z[1] = z[0];
          z[0] = v;
          z[3] = z[2];
          z[2] = y;
          v = a.whole ? y : v + (a.from + a.slope * (j + 1)) * (y - v);
        }
        x[ch][j] = static_cast<float>(v);
      }
  }
  for (int k = 0; k < n; ++k) {
    Stage& stage = *in[k];
    for (unsigned ch = 0; ch < numOut; ++ch)
      for (int i = 0; i < 4; ++i) {
        // No denormals in a state that rings out.
        const double z = state[ch][k][i];
        stage.state[ch][i] = std::fabs(z) < 1e-30 ? 0.0 : z;
      }
    if (stage.amount.value == 0.0 && stage.amount.steady()) stage.running = false;
  }
}

void WetShaper::delay(float* const* buffers, unsigned numOut, unsigned frames) {
  numOut = std::min<unsigned>(numOut, static_cast<unsigned>(line.size()));
  const std::size_t size = mask + 1;
  if (fadeAt == 0 && tapFrom == wantedTap) {
    // Steady: the line takes the slice, the slice becomes the tap.
    // The line holds the longest tap and a whole slice, so the slice's own
    // samples go in before the tap is read without overwriting it. Copies of
    // at most two pieces each (where the line wraps).
    auto copyIn = [&](float* l, const float* x, std::size_t at, std::size_t n) {
      const std::size_t first = std::min(n, size - at);
      std::memcpy(l + at, x, first * sizeof(float));
      std::memcpy(l, x + first, (n - first) * sizeof(float));
    };
    auto copyOut = [&](float* x, const float* l, std::size_t at, std::size_t n) {
      const std::size_t first = std::min(n, size - at);
      std::memcpy(x, l + at, first * sizeof(float));
      std::memcpy(x + first, l, (n - first) * sizeof(float));
    };
    for (unsigned ch = 0; ch < numOut; ++ch) {
      float* x = buffers[ch];
      float* l = line[ch].data();
      copyIn(l, x, writeAt, frames);
      if (tapFrom != 0) copyOut(x, l, (writeAt + size - tapFrom) & mask, frames);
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
    const __m128 sameAll = _mm_set1_ps(same), otherAll = _mm_set1_ps(other);
    unsigned j = 0;
    for (; j + 4 <= frames; j += 4) {
      const __m128 a = _mm_loadu_ps(l + j), b = _mm_loadu_ps(r + j);
      _mm_storeu_ps(l + j, _mm_add_ps(_mm_mul_ps(sameAll, a), _mm_mul_ps(otherAll, b)));
      _mm_storeu_ps(r + j, _mm_add_ps(_mm_mul_ps(otherAll, a), _mm_mul_ps(sameAll, b)));
    }
    for (; j < frames; ++j) {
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
        mixDryWet(out, y, x, frames, dryGain, wetGainNow);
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
  // Coefficients step every kBlock samples while a stage glides; otherwise
  // they hold for the whole slice.
  const unsigned block = stagesSteady() ? frames : kBlock;
  for (unsigned done = 0; done < frames;) {
    const unsigned count = std::min(block, frames - done);
    runStages(buffers, numOut, done, count);
    done += count;
  }
  if (numOut == 2) widen(buffers, frames);
  mix(inputs, numIn, outputs, numOut, frames);
}

}  // namespace Convolver
