/*
 * Checks a resampler that turns chunks at an accepted source rate into 16000 Hz output, carrying a
 * fractional source position from one call to the next. Ramps make each output show the input
 * index it was read from, so the worked sequences can spell out every output and the carried
 * position exactly. Later tests check the position and count invariants over many rates and chunk
 * sizes. They also check bit-for-bit agreement of both the vector and the caller-buffer interfaces
 * with PlainResampler, and that a buffer below maxOutputFrames gets nothing written and keeps the
 * position.
 */
#include "pipeline/streaming_resampler.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/plain_resampler.hpp"

namespace talvorin {
namespace {

// Values equal to their running index, so an output sample shows where it was taken.
std::vector<float> ramp(int first, int count) {
  std::vector<float> values;
  for (int i = 0; i < count; ++i) values.push_back(static_cast<float>(first + i));
  return values;
}

// Gives the expected outputs of evenly spaced reads. At 48000 Hz the step is 3 input samples per
// output, so stepped(0, 3, 171) are the values at positions 0, 3, ..., 510 of a 512-sample ramp.
std::vector<float> stepped(float first, float step, int count) {
  std::vector<float> values;
  for (int i = 0; i < count; ++i) values.push_back(first + step * static_cast<float>(i));
  return values;
}

std::vector<float> joined(std::vector<float> head, const std::vector<float>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// One resample call: the rate passed, the chunk, the exact outputs, and sourcePosition()
// afterwards, which locates the next output relative to the next chunk's first sample.
struct Call {
  double rate;
  std::vector<float> input;
  std::vector<float> expected;
  double positionAfter;
};

struct Sequence {
  std::string name;
  std::vector<Call> calls;
};

TEST(StreamingResampler, StartsAtPositionZeroWithTargetRate16000) {
  const StreamingResampler resampler;
  EXPECT_EQ(resampler.targetRate(), 16000.0);
  EXPECT_EQ(resampler.sourcePosition(), 0.0);
}

TEST(StreamingResampler, FollowsTheWorkedExamples) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Positions advance by rate / 16000 per output and are read only below the chunk's last index;
  // the rest carries as position minus chunk length. At 24000 Hz (step 1.5), {0,1,2,3} gives 0 and
  // 1.5, and 3.0 carries as -1. A negative position reads the chunk's first sample, so {4,5,6,7}
  // gives 4, then 4.5 at 0.5 and 6 at 2.0, and carries 3.5 - 4 = -0.5.
  const std::vector<Sequence> sequences = {
      {"48000 Hz in 512-sample chunks: 171, 170, 171",
       {{48000, ramp(0, 512), stepped(0, 3, 171), 1.0},
        {48000, ramp(512, 512), stepped(513, 3, 170), -1.0},
        {48000, ramp(1024, 512), joined({1024}, stepped(1026, 3, 170)), 0.0}}},
      {"24000 Hz: a carried position yields the next chunk's first sample",
       {{24000, {0, 1, 2, 3}, {0, 1.5f}, -1.0},
        {24000, {4, 5, 6, 7}, {4, 4.5f, 6}, -0.5},
        {24000, {8, 9, 10, 11}, {8, 9, 10.5f}, 0.0}}},
      {"32000 Hz takes every other sample", {{32000, {0.1f, 0.2f, 0.3f, 0.4f}, {0.1f, 0.3f}, 0.0}}},
      {"one-sample chunks at 48000 Hz",
       {{48000, {7}, {}, -1.0}, {48000, {8}, {8}, 1.0}, {48000, {9}, {}, 0.0}}},
      {"within half a hertz of 16000 passes through and keeps the position",
       {{48000, {1, 2}, {1}, 1.0},
        {16000.3, {0.5f, nan, -2}, {0.5f, nan, -2}, 1.0},
        {15999.6, {0.25f}, {0.25f}, 1.0},
        {16000, {9}, {9}, 1.0}}},
      {"8000 Hz interpolates halfway between samples",
       {{8000, {0, 1, 3}, {0, 0.5f, 1, 2}, -1.0}, {8000, {5, 6}, {5, 5, 5, 5.5f}, -1.0}}},
      {"not a usable rate: nothing out, position kept",
       {{48000, {1, 2}, {1}, 1.0},
        {0, {1, 2, 3}, {}, 1.0},
        {-48000, {1, 2, 3}, {}, 1.0},
        {std::numeric_limits<double>::quiet_NaN(), {1, 2, 3}, {}, 1.0},
        {std::numeric_limits<double>::infinity(), {1, 2, 3}, {}, 1.0},
        {1e300, {1, 2, 3}, {}, 1.0},
        {0.001, {1, 2, 3}, {}, 1.0},
        {StreamingResampler::kMinimumSourceRate * 0.999, {1, 2, 3}, {}, 1.0},
        {StreamingResampler::kMaximumSourceRate * 1.001, {1, 2, 3}, {}, 1.0}}},
      {"an empty chunk gives nothing whatever the rate",
       {{48000, {}, {}, 0.0}, {16000, {}, {}, 0.0}, {-1, {}, {}, 0.0}}},
  };
  for (const auto& sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    // A fresh resampler for each sequence, since the carried position ties its calls together.
    StreamingResampler resampler;
    for (std::size_t i = 0; i < sequence.calls.size(); ++i) {
      const Call& call = sequence.calls[i];
      SCOPED_TRACE("call " + std::to_string(i) + " at " + std::to_string(call.rate) + " Hz");
      const std::vector<float> output = resampler.resample(call.input, call.rate);
      ASSERT_EQ(output.size(), call.expected.size());
      for (std::size_t k = 0; k < output.size(); ++k) {
        // NaN never equals itself, so a NaN that passed through is checked with isnan.
        if (std::isnan(call.expected[k])) {
          EXPECT_TRUE(std::isnan(output[k])) << "sample " << k;
        } else {
          EXPECT_EQ(output[k], call.expected[k]) << "sample " << k;
        }
      }
      EXPECT_EQ(resampler.sourcePosition(), call.positionAfter);
    }
  }
}

TEST(StreamingResampler, HalfAHertzOffIsResampled) {
  StreamingResampler resampler;
  // 16000.5 is just outside passthrough. Outputs lie at 0, step and 2 step of the ramp, and 3
  // step, just over the last index 3, is carried as 3 step - 4.
  const std::vector<float> output = resampler.resample(ramp(0, 4), 16000.5);
  const double step = 16000.5 / 16000.0;
  ASSERT_EQ(output.size(), 3u);
  EXPECT_EQ(output[0], 0.0f);
  EXPECT_NEAR(output[1], step, 1e-6);
  EXPECT_NEAR(output[2], 2 * step, 1e-6);
  EXPECT_NEAR(resampler.sourcePosition(), 3 * step - 4, 1e-12);
}

TEST(StreamingResampler, SlowestAcceptedRateBoundsOneCallsOutput) {
  StreamingResampler resampler;
  // At this rate the step is 1/64. The position 511 is the first not read, since it is the last
  // index, and it carries as 511 - 512 = -1.
  const std::vector<float> output =
      resampler.resample(ramp(0, 512), StreamingResampler::kMinimumSourceRate);
  // 64 outputs per source sample at positions k/64 below 511: 511 * 64 of them.
  EXPECT_EQ(output.size(), 511u * 64u);
  EXPECT_LE(output.size(), 64u * 512u + 1u);
  EXPECT_GE(resampler.sourcePosition(), -1.0);
}

TEST(StreamingResampler, FastestAcceptedRateCarriesAtMostOneStep) {
  StreamingResampler resampler;
  // The step here is 1024 samples. Position 0 gives one output, and 1024 - 512 = 512 is carried,
  // beyond the whole next chunk.
  EXPECT_EQ(resampler.resample(ramp(0, 512), StreamingResampler::kMaximumSourceRate).size(), 1u);
  EXPECT_EQ(resampler.sourcePosition(), 1024.0 - 512.0);
  // The stream comes back once the carried position has been consumed.
  EXPECT_TRUE(resampler.resample(ramp(0, 512), 48000).empty());
  // The chunk before only used up the carried 512: that position is not below index 511, so it
  // carried 0 and gave nothing. This chunk then starts from 0 like a fresh 48000 Hz stream.
  EXPECT_EQ(resampler.resample(ramp(0, 512), 48000).size(), 171u);
}

// Across device rates and chunk sizes: the output count follows the rate ratio, the position
// never falls below -1, and each output lies on the input ramp where the accumulated
// position says, or up to one sample later (a carried position yields a chunk's first
// sample). The count may trail the ratio by the outputs that wait for the next chunk: one
// when downsampling, up to 1 / step when upsampling.
TEST(StreamingResampler, KeepsItsInvariantsAcrossRatesAndChunkSizes) {
  const std::vector<double> rates = {8000,  11025, 12000, 16000.5, 22050,  24000, 32000,
                                     44100, 48000, 88200, 96000,   176400, 192000};
  const std::vector<int> chunkSizes = {1, 2, 3, 5, 7, 64, 160, 441, 480, 512, 1000, 4096};
  constexpr int totalInput = 16000;
  constexpr double tolerance = 0.01;  // single-precision rounding of values up to 16000
  for (const double rate : rates) {
    for (const int chunkSize : chunkSizes) {
      SCOPED_TRACE(std::to_string(rate) + " Hz, chunks of " + std::to_string(chunkSize));
      const double step = rate / 16000.0;
      // For example, at 8000 Hz the step is 0.5 and two outputs may still be waiting, while at
      // 48000 Hz only one may be.
      const double allowedLag = std::max(1.0, 1.0 / step);
      StreamingResampler resampler;
      std::size_t produced = 0;
      int consumed = 0;
      float previous = -1.0f;
      bool inStep = true;
      // The loop stops at the first broken invariant, so the message reports the point where it
      // broke.
      while (consumed < totalInput && inStep) {
        const std::vector<float> output = resampler.resample(ramp(consumed, chunkSize), rate);
        for (const float value : output) {
          // The input index the accumulated position points at. The upper bound allows one more,
          // for the first sample that a carried negative position reads.
          const double expected = static_cast<double>(produced) * step;
          inStep = inStep && value >= previous && value >= expected - tolerance &&
                   value <= expected + 1.0 + tolerance;
          previous = value;
          ++produced;
        }
        consumed += chunkSize;
        const double ratio = consumed / step;
        const auto count = static_cast<double>(produced);
        inStep = inStep && resampler.sourcePosition() >= -1.0 && count <= ratio + 1.0 &&
                 count >= ratio - allowedLag;
      }
      EXPECT_TRUE(inStep) << "after " << consumed << " inputs, " << produced
                          << " outputs, position " << resampler.sourcePosition();
    }
  }
}

TEST(StreamingResampler, MatchesThePlainAlgorithmToTheBit) {
  // Rates whose step the additions hold exactly and rates whose step they round, mixed, so
  // that each meets the positions that the others leave behind.
  const std::vector<double> rates = {48000, 44100, 96000,  22050, 24000,   8000,  48000,
                                     11025, 32000, 192000, 16000, 47999.5, 88200, 48000};
  const std::vector<int> chunkSizes = {480, 441, 1, 2, 3, 512, 960, 7, 4096, 160};
  // A fixed seed makes the random samples the same on every run.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
  StreamingResampler resampler;
  // The same algorithm written into a caller's buffer, exactly as large as the bound.
  StreamingResampler intoBuffer;
  testing::PlainResampler plain;
  for (int round = 0; round < 40; ++round) {
    for (const double rate : rates) {
      // The round picks one chunk size for all rates in it, so across rounds each rate meets each
      // size and the positions the others leave.
      const int size = chunkSizes[static_cast<std::size_t>(round) % chunkSizes.size()];
      std::vector<float> input(static_cast<std::size_t>(size));
      for (float& value : input) value = sample(random);
      const std::vector<float> expected = plain.resample(input, rate);
      const std::vector<float> output = resampler.resample(input, rate);
      // Float vectors compare element by element with ==, so any rounding that differs from the
      // plain algorithm fails here.
      ASSERT_EQ(output, expected) << "round " << round << " at " << rate << " Hz";
      ASSERT_EQ(resampler.sourcePosition(), plain.position())
          << "round " << round << " at " << rate << " Hz";
      // The buffer is sized exactly to the bound, so this also checks that the bound is never
      // short of what is written.
      std::vector<float> buffer(intoBuffer.maxOutputFrames(input.size(), rate));
      buffer.resize(
          intoBuffer.resample(input.data(), input.size(), rate, buffer.data(), buffer.size()));
      ASSERT_EQ(buffer, expected) << "round " << round << " at " << rate << " Hz";
      ASSERT_EQ(intoBuffer.sourcePosition(), plain.position());
    }
  }
}

TEST(StreamingResampler, WritesNothingIntoABufferShortOfTheBound) {
  StreamingResampler resampler;
  std::vector<float> buffer(200, 5.0f);
  const std::vector<float> input = ramp(0, 512);
  // 173 is an upper bound, not the count: from position 0 this chunk gives 171.
  ASSERT_EQ(resampler.maxOutputFrames(512, 48000), 173u);
  // One short of the bound, the call writes nothing and leaves the position at 0, as the next line
  // checks.
  EXPECT_EQ(resampler.resample(input.data(), 512, 48000, buffer.data(), 172), 0u);
  EXPECT_EQ(resampler.sourcePosition(), 0.0);
  EXPECT_EQ(resampler.maxOutputFrames(512, 16000), 512u);
  // Passthrough needs room for all 512 samples, so a buffer of 200 is refused as well.
  EXPECT_EQ(resampler.resample(input.data(), 512, 16000, buffer.data(), 200), 0u);
  EXPECT_EQ(resampler.maxOutputFrames(512, -1), 0u);
  EXPECT_EQ(resampler.resample(input.data(), 512, 48000, buffer.data(), 173), 171u);
  // The next position 513 less the chunk length of 512.
  EXPECT_EQ(resampler.sourcePosition(), 1.0);
}

}  // namespace
}  // namespace talvorin
