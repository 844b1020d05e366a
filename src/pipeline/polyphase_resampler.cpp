#include "pipeline/polyphase_resampler.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace talvorin {

namespace {

constexpr std::size_t kTapMultiple = 16;

// The Kaiser window's shape parameter for about 74 dB of stopband attenuation, which is what
// kDelaySeconds of half-span buys over a transition of kTransitionHz.
constexpr double kKaiserBeta = 7.2;

// At most this many coefficients per filter (4 MB): an exact filter needing more rows, or a
// very high rate, falls back to interpolated rows.
constexpr std::size_t kTableBudget = std::size_t{1} << 20;
constexpr std::uint64_t kInterpolatedRows = 512;

bool accepted(double rate) {
  // Also refuses a not-a-number rate, for which every comparison is false.
  return rate >= PolyphaseResampler::kMinimumSourceRate &&
         rate <= PolyphaseResampler::kMaximumSourceRate;
}

bool passesThrough(double rate) {
  return std::abs(rate - Resampler::kTargetRate) < 0.5;
}

// The modified Bessel function of the first kind, order zero, by its power series.
double besselI0(double x) {
  double sum = 1.0;
  double term = 1.0;
  const double quarterSquare = x * x / 4.0;
  for (int k = 1; k < 64 && term > sum * 1e-17; ++k) {
    term *= quarterSquare / (static_cast<double>(k) * static_cast<double>(k));
    sum += term;
  }
  return sum;
}

// Dot product of n floats (n a multiple of 16) in four-lane vectors, which every target of
// the helper has (SSE2, NEON), in four chains: one chain would wait on each addition's
// latency, four keep the adders busy.
using Lanes = float __attribute__((vector_size(16)));

inline Lanes load(const float* p) {
  Lanes lanes;
  std::memcpy(&lanes, p, sizeof lanes);
  return lanes;
}

float dotPortable(const float* a, const float* b, std::size_t n) {
  Lanes sum0 = {0, 0, 0, 0};
  Lanes sum1 = sum0;
  Lanes sum2 = sum0;
  Lanes sum3 = sum0;
  for (std::size_t i = 0; i < n; i += kTapMultiple) {
    sum0 += load(a + i) * load(b + i);
    sum1 += load(a + i + 4) * load(b + i + 4);
    sum2 += load(a + i + 8) * load(b + i + 8);
    sum3 += load(a + i + 12) * load(b + i + 12);
  }
  const Lanes sum = (sum0 + sum1) + (sum2 + sum3);
  return (sum[0] + sum[1]) + (sum[2] + sum[3]);
}

// Four dot products with one coefficient row, for rates that are a whole number of steps
// apart (48000, 96000, 32000 Hz), where every output uses the same row: each coefficient is
// loaded once for several outputs.
void dotPairPortable(const float* a0, const float* a1, const float* b, std::size_t n, float* out) {
  Lanes sum0 = {0, 0, 0, 0};
  Lanes sum1 = sum0;
  Lanes sum2 = sum0;
  Lanes sum3 = sum0;
  for (std::size_t i = 0; i < n; i += 8) {
    const Lanes c0 = load(b + i);
    const Lanes c1 = load(b + i + 4);
    sum0 += load(a0 + i) * c0;
    sum1 += load(a0 + i + 4) * c1;
    sum2 += load(a1 + i) * c0;
    sum3 += load(a1 + i + 4) * c1;
  }
  const Lanes first = sum0 + sum1;
  const Lanes second = sum2 + sum3;
  out[0] = (first[0] + first[1]) + (first[2] + first[3]);
  out[1] = (second[0] + second[1]) + (second[2] + second[3]);
}

#if defined(__x86_64__)
// On x86 the portable forms are bound by their loads of four lanes; where the processor has
// them, eight-lane loads and fused multiply-adds (four chains, to cover their latency) halve
// the time of a 48 kHz cycle.
__attribute__((target("avx2,fma"))) inline float horizontalSum(__m256 sum) {
  const __m128 half = _mm_add_ps(_mm256_castps256_ps128(sum), _mm256_extractf128_ps(sum, 1));
  const __m128 pair = _mm_add_ps(half, _mm_movehl_ps(half, half));
  return _mm_cvtss_f32(_mm_add_ss(pair, _mm_shuffle_ps(pair, pair, 1)));
}

__attribute__((target("avx2,fma"))) float dotWide(const float* a, const float* b, std::size_t n) {
  __m256 sum0 = _mm256_setzero_ps();
  __m256 sum1 = _mm256_setzero_ps();
  __m256 sum2 = _mm256_setzero_ps();
  __m256 sum3 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    sum0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), sum0);
    sum1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), sum1);
    sum2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), sum2);
    sum3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), sum3);
  }
  if (i < n) {  // n is a multiple of 16
    sum0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), sum0);
    sum1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), sum1);
  }
  return horizontalSum(_mm256_add_ps(_mm256_add_ps(sum0, sum1), _mm256_add_ps(sum2, sum3)));
}

