#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "pipeline/resampler.hpp"

namespace talvorin {

// Converts mono chunks at any source rate to 16000 Hz by linear interpolation, one chunk at
// a time. Between chunks it keeps only the read position, never samples: a position in
// [-1, 0) means the next output falls between the previous chunk's end and this chunk's
// start, and yields this chunk's first sample.
//
// Used only by the IO thread, one call at a time; no lock.
class StreamingResampler final : public Resampler {
 public:
  // Source rates outside [kTargetRate / 64, kTargetRate * 1024] are treated like a rate that
  // is not positive: no output, position untouched. The lower bound keeps one call's output
  // within 64 samples per input sample, so a bogus tiny rate cannot ask for billions of
  // samples; the upper bound keeps the carried position below 1024 source samples, so a
  // bogus huge rate cannot silence the stream that follows it. Real devices sit far inside.
  static constexpr double kMinimumSourceRate = kTargetRate / 64.0;
  static constexpr double kMaximumSourceRate = kTargetRate * 1024.0;

  double targetRate() const { return kTargetRate; }

  // Where, in source samples from the first sample of the next chunk, the next output
  // sample is taken. At least -1 between calls.
  double sourcePosition() const { return sourcePosition_; }

  // The chunk at 16000 Hz. A rate within half a hertz of 16000 passes the input through.
  std::vector<float> resample(std::span<const float> input, double sourceRate);

  // The same samples and positions, written into a caller's buffer. There is no history to
  // allocate, so prepare does nothing. With at least maxOutputFrames of capacity every
  // position of the chunk is written.
  std::string_view name() const override { return "linear"; }
  void prepare(double, std::size_t) override {}
  std::size_t maxOutputFrames(std::size_t inputFrames, double sourceRate) const override;
  std::size_t resample(const float* in, std::size_t n, double sourceRate, float* out,
                       std::size_t capacity) override;

 private:
  double sourcePosition_ = 0.0;
};

}  // namespace talvorin
