#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "pipeline/resampler.hpp"

namespace talvorin {

// Converts mono chunks to 16000 Hz through a linear-phase low-pass filter (a Kaiser-windowed
// sinc), so that what lies above 8 kHz is removed instead of folding into the speech band.
//
// The filter passes 0 to min(7.2, source Nyquist - 0.8) kHz flat, stops from min(8, source
// Nyquist) kHz on (74 dB by design, nearer 80 measured), and spans kDelaySeconds on either side of
// its centre: the output is the filtered input delayed by exactly kDelaySeconds at every source
// rate. (A passband that ends lower, with a wider transition and a shorter filter, leaves out
// enough of the sibilants between 7 and 8 kHz to cost speech 7 dB of signal-to-noise.)
// The coefficients for each fractional position are computed once per source rate: one row
// per exact phase when the rate is a whole number of hertz whose ratio to 16000 needs few of
// them (48000: 1, 44100: 160), otherwise a finer grid of rows between which the coefficients
// are interpolated linearly.
//
// Between calls it keeps the filter's history (the input samples its window still needs)
// and the position of the next output. When the source rate changes, the outputs the old
// rate still owed (its filter running out over silence) are added into the first outputs of
// the new rate, whose filter starts from silence: the two halves join as the filtered sum of
// the two inputs, the new rate's first sample half a period of each after the old rate's
// last, without a step or a gap. Into or out of a 16000 Hz passthrough the join is on the
// nearest output sample.
//
// A rate within half a hertz of 16000 passes the input through unchanged, delayed by the same
// kDelaySeconds (46 samples), so that the delay is one figure whatever the rate.
//
// Used only by the IO thread, one call at a time; no lock.
class PolyphaseResampler final : public Resampler {
 public:
  // Half the span of the filter, and so its group delay, in seconds: 46 output samples.
  static constexpr double kDelaySeconds = 0.002875;
  static constexpr std::size_t kDelayOutputSamples = 46;
  // Width of the transition from passband to stopband; with kDelaySeconds it sets the
  // attenuation (Kaiser's estimate: 8 + 2.285 * 2 pi * width * span = 74 dB).
  static constexpr double kTransitionHz = 800.0;
  // Rates outside this range are refused (no output, nothing changes). Below it the filter
  // would pass next to nothing; above it its tables would grow past a few megabytes.
  static constexpr double kMinimumSourceRate = 4000.0;
  static constexpr double kMaximumSourceRate = 768000.0;

  PolyphaseResampler() = default;

  std::string_view name() const override { return "hq"; }
  void prepare(double sourceRate, std::size_t maxInputFrames) override;
  std::size_t maxOutputFrames(std::size_t inputFrames, double sourceRate) const override;
  // A rate other than the prepared one prepares it first, which allocates.
  std::size_t resample(const float* in, std::size_t n, double sourceRate, float* out,
                       std::size_t capacity) override;

  // The filter in use, for tests: taps per output (a multiple of 16) and coefficient rows.
  std::size_t taps() const { return taps_; }
  std::size_t phaseRows() const { return taps_ == 0 ? 0 : table_.size() / taps_; }
  bool interpolatesPhases() const { return mode_ == Mode::interpolated; }

 private:
  enum class Mode { none, passthrough, exact, interpolated };

  struct Filter;
  static Filter design(double rate);
  void install(Filter filter);
  void carryTail();
  std::size_t filterPiece(std::size_t m, float* out, std::size_t capacity);
  double position() const;

  Mode mode_ = Mode::none;
  double rate_ = 0.0;

  // Filter: taps_ coefficients per row; row r of an exact filter is the fractional position
  // (r + rowOffset_) / rows, of an interpolated one r / (rows - 1).
  std::size_t taps_ = 0;
  std::vector<float> table_;
  double step_ = 0.0;  // source samples per output

  // Next output position: history index stepped by whole samples plus a fraction, exact
  // (phase_ / rows, advanced by stepWhole_ and stepPhase_) or interpolated (fraction_).
  std::int64_t index_ = 0;
  std::uint64_t phase_ = 0;
  std::uint64_t rows_ = 1;
  double rowOffset_ = 0.0;
  std::int64_t stepWhole_ = 0;
  std::uint64_t stepPhase_ = 0;
  double fraction_ = 0.0;
  double stepFraction_ = 0.0;

  // The last taps_ - 1 input samples, then room for a piece of input.
  std::vector<float> history_;
  std::size_t pieceCapacity_ = 0;

  // Passing 16000 Hz through: the last kDelayOutputSamples samples, oldest at delayHead_.
  std::array<float, kDelayOutputSamples> delayLine_{};
  std::size_t delayHead_ = 0;

  // What an earlier rate still adds to the next outputs.
  std::vector<float> carry_;
  std::size_t carryRead_ = 0;
};

}  // namespace talvorin