// One output with the arithmetic of one of dotQuadWide's four, for the outputs left over
// after the groups of four: the same output must come out to the bit however chunks fall.
__attribute__((target("avx2,fma"))) float dotOneOfQuadWide(const float* a, const float* b,
                                                           std::size_t n) {
  __m256 sum0 = _mm256_setzero_ps();
  __m256 sum1 = _mm256_setzero_ps();
  for (std::size_t i = 0; i < n; i += 16) {
    sum0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), sum0);
    sum1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), sum1);
  }
  return horizontalSum(_mm256_add_ps(sum0, sum1));
}

// Four outputs a whole step apart on one row: each coefficient vector is loaded once for
// four of them.
__attribute__((target("avx2,fma"))) void dotQuadWide(const float* a, std::size_t stride,
                                                     const float* b, std::size_t n, float* out) {
  __m256 sum[8];
  for (__m256& lanes : sum) lanes = _mm256_setzero_ps();
  for (std::size_t i = 0; i < n; i += 16) {
    const __m256 c0 = _mm256_loadu_ps(b + i);
    const __m256 c1 = _mm256_loadu_ps(b + i + 8);
    for (std::size_t k = 0; k < 4; ++k) {
      const float* window = a + k * stride + i;
      sum[2 * k] = _mm256_fmadd_ps(_mm256_loadu_ps(window), c0, sum[2 * k]);
      sum[2 * k + 1] = _mm256_fmadd_ps(_mm256_loadu_ps(window + 8), c1, sum[2 * k + 1]);
    }
  }
  for (std::size_t k = 0; k < 4; ++k) {
    out[k] = horizontalSum(_mm256_add_ps(sum[2 * k], sum[2 * k + 1]));
  }
}
#endif

using DotProduct = float (*)(const float*, const float*, std::size_t);
using DotProductQuad = void (*)(const float*, std::size_t, const float*, std::size_t, float*);

float dotOneOfQuadPortable(const float* a, const float* b, std::size_t n) {
  float out[2];
  dotPairPortable(a, a, b, n, out);
  return out[0];
}

void dotQuadPortable(const float* a, std::size_t stride, const float* b, std::size_t n,
                     float* out) {
  dotPairPortable(a, a + stride, b, n, out);
  dotPairPortable(a + 2 * stride, a + 3 * stride, b, n, out + 2);
}

#if defined(__x86_64__)
bool hasWideLanes() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

const DotProduct dot = hasWideLanes() ? &dotWide : &dotPortable;
const DotProductQuad dotQuad = hasWideLanes() ? &dotQuadWide : &dotQuadPortable;
const DotProduct dotOneOfQuad = hasWideLanes() ? &dotOneOfQuadWide : &dotOneOfQuadPortable;
#else
const DotProduct dot = &dotPortable;
const DotProductQuad dotQuad = &dotQuadPortable;
const DotProduct dotOneOfQuad = &dotOneOfQuadPortable;
#endif

}  // namespace

struct PolyphaseResampler::Filter {
  Mode mode = Mode::exact;
  double rate = 0.0;
  std::size_t taps = 0;
  std::uint64_t rows = 1;
  double step = 0.0;
  std::int64_t stepWhole = 0;
  std::uint64_t stepPhase = 0;
  double stepFraction = 0.0;
};

