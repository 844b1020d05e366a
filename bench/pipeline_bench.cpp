// One IO cycle through the conversion pipeline (decode, resample, encode) for 10 ms of the
// formats devices deliver, with the heap allocations each cycle makes: the IO thread's path
// (into preallocated buffers and the frame ring, which a writer empties) and, for
// comparison, the allocating forms; for each resampler.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <benchmark/benchmark.h>

#include "allocation_counter.hpp"

#include "pipeline/frame_ring.hpp"
#include "pipeline/pcm_decoder.hpp"
#include "pipeline/pcm_encoder.hpp"
#include "pipeline/polyphase_resampler.hpp"
#include "pipeline/resampler.hpp"
#include "pipeline/streaming_resampler.hpp"
#include "support/buffer_lists.hpp"

namespace talvorin {
namespace {

using testing::BufferList;

// A sine-like signal with distinct channels, so nothing folds away.
template <typename Sample>
std::vector<Sample> channelSamples(int frames, int channel, double scale) {
  // Fills one channel with a sawtooth. (f * 37 + channel * 11) % 200 runs from 0 to 199, so phase
  // runs from -1.0 to 0.99 and the sample from -0.8 to about 0.79 times scale; for f = 1 on
  // channel 1, 48 / 100 - 1 = -0.52, which gives -0.416 at scale 1.0.
  std::vector<Sample> samples;
  for (int f = 0; f < frames; ++f) {
    const double phase = static_cast<double>((f * 37 + channel * 11) % 200) / 100.0 - 1.0;
    // The cast truncates toward zero; at scale 32767 the largest magnitude is 0.8 * 32767 =
    // 26213.6, so int16 samples stay in range.
    samples.push_back(static_cast<Sample>(phase * 0.8 * scale));
  }
  return samples;
}

// Builds frame-major order (channel 0, channel 1, then the next frame); the frame count comes from
// the first channel, so every channel must be at least that long.
template <typename Sample>
std::vector<Sample> interleave(const std::vector<std::vector<Sample>>& channels) {
  std::vector<Sample> samples;
  for (std::size_t f = 0; f < channels[0].size(); ++f) {
    for (const auto& channel : channels) samples.push_back(channel[f]);
  }
  return samples;
}

// As handleInput does it: decode and resample into buffers sized beforehand, encode into the
// ring; the frame is then taken off the ring, as the frame writer would.
void runCycles(benchmark::State& state, const BufferList& buffers,
               const AudioStreamBasicDescription& format,
               ResamplerKind kind = ResamplerKind::linear) {
  // Everything the loop needs is built here, so the per-iteration count measures only the cycle;
  // the output buffer is sized by the resampler's own bound for 8192 input frames.
  const std::unique_ptr<Resampler> resampler = makeResampler(kind);
  resampler->prepare(format.mSampleRate, 8192);
  std::vector<float> decoded(8192);
  std::vector<float> resampled(resampler->maxOutputFrames(8192, format.mSampleRate));
  // Each iteration releases the frame it committed, so the ring holds at most one frame and never
  // fills, however many iterations run.
  FrameRing ring(1 << 20);
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const std::uint64_t before = bench::allocationCount();
    // Decodes into the preallocated vector and returns how many samples it wrote there; the
    // resampler reads exactly that many.
    const std::size_t count = readMonoFloatSamples(buffers.list(), format, decoded);
    const std::size_t produced = resampler->resample(decoded.data(), count, format.mSampleRate,
                                                     resampled.data(), resampled.size());
    // Two bytes per 16-bit sample: 480 frames at 48000 Hz resample to about 160 samples at 16000
    // Hz, so about 320 bytes are reserved.
    std::uint8_t* payload = ring.reserve(2 * produced);
    encodePCM16(std::span<const float>(resampled.data(), produced), payload);
    ring.commit(2 * produced, 0);
    // Peeking and releasing stand in for the frame writer emptying the ring, so each cycle pays
    // for the hand-off as the live path does.
    FrameRing::Frame frame;
    ring.peek(frame);
    benchmark::DoNotOptimize(frame.payload.data());
    ring.release();
    benchmark::ClobberMemory();
    // Only the change in the global counter across this iteration is added, so allocations made by
    // the benchmark framework between iterations are not counted.
    allocations += bench::allocationCount() - before;
  }
  // kAvgIterations divides the total by the iteration count: 3000 allocations over 1000 iterations
  // report 3 per cycle.
  state.counters["allocs_per_cycle"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

// The allocating forms (one vector per stage), as the IO thread used them before.
void runAllocatingCycles(benchmark::State& state, const BufferList& buffers,
                         const AudioStreamBasicDescription& format) {
  // One resampler serves every iteration, so its state carries from cycle to cycle as in a live
  // stream.
  StreamingResampler resampler;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const std::uint64_t before = bench::allocationCount();
    // Each stage returns a new vector, so this loop counts the allocations that the in-place path
    // avoids.
    const std::vector<float> samples = readMonoFloatSamples(buffers.list(), format);
    const std::vector<float> resampled = resampler.resample(samples, format.mSampleRate);
    const std::vector<std::uint8_t> payload = encodePCM16(resampled);
    benchmark::DoNotOptimize(payload.data());
    benchmark::ClobberMemory();
    allocations += bench::allocationCount() - before;
  }
  state.counters["allocs_per_cycle"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

void floatStereo(benchmark::State& state, double rate, bool interleaved, bool allocating = false,
                 ResamplerKind kind = ResamplerKind::linear) {
  // 10 ms of frames: 480 at 48000 Hz, 441 at 44100 Hz, 960 at 96000 Hz.
  const int frames = static_cast<int>(rate / 100);
  const std::vector<std::vector<float>> channels = {channelSamples<float>(frames, 0, 1.0),
                                                    channelSamples<float>(frames, 1, 1.0)};
  // Both layouts carry the same two channels, so interleaved and non-interleaved runs differ only
  // in how the decoder reads them.
  const BufferList buffers = interleaved ? BufferList::interleaved(interleave(channels))
                                         : BufferList::nonInterleaved(channels);
  const AudioStreamBasicDescription format = testing::floatFormat(rate, 2, interleaved);
  // The allocating form always uses the streaming resampler; kind is ignored there.
  if (allocating) {
    runAllocatingCycles(state, buffers, format);
  } else {
    runCycles(state, buffers, format, kind);
  }
}

// The hq runs repeat the interleaved float cycles with the polyphase resampler, at the same three
// rates as the linear runs.
void BM_Cycle48kStereoFloatHq(benchmark::State& state) {
  floatStereo(state, 48000, true, false, ResamplerKind::hq);
}
void BM_Cycle44k1StereoFloatHq(benchmark::State& state) {
  floatStereo(state, 44100, true, false, ResamplerKind::hq);
}
void BM_Cycle96kStereoFloatHq(benchmark::State& state) {
  floatStereo(state, 96000, true, false, ResamplerKind::hq);
}

void BM_Cycle48kStereoFloatInterleaved(benchmark::State& state) {
  floatStereo(state, 48000, true);
}
void BM_Cycle48kStereoFloatNonInterleaved(benchmark::State& state) {
  floatStereo(state, 48000, false);
}
void BM_AllocatingCycle48kStereoFloatInterleaved(benchmark::State& state) {
  floatStereo(state, 48000, true, true);
}
void BM_Cycle44k1StereoFloat(benchmark::State& state) {
  floatStereo(state, 44100, true);
}
void BM_Cycle96kStereoFloat(benchmark::State& state) {
  floatStereo(state, 96000, true);
}

// 480 frames is 10 ms at 48000 Hz; samples reach ±0.8 of the int16 range.
void BM_Cycle48kStereoInt16(benchmark::State& state) {
  const std::vector<std::vector<std::int16_t>> channels = {
      channelSamples<std::int16_t>(480, 0, 32767.0), channelSamples<std::int16_t>(480, 1, 32767.0)};
  const BufferList buffers = BufferList::interleaved(interleave(channels));
  runCycles(state, buffers, testing::int16Format(48000, 2));
}

// The stages of the 48000 Hz stereo float cycle on their own, to see where a cycle's time
// goes.
void BM_Stage48kDecode(benchmark::State& state) {
  const std::vector<std::vector<float>> channels = {channelSamples<float>(480, 0, 1.0),
                                                    channelSamples<float>(480, 1, 1.0)};
  const BufferList buffers = BufferList::interleaved(interleave(channels));
  const AudioStreamBasicDescription format = testing::floatFormat(48000, 2);
  for (auto _ : state) {
    // The allocating decode form, so this stage's time includes building its result vector.
    const std::vector<float> samples = readMonoFloatSamples(buffers.list(), format);
    benchmark::DoNotOptimize(samples.data());
  }
}

void BM_Stage48kResample(benchmark::State& state) {
  const std::vector<float> samples = channelSamples<float>(480, 0, 1.0);
  StreamingResampler resampler;
  for (auto _ : state) {
    // Each call returns a fresh vector, so this stage's time includes that allocation.
    const std::vector<float> resampled = resampler.resample(samples, 48000);
    benchmark::DoNotOptimize(resampled.data());
  }
}

void BM_Stage48kResampleHq(benchmark::State& state) {
  const std::vector<float> samples = channelSamples<float>(480, 0, 1.0);
  PolyphaseResampler resampler;
  // Prepared outside the loop, so building the filter tables for 48000 Hz is not timed; the
  // counter then shows whether resample itself allocates.
  resampler.prepare(48000, samples.size());
  std::vector<float> out(resampler.maxOutputFrames(samples.size(), 48000));
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const std::uint64_t before = bench::allocationCount();
    benchmark::DoNotOptimize(
        resampler.resample(samples.data(), samples.size(), 48000, out.data(), out.size()));
    benchmark::ClobberMemory();
    allocations += bench::allocationCount() - before;
  }
  state.counters["allocs_per_cycle"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

void BM_Stage48kEncode(benchmark::State& state) {
  // 160 samples are 10 ms at 16000 Hz; scale 1.2 lifts the peak to 0.96.
  const std::vector<float> samples = channelSamples<float>(160, 0, 1.2);
  for (auto _ : state) {
    const std::vector<std::uint8_t> payload = encodePCM16(samples);
    benchmark::DoNotOptimize(payload.data());
  }
}

BENCHMARK(BM_Cycle48kStereoFloatInterleaved);
BENCHMARK(BM_Cycle48kStereoFloatNonInterleaved);
BENCHMARK(BM_AllocatingCycle48kStereoFloatInterleaved);
BENCHMARK(BM_Cycle44k1StereoFloat);
BENCHMARK(BM_Cycle96kStereoFloat);
BENCHMARK(BM_Cycle48kStereoInt16);
BENCHMARK(BM_Cycle48kStereoFloatHq);
BENCHMARK(BM_Cycle44k1StereoFloatHq);
BENCHMARK(BM_Cycle96kStereoFloatHq);
BENCHMARK(BM_Stage48kDecode);
BENCHMARK(BM_Stage48kResample);
BENCHMARK(BM_Stage48kResampleHq);
BENCHMARK(BM_Stage48kEncode);

}  // namespace
}  // namespace talvorin

// Supplies main, which parses the benchmark flags and runs every registered benchmark.
BENCHMARK_MAIN();
