#include "pipeline/polyphase_resampler.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace talvorin {
namespace {

constexpr double kPi = std::numbers::pi;

// A tone of unit amplitude continuous across calls: sample i of the stream lies at
// startSeconds + i / rate.
std::vector<float> tone(double frequency, double rate, std::size_t count, double startSeconds = 0) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double t = startSeconds + static_cast<double>(i) / rate;
    samples[i] = static_cast<float>(std::sin(2 * kPi * frequency * t));
  }
  return samples;
}

// Runs the input through in chunks of `chunk` samples and returns everything written.
std::vector<float> run(PolyphaseResampler& resampler, const std::vector<float>& input, double rate,
                       std::size_t chunk) {
  std::vector<float> output;
  std::vector<float> buffer;
  for (std::size_t done = 0; done < input.size(); done += chunk) {
    const std::size_t n = std::min(chunk, input.size() - done);
    buffer.resize(resampler.maxOutputFrames(n, rate));
    const std::size_t written =
        resampler.resample(input.data() + done, n, rate, buffer.data(), buffer.size());
    output.insert(output.end(), buffer.begin(), buffer.begin() + static_cast<long>(written));
  }
  return output;
}

std::vector<float> run(const std::vector<float>& input, double rate, std::size_t chunk) {
  PolyphaseResampler resampler;
  resampler.prepare(rate, chunk);
  return run(resampler, input, rate, chunk);
}

// Amplitude and phase of the component at `frequency` in output samples [from, to).
struct Component {
  double amplitude;
  double phase;
};

Component measure(const std::vector<float>& output, double frequency, std::size_t from,
                  std::size_t to) {
  double c = 0;
  double s = 0;
  for (std::size_t n = from; n < to; ++n) {
    const double w = 2 * kPi * frequency * static_cast<double>(n) / 16000.0;
    c += output[n] * std::cos(w);
    s += output[n] * std::sin(w);
  }
  const double scale = 2.0 / static_cast<double>(to - from);
  return {std::hypot(c, s) * scale, std::atan2(c, s)};
}

double rmsDecibels(const std::vector<float>& output, std::size_t from) {
  double sum = 0;
  for (std::size_t n = from; n < output.size(); ++n) sum += double{output[n]} * output[n];
  // Relative to the input tone's own RMS of 1 / sqrt(2).
  return 10 * std::log10(sum / static_cast<double>(output.size() - from) / 0.5);
}

// One integer and one non-integer rate of each kind: decimating by a whole step, by a step
// with few exact rows, by a step that needs interpolated rows; and upsampling.
const std::vector<double> kRates = {48000, 44100, 96000, 192000, 88200, 32000, 22050, 47999.5};

TEST(PolyphaseResampler, PassbandIsFlatWithinATenthOfADecibelUpTo7kHz) {
  for (const double rate : kRates) {
    for (double frequency = 100; frequency <= 7000; frequency += 300) {
      SCOPED_TRACE(std::to_string(rate) + " Hz input, " + std::to_string(frequency) + " Hz tone");
      const std::vector<float> output =
          run(tone(frequency == 7000 ? 7000 : frequency, rate, static_cast<std::size_t>(rate / 4)),
              rate, static_cast<std::size_t>(rate / 100));
      const double gain = 20 * std::log10(measure(output, frequency, 800, 3200).amplitude);
      EXPECT_LT(std::abs(gain), 0.1);
    }
    const std::vector<float> edge =
        run(tone(7000, rate, static_cast<std::size_t>(rate / 4)), rate, 480);
    EXPECT_LT(std::abs(20 * std::log10(measure(edge, 7000, 800, 3200).amplitude)), 0.1) << rate;
  }
}

TEST(PolyphaseResampler, RejectsWhatWouldFoldIntoTheSpeechBandBy70dB) {
  // The 12 kHz tone the linear resampler turns into a full-level 4 kHz one, then a sweep
  // from the edge of the band to the input's Nyquist frequency.
  for (const double rate : {48000.0, 44100.0}) {
    const std::vector<float> output = run(tone(12000, rate, 16000), rate, 480);
    EXPECT_LT(rmsDecibels(output, 200), -70) << rate;
  }
  for (const double rate : kRates) {
    if (rate < 16000) continue;
    for (double frequency = 8000; frequency<rate / 2; frequency += rate / 2> 30000 ? 2500 : 500) {
      SCOPED_TRACE(std::to_string(rate) + " Hz input, " + std::to_string(frequency) + " Hz tone");
      const std::vector<float> output =
          run(tone(frequency, rate, static_cast<std::size_t>(rate / 8)), rate, 441);
      EXPECT_LT(rmsDecibels(output, 200), -70);
    }
  }
}