namespace {

// Fills the coefficient rows: row r is for the fractional position (r + offset) * rowScale.
// Tap k of a row weighs the sample taps - 1 - k places before the one at the position's whole
// part; the filter's centre lies half = kDelaySeconds * rate samples before the position.
void fillRows(std::vector<float>& table, std::size_t taps, std::uint64_t rows, double rowScale,
              double offset, double rate) {
  const double stop = std::min(8000.0, rate / 2.0);
  const double cutoff = (stop - PolyphaseResampler::kTransitionHz / 2.0) / rate;  // cycles/sample
  const double half = PolyphaseResampler::kDelaySeconds * rate;
  const double windowNorm = besselI0(kKaiserBeta);
  table.assign(static_cast<std::size_t>(rows) * taps, 0.0f);
  std::vector<double> row(taps);
  for (std::uint64_t r = 0; r < rows; ++r) {
    const double fraction = (static_cast<double>(r) + offset) * rowScale;
    double sum = 0.0;
    for (std::size_t k = 0; k < taps; ++k) {
      const double u = fraction + static_cast<double>(taps - 1 - k) - half;
      double value = 0.0;
      if (std::abs(u) < half) {
        const double x = 2.0 * cutoff * u;
        const double sinc =
            x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
        const double ratio = u / half;
        value = 2.0 * cutoff * sinc * besselI0(kKaiserBeta * std::sqrt(1.0 - ratio * ratio)) /
                windowNorm;
      }
      row[k] = value;
      sum += value;
    }
    // Unit gain at 0 Hz in every row, so that no row's rounding shows as a ripple at the
    // rate the positions cycle through the rows.
    float* out = table.data() + static_cast<std::size_t>(r) * taps;
    for (std::size_t k = 0; k < taps; ++k) out[k] = static_cast<float>(row[k] / sum);
  }
}

}  // namespace

PolyphaseResampler::Filter PolyphaseResampler::design(double rate) {
  Filter filter;
  filter.rate = rate;
  filter.step = rate / kTargetRate;
  const double half = kDelaySeconds * rate;
  // Every sample within half of the filter's centre: at most ceil(2 * half) of them.
  filter.taps = (static_cast<std::size_t>(std::ceil(2.0 * half)) + kTapMultiple - 1) /
                kTapMultiple * kTapMultiple;

  const auto target = static_cast<std::uint64_t>(kTargetRate);
  if (rate == std::floor(rate)) {
    const auto whole = static_cast<std::uint64_t>(rate);
    const std::uint64_t divisor = std::gcd(whole, target);
    const std::uint64_t rows = target / divisor;
    if (rows * filter.taps <= kTableBudget) {
      // step = numerator / rows exactly.
      const std::uint64_t numerator = whole / divisor;
      filter.mode = Mode::exact;
      filter.rows = rows;
      filter.stepWhole = static_cast<std::int64_t>(numerator / rows);
      filter.stepPhase = numerator % rows;
      return filter;
    }
  }
  filter.mode = Mode::interpolated;
  filter.rows = std::min<std::uint64_t>(kInterpolatedRows, kTableBudget / filter.taps - 1) + 1;
  filter.stepWhole = static_cast<std::int64_t>(std::floor(filter.step));
  filter.stepFraction = filter.step - std::floor(filter.step);
  return filter;
}

double PolyphaseResampler::position() const {
  if (mode_ == Mode::exact) {
    return static_cast<double>(index_) +
           (static_cast<double>(phase_) + rowOffset_) / static_cast<double>(rows_);
  }
  if (mode_ == Mode::interpolated) return static_cast<double>(index_) + fraction_;
  // Passing through, the next output is the sample kDelayOutputSamples back: the position a
  // filter at 16000 Hz would have.
  return 0.0;
}

