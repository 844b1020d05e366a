// Runs the anti-aliased resampler over a series of chunks at arbitrary rates (device rates,
// refused ones, any in its range, 16000 Hz passthrough) and sizes, with buffers sometimes
// short of the bound, next to a twin that receives every chunk split in two. Checks: nothing
// is written beyond the bound, a short buffer or refused rate writes nothing, finite input
// gives finite, bounded output, and the twin's output is the same to the bit.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "pipeline/polyphase_resampler.hpp"

namespace {

using talvorin::PolyphaseResampler;

double pickRate(FuzzedDataProvider& data) {
  static constexpr double special[] = {0.0,     -48000.0, std::numeric_limits<double>::quiet_NaN(),
                                       3999.99, 768000.1, std::numeric_limits<double>::infinity(),
                                       4000.0,  768000.0, 8000.0,
                                       11025.0, 15999.6,  16000.0,
                                       16000.5, 22050.0,  32000.0,
                                       44100.0, 47999.5,  48000.0,
                                       88200.0, 96000.0,  176400.0,
                                       192000.0};
  if (data.ConsumeBool()) {
    return special[data.ConsumeIntegralInRange<std::size_t>(0, std::size(special) - 1)];
  }
  // Any rate in the range, mostly at the rates devices use (where the tables stay small and
  // the fuzzer fast).
  return data.ConsumeFloatingPointInRange(4000.0, data.ConsumeBool() ? 200000.0 : 768000.0);
}

// Converts one chunk; aborts if the resampler breaks its contract.
std::vector<float> convert(PolyphaseResampler& resampler, const float* in, std::size_t n,
                           double rate, std::size_t capacity) {
  const std::size_t bound = resampler.maxOutputFrames(n, rate);
  // A guard beyond the capacity shows any write past it.
  constexpr float kGuard = 12345.0f;
  std::vector<float> out(capacity + 8, kGuard);
  const std::size_t written = resampler.resample(in, n, rate, out.data(), capacity);
  if (written > bound || written > capacity) std::abort();
  if ((capacity < bound || n == 0) && written != 0) std::abort();
  for (std::size_t k = capacity; k < out.size(); ++k) {
    if (out[k] != kGuard) std::abort();
  }
  out.resize(written);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  FuzzedDataProvider data(bytes, size);
  PolyphaseResampler resampler;
  PolyphaseResampler twin;
  std::vector<float> output;
  std::vector<float> twinOutput;
  const int calls = data.ConsumeIntegralInRange(1, 12);
  for (int call = 0; call < calls && data.remaining_bytes() > 0; ++call) {
    const double rate = pickRate(data);
    const auto length = data.ConsumeIntegralInRange<std::size_t>(0, 4096);
    std::vector<float> input(length);
    for (std::size_t i = 0; i < length; ++i) {
      input[i] = data.remaining_bytes() > 0 ? data.ConsumeFloatingPointInRange(-2.0f, 2.0f)
                                            : static_cast<float>(i % 7) * 0.25f;
    }
    if (data.ConsumeBool()) {
      const auto frames = data.ConsumeIntegralInRange<std::size_t>(0, 8192);
      resampler.prepare(rate, frames);
      twin.prepare(rate, frames / 2);
    }
    const std::size_t bound = resampler.maxOutputFrames(length, rate);
    // Sometimes one short of the bound: nothing may happen, to either.
    if (bound > 0 && data.ConsumeIntegralInRange(0, 7) == 0) {
      if (!convert(resampler, input.data(), length, rate, bound - 1).empty()) std::abort();
      continue;
    }
    const std::vector<float> part = convert(resampler, input.data(), length, rate, bound);
    output.insert(output.end(), part.begin(), part.end());

    const std::size_t split = data.ConsumeIntegralInRange<std::size_t>(0, length);
    for (const auto& [from, count] :
         {std::pair{std::size_t{0}, split}, std::pair{split, length - split}}) {
      const std::vector<float> piece =
          convert(twin, input.data() + from, count, rate, twin.maxOutputFrames(count, rate));
      twinOutput.insert(twinOutput.end(), piece.begin(), piece.end());
    }
  }
  for (const float value : output) {
    if (!std::isfinite(value) || std::abs(value) > 16.0f) std::abort();
  }
  if (output.size() != twinOutput.size() ||
      (!output.empty() &&
       std::memcmp(output.data(), twinOutput.data(), output.size() * sizeof(float)) != 0)) {
    std::abort();
  }
  return 0;
}