TEST(PolyphaseResampler, UpsamplingRejectsTheImagesOfTheInput) {
  // From 11025 Hz the input's band ends at 5512.5 Hz; what the output holds above it is
  // images of the input, folded up.
  for (const double rate : {8000.0, 11025.0}) {
    for (double frequency = 200; frequency < rate / 2 - 1000; frequency += 700) {
      const std::vector<float> output =
          run(tone(frequency, rate, static_cast<std::size_t>(rate / 2)), rate, 128);
      const Component wanted = measure(output, frequency, 800, 7200);
      EXPECT_LT(std::abs(20 * std::log10(wanted.amplitude)), 0.1) << rate << " " << frequency;
      // Take the wanted tone away; what remains is images and noise.
      std::vector<float> rest(output.begin() + 800, output.begin() + 7200);
      for (std::size_t n = 0; n < rest.size(); ++n) {
        rest[n] -= static_cast<float>(
            wanted.amplitude *
            std::sin(2 * kPi * frequency * static_cast<double>(n + 800) / 16000 + wanted.phase));
      }
      EXPECT_LT(rmsDecibels(rest, 0), -70) << rate << " " << frequency;
    }
  }
}

TEST(PolyphaseResampler, DelaysEveryFrequencyByTheSameFixedTime) {
  EXPECT_LE(PolyphaseResampler::kDelaySeconds, 0.005);
  for (const double rate : kRates) {
    for (const double frequency : {150.0, 1000.0, 3100.0, 6900.0}) {
      const std::vector<float> output =
          run(tone(frequency, rate, static_cast<std::size_t>(rate / 4)), rate, 480);
      // The input's phase at output sample n is 2 pi f n / 16000; the output's lags by
      // 2 pi f delay. Compare modulo a whole turn.
      const double lag = -measure(output, frequency, 800, 3200).phase;
      const double expected = 2 * kPi * frequency * PolyphaseResampler::kDelaySeconds;
      const double difference = std::remainder(lag - expected, 2 * kPi);
      EXPECT_LT(std::abs(difference) / (2 * kPi * frequency), 1e-6)
          << rate << " Hz input, " << frequency << " Hz";
    }
  }
}

TEST(PolyphaseResampler, ChunkSizesDoNotChangeOneSample) {
  for (const double rate : {48000.0, 44100.0, 47999.5, 11025.0}) {
    const std::vector<float> input = tone(1234.5, rate, static_cast<std::size_t>(rate * 1.5));
    const std::vector<float> whole = run(input, rate, input.size());
    // A whole second in one call also exceeds the prepared piece, which is processed in parts.
    PolyphaseResampler preparedSmall;
    preparedSmall.prepare(rate, 64);
    EXPECT_EQ(run(preparedSmall, input, rate, static_cast<std::size_t>(rate)), whole);
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{480},
                                    std::size_t{441}, static_cast<std::size_t>(rate)}) {
      EXPECT_EQ(run(input, rate, chunk), whole) << rate << " Hz in chunks of " << chunk;
    }
    // As many outputs as the rate ratio gives, the delay included.
    EXPECT_NEAR(static_cast<double>(whole.size()), static_cast<double>(input.size()) * 16000 / rate,
                1.0);
  }
}

// A tone continuous in time, delivered at one rate after another (0.3 s each), each rate's
// first sample half a period of each after the previous rate's last. Returns the largest
// difference from the tone delayed by kDelaySeconds, near the joins and elsewhere.
struct JoinErrors {
  double nearJoins = 0;
  double elsewhere = 0;
};

JoinErrors joinErrors(const std::vector<double>& rates, std::size_t chunk, double frequency) {
  PolyphaseResampler resampler;
  std::vector<float> output;
  std::vector<std::size_t> joins;
  double start = 0;
  double previousRate = 0;
  for (const double rate : rates) {
    if (previousRate != 0) {
      start += 1 / (2 * rate) - 1 / (2 * previousRate);
      joins.push_back(output.size());
    }
    resampler.prepare(rate, chunk);
    const auto count = static_cast<std::size_t>(rate * 0.3);
    const std::vector<float> part =
        run(resampler, tone(frequency, rate, count, start), rate, chunk);
    output.insert(output.end(), part.begin(), part.end());
    start += static_cast<double>(count) / rate;
    previousRate = rate;
  }
  JoinErrors errors;
  // From the first output that sees a full window of the input.
  for (std::size_t n = 2 * PolyphaseResampler::kDelayOutputSamples; n + 100 < output.size(); ++n) {
    const double t = static_cast<double>(n) / 16000 - PolyphaseResampler::kDelaySeconds;
    const double error = std::abs(output[n] - std::sin(2 * kPi * frequency * t));
    const bool nearJoin = std::any_of(joins.begin(), joins.end(), [n](std::size_t join) {
      return n + 10 >= join && n < join + 100;
    });
    double& worst = nearJoin ? errors.nearJoins : errors.elsewhere;
    worst = std::max(worst, error);
  }
  return errors;
}