std::size_t PolyphaseResampler::filterPiece(std::size_t m, float* out, std::size_t capacity) {
  const float* history = history_.data();
  const float* table = table_.data();
  const auto end = static_cast<std::int64_t>(m);
  std::size_t produced = 0;
  if (mode_ == Mode::exact) {
    if (rows_ == 1) {
      // Four outputs at a time on the one row, then the rest one by one the same way.
      const auto stride = static_cast<std::size_t>(stepWhole_);
      while (index_ >= 0 && index_ + 3 * stepWhole_ < end && produced + 4 <= capacity) {
        dotQuad(history + index_, stride, table, taps_, out + produced);
        produced += 4;
        index_ += 4 * stepWhole_;
      }
      while (index_ < end && produced < capacity) {
        out[produced++] = index_ < 0 ? 0.0f : dotOneOfQuad(history + index_, table, taps_);
        index_ += stepWhole_;
      }
    }
    while (index_ < end && produced < capacity) {
      // Only just after a change of rate can a position lie before the history: its window
      // holds nothing of this rate yet.
      out[produced++] = index_ < 0 ? 0.0f : dot(history + index_, table + phase_ * taps_, taps_);
      index_ += stepWhole_;
      phase_ += stepPhase_;
      if (phase_ >= rows_) {
        phase_ -= rows_;
        ++index_;
      }
    }
  } else {
    const auto intervals = static_cast<double>(rows_ - 1);
    while (index_ < end && produced < capacity) {
      float value = 0.0f;
      if (index_ >= 0) {
        const double x = fraction_ * intervals;
        const auto row = std::min(static_cast<std::size_t>(x), static_cast<std::size_t>(rows_ - 2));
        const auto weight = static_cast<float>(x - static_cast<double>(row));
        const float a = dot(history + index_, table + row * taps_, taps_);
        const float b = dot(history + index_, table + (row + 1) * taps_, taps_);
        value = a + (b - a) * weight;
      }
      out[produced++] = value;
      index_ += stepWhole_;
      fraction_ += stepFraction_;
      if (fraction_ >= 1.0) {
        fraction_ -= 1.0;
        ++index_;
      }
    }
  }
  index_ -= end;
  return produced;
}

// What the current rate still owes the next outputs, added to whatever an earlier change left
// owing: a filter run out over silence (the outputs whose window still holds one of the last
// input samples), or the samples a passthrough has still to hand on.
void PolyphaseResampler::carryTail() {
  std::vector<float> tail;
  if (mode_ == Mode::passthrough) {
    for (std::size_t k = 0; k < kDelayOutputSamples; ++k) {
      tail.push_back(delayLine_[(delayHead_ + k) % kDelayOutputSamples]);
    }
  } else if (mode_ == Mode::exact || mode_ == Mode::interpolated) {
    const std::size_t kept = taps_ - 1;
    std::fill(history_.begin() + static_cast<std::ptrdiff_t>(kept),
              history_.begin() + static_cast<std::ptrdiff_t>(2 * kept), 0.0f);
    tail.resize(static_cast<std::size_t>(static_cast<double>(kept) / step_) + 3);
    tail.resize(filterPiece(kept, tail.data(), tail.size()));
  }
  const std::size_t owed = carry_.size() - carryRead_;
  if (tail.size() < owed) tail.resize(owed, 0.0f);
  for (std::size_t k = 0; k < owed; ++k) tail[k] += carry_[carryRead_ + k];
  carry_ = std::move(tail);
  carryRead_ = 0;
}

// Where the first output at the new rate falls, in its samples from its first one: on the
// output grid the old rate was on, with the new rate's first sample taken to follow the old
// rate's last at half a sample period of each (so that neither leaves a gap nor overlaps).
// A position from 0 to 1 output step at the old rate maps to one at the new.
void PolyphaseResampler::install(Filter filter) {
  const bool started = mode_ != Mode::none;
  const double oldPosition = position();
  const double oldRate = mode_ == Mode::passthrough ? kTargetRate : rate_;
  carryTail();

  mode_ = filter.mode;
  rate_ = filter.rate;
  taps_ = filter.taps;
  rows_ = filter.rows;
  step_ = filter.step;
  stepWhole_ = filter.stepWhole;
  stepPhase_ = filter.stepPhase;
  stepFraction_ = filter.stepFraction;
  history_.assign(taps_ - 1 + pieceCapacity_, 0.0f);

  double start = 0.0;
  if (started) {
    const double ratio = rate_ / oldRate;
    start = oldPosition * ratio + (ratio - 1.0) / 2.0;
  }
  const double whole = std::floor(start);
  if (mode_ == Mode::exact) {
    // Exact rows at the start's own fraction of a row, so that the first position, and every
    // later one, is met exactly.
    const double scaled = start * static_cast<double>(rows_);
    const double rowsWhole = std::floor(scaled);
    rowOffset_ = scaled - rowsWhole;
    const auto signedRows = static_cast<std::int64_t>(rows_);
    const auto count = static_cast<std::int64_t>(rowsWhole);
    index_ = count >= 0 ? count / signedRows : -((-count + signedRows - 1) / signedRows);
    phase_ = static_cast<std::uint64_t>(count - index_ * signedRows);
    fillRows(table_, taps_, rows_, 1.0 / static_cast<double>(rows_), rowOffset_, rate_);
  } else {
    index_ = static_cast<std::int64_t>(whole);
    fraction_ = start - whole;
    fillRows(table_, taps_, rows_, 1.0 / static_cast<double>(rows_ - 1), 0.0, rate_);
  }
}

void PolyphaseResampler::prepare(double sourceRate, std::size_t maxInputFrames) {
  if (!accepted(sourceRate)) return;
  const bool filtering = mode_ == Mode::exact || mode_ == Mode::interpolated;
  if (passesThrough(sourceRate)) {
    if (mode_ == Mode::passthrough) return;
    // The samples now pass on kDelayOutputSamples later, at the instant the filter's next
    // output would have been: to the nearest sample.
    carryTail();
    delayLine_.fill(0.0f);
    delayHead_ = 0;
    mode_ = Mode::passthrough;
    rate_ = sourceRate;
    return;
  }
  // Room for a piece of at least a window's length: running the filter out needs it.
  const auto half = static_cast<std::size_t>(kDelaySeconds * sourceRate);
  const std::size_t piece = std::max(maxInputFrames, 2 * half + 32);
  if (filtering && sourceRate == rate_) {
    if (piece > pieceCapacity_) {
      pieceCapacity_ = piece;
      history_.resize(taps_ - 1 + pieceCapacity_, 0.0f);
    }
    return;
  }
  pieceCapacity_ = std::max(pieceCapacity_, piece);
  install(design(sourceRate));
}

std::size_t PolyphaseResampler::maxOutputFrames(std::size_t inputFrames, double sourceRate) const {
  if (!accepted(sourceRate)) return 0;
  if (passesThrough(sourceRate)) return inputFrames;
  // Positions from at least -1/2 up to the chunk's end, one step apart: at most
  // n * 16000 / rate + 2 of them; one more for the rounding of the quotient and of
  // accumulated fractions.
  return static_cast<std::size_t>(static_cast<double>(inputFrames) * kTargetRate / sourceRate) + 3;
}

std::size_t PolyphaseResampler::resample(const float* in, std::size_t n, double sourceRate,
                                         float* out, std::size_t capacity) {
  if (n == 0 || !accepted(sourceRate)) return 0;
  if (capacity < maxOutputFrames(n, sourceRate)) return 0;

  const bool passThrough = passesThrough(sourceRate);
  if (passThrough ? mode_ != Mode::passthrough
                  : (mode_ == Mode::none || mode_ == Mode::passthrough || sourceRate != rate_)) {
    prepare(sourceRate, n);
  }

  std::size_t produced = 0;
  if (passThrough) {
    for (std::size_t k = 0; k < n; ++k) {
      out[k] = delayLine_[delayHead_];
      delayLine_[delayHead_] = in[k];
      delayHead_ = delayHead_ + 1 == kDelayOutputSamples ? 0 : delayHead_ + 1;
    }
    produced = n;
  } else {
    const std::size_t kept = taps_ - 1;
    for (std::size_t done = 0; done < n;) {
      const std::size_t m = std::min(n - done, pieceCapacity_);
      std::copy(in + done, in + done + m, history_.begin() + static_cast<std::ptrdiff_t>(kept));
      produced += filterPiece(m, out + produced, capacity - produced);
      std::memmove(history_.data(), history_.data() + m, kept * sizeof(float));
      done += m;
    }
  }

  const std::size_t owed = std::min(carry_.size() - carryRead_, produced);
  for (std::size_t k = 0; k < owed; ++k) out[k] += carry_[carryRead_ + k];
  carryRead_ += owed;
  return produced;
}

}  // namespace talvorin