TEST(PolyphaseResampler, ARateChangeJoinsWithoutAClickOrABurst) {
  struct Plan {
    std::vector<double> rates;
    // The largest difference from the tone allowed near a join. Where both rates keep the
    // same band it is what the two sampled filters leave of the cut edges (about 0.005);
    // where the band narrows (to 8000 Hz) or widens
    // (from 11025 Hz) the tone's cut edges are filtered to two different bands, which no
    // join can hide; dropping what the old rate still owed would leave a gap of 1.0.
    double nearJoins;
  };
  for (const Plan& plan : {Plan{{48000, 44100}, 0.01}, Plan{{44100, 96000, 192000}, 0.01},
                           Plan{{48000, 47999.5, 48000}, 0.01}, Plan{{88200, 32000}, 0.01},
                           Plan{{48000, 8000}, 0.3}, Plan{{11025, 48000}, 0.3}}) {
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{333}, std::size_t{4800}}) {
      const JoinErrors errors = joinErrors(plan.rates, chunk, 997);
      SCOPED_TRACE(std::to_string(plan.rates.front()) + " to " + std::to_string(plan.rates.back()) +
                   " Hz in chunks of " + std::to_string(chunk));
      EXPECT_LT(errors.nearJoins, plan.nearJoins);
      EXPECT_LT(errors.elsewhere, 2e-3);
    }
  }
}

TEST(PolyphaseResampler, PassesSixteenKilohertzThroughDelayedByTheSameTime) {
  const std::vector<float> input = tone(440, 16000, 1000);
  std::vector<float> delayed(PolyphaseResampler::kDelayOutputSamples, 0.0f);
  delayed.insert(delayed.end(), input.begin(),
                 input.end() - static_cast<long>(PolyphaseResampler::kDelayOutputSamples));
  for (const double rate : {16000.0, 16000.4, 15999.6}) {
    EXPECT_EQ(run(input, rate, 160), delayed) << rate;
    EXPECT_EQ(run(input, rate, 1), delayed) << rate;
  }
  // Into the passthrough and out of it again, the joins land on the nearest output sample,
  // so the tone's phase moves by less than half a sample there, and the passed-through samples
  // start (and end) unfiltered against a filtered tail. That steepens one step (by 35 % here);
  // a click would be a step of up to twice the tone's amplitude, a burst samples beyond its
  // range.
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{160}}) {
    for (const auto& rates :
         {std::vector<double>{48000, 16000, 48000}, std::vector<double>{44100, 16000, 22050}}) {
      PolyphaseResampler resampler;
      std::vector<float> output;
      double start = 0;
      for (const double rate : rates) {
        const auto count = static_cast<std::size_t>(rate * 0.1);
        const std::vector<float> part = run(resampler, tone(440, rate, count, start), rate, chunk);
        output.insert(output.end(), part.begin(), part.end());
        start += static_cast<double>(count) / rate;
      }
      const double largestStep = 2 * kPi * 440 / 16000 * 1.5;
      for (std::size_t n = 1; n < output.size(); ++n) {
        ASSERT_LE(std::abs(output[n]), 1.02f) << rates[0] << " at " << n;
        ASSERT_LE(std::abs(output[n] - output[n - 1]), largestStep) << rates[0] << " at " << n;
      }
    }
  }
}

TEST(PolyphaseResampler, RefusedRatesAndShortBuffersChangeNothing) {
  const std::vector<float> first = tone(500, 48000, 480);
  const std::vector<float> second = tone(500, 48000, 480, 0.01);
  PolyphaseResampler reference;
  run(reference, first, 48000, 480);
  const std::vector<float> expected = run(reference, second, 48000, 480);

  PolyphaseResampler resampler;
  run(resampler, first, 48000, 480);
  std::vector<float> buffer(4096, 7.0f);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const double rate : {0.0, -48000.0, nan, 3999.0, 768001.0, 1e300}) {
    EXPECT_EQ(resampler.maxOutputFrames(480, rate), 0u) << rate;
    EXPECT_EQ(resampler.resample(second.data(), 480, rate, buffer.data(), buffer.size()), 0u)
        << rate;
  }
  EXPECT_EQ(resampler.resample(second.data(), 480, 48000, buffer.data(),
                               resampler.maxOutputFrames(480, 48000) - 1),
            0u);
  EXPECT_EQ(resampler.resample(second.data(), 0, 48000, buffer.data(), buffer.size()), 0u);
  EXPECT_EQ(run(resampler, second, 48000, 480), expected);
}

TEST(PolyphaseResampler, BuildsExactRowsWhereTheyAreFewAndInterpolatesOtherwise) {
  struct Case {
    double rate;
    std::size_t rows;
    bool interpolated;
  };
  for (const Case& c : {Case{48000, 1, false}, Case{44100, 160, false}, Case{11025, 640, false},
                        Case{8000, 2, false}, Case{47999.5, 513, true}, Case{44101, 513, true}}) {
    PolyphaseResampler resampler;
    resampler.prepare(c.rate, 480);
    EXPECT_EQ(resampler.interpolatesPhases(), c.interpolated) << c.rate;
    if (c.rows != 0) {
      EXPECT_EQ(resampler.phaseRows(), c.rows) << c.rate;
    }
    EXPECT_EQ(resampler.taps() % 16, 0u);
    // Within 4 MB of coefficients.
    EXPECT_LE(resampler.taps() * resampler.phaseRows(), std::size_t{1} << 20) << c.rate;
  }
}

}  // namespace
}  // namespace talvorin
