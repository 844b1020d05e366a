// One IO cycle through the capture: decode, resample, encode, count, report, write.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>

#include "capture_fixture.hpp"
#include "mono_cycle.hpp"

namespace talvorin::testing {
namespace {

using nlohmann::json;

// Fixture for a single capture whose IO cycles are pushed through the host by hand, with the
// writer step run on demand so that counters, frames and "chunk" lines can be checked after each
// cycle.
class HandleInputTest : public CaptureTest {
 protected:
  void build(double rate) {
    // The format has to be set before createCapture, because the build reads it from the aggregate
    // device.
    host.setAggregateFormat(monoFloatFormat(rate));
    capture->createCapture();
    // Lets the start that createCapture queued run on the virtual dispatch, so started() is true
    // before any cycle arrives.
    dispatch.runUntilIdle();
    ASSERT_TRUE(capture->started());
    // Drops the setup lines so that tests see only what cycles produce.
    events.clear();
  }
  // Hands one cycle to the running IO procedure, the way the backend would.
  void deliver(std::vector<float> samples) {
    MonoCycle cycle(std::move(samples));
    ASSERT_EQ(host.deliverCycle(cycle.list()), noErr);
  }
  // What the writer threads would do: frames to standard output, "chunk" lines to standard
  // error.
  void write() { capture->drainOutput(); }
};

// At 16 kHz nothing is resampled: 171 samples become 171 int16 values, 342 bytes a cycle. A chunk
// line is expected for cycle 1, 50 and 100, so checks at cycles 10 to 40 see one line, 50 to 90
// two, and 100 three.
TEST_F(HandleInputTest, CountsFramesAndReportsTheFirstAndEveryFiftieth) {
  build(16000.0);
  const std::vector<float> samples(171, 0.5f);  // 342 payload bytes at 16 kHz
  std::vector<json> chunkEvents;
  for (int cycle = 1; cycle <= 100; ++cycle) {
    deliver(samples);
    if (cycle % 10 != 0) continue;
    write();
    const auto seen = events.eventsOfType("chunk");
    EXPECT_EQ(seen.size(), cycle < 50 ? 1u : cycle < 100 ? 2u : 3u) << cycle;
  }
  const auto chunks = events.eventsOfType("chunk");
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0]["chunks"], 1);
  EXPECT_EQ(chunks[0]["bytes"], 342);
  EXPECT_EQ(chunks[1]["chunks"], 50);
  // 50 cycles of 342 bytes each.
  EXPECT_EQ(chunks[1]["bytes"], 17100);
  EXPECT_EQ(chunks[2]["chunks"], 100);
  EXPECT_EQ(capture->chunkCount(), 100);
  EXPECT_EQ(capture->byteCount(), 34200);

  const ParsedFrames parsed = parseFrames(frames.contents());
  EXPECT_TRUE(parsed.wellFormed);
  ASSERT_EQ(parsed.frames.size(), 100u);
  EXPECT_EQ(parsed.payloadBytes, 34200u);
  // 0.5 is expected as 16383, not 16384.
  EXPECT_EQ(parsed.frames[0], std::vector<std::int16_t>(171, 16383));
}

// Peak is the largest magnitude, 0.75; rms is sqrt((0.0625 + 0.5625) / 2) = sqrt(0.3125).
TEST_F(HandleInputTest, LevelsComeFromTheDecodedSamples) {
  build(16000.0);
  deliver({0.25f, -0.75f});
  write();
  const auto chunk = events.eventsOfType("chunk").at(0);
  EXPECT_EQ(chunk["peak"].get<double>(), 0.75);
  EXPECT_NEAR(chunk["rms"].get<double>(), std::sqrt(0.3125), 1e-12);
}

// From 48 kHz to 16 kHz every third input position is used, so 512 samples give 171 outputs and an
// all-zero frame. The peak is still expected to be 0.9, which means it is measured before
// resampling.
TEST_F(HandleInputTest, PeakSeesASampleTheResamplerSkips) {
  build(48000.0);
  std::vector<float> samples(512, 0.0f);
  samples[1] = -0.9f;  // output positions are 0, 3, 6, ...: index 1 is never read
  deliver(samples);
  write();
  const auto chunk = events.eventsOfType("chunk").at(0);
  EXPECT_NEAR(chunk["peak"].get<double>(), 0.9, 1e-6);
  const auto parsed = parseFrames(frames.contents());
  ASSERT_EQ(parsed.frames.size(), 1u);
  EXPECT_EQ(parsed.frames[0], std::vector<std::int16_t>(171, 0));
}

// Each case gets its own host, dispatch and outputs, because the format is fixed when the capture
// is built. In every case the cycle must leave the counters at zero and write nothing to either
// stream.
TEST_F(HandleInputTest, CyclesThatYieldNoFrameChangeNothing) {
  struct Case {
    const char* name;
    AudioStreamBasicDescription format;
    std::vector<float> samples;
  };
  AudioStreamBasicDescription twentyFourBit{
      48000.0, kAudioFormatLinearPCM, kAudioFormatFlagIsSignedInteger, 3, 1, 3, 1, 24, 0};
  AudioStreamBasicDescription unsignedInt{48000.0, kAudioFormatLinearPCM, 0, 2, 1, 2, 1, 16, 0};
  const std::vector<Case> cases = {
      {"empty cycle", monoFloatFormat(48000.0), {}},
      {"rate zero", monoFloatFormat(0.0), {0.5f, 0.5f}},
      {"one sample at 48 kHz reaches no output position", monoFloatFormat(48000.0), {0.5f}},
      {"24-bit integers", twentyFourBit, {0.5f, 0.5f, 0.5f}},
      {"unsigned integers", unsignedInt, {0.5f, 0.5f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedHost localHost;
    VirtualDispatch localDispatch;
    CapturedOutput localFrames, localEvents;
    localHost.setDefaultOutputDevice(localHost.addOutputDevice("uid"));
    localHost.setAggregateFormat(c.format);
    auto local = std::make_shared<CoreAudioTapCapture>(
        localHost, localDispatch,
        CoreAudioTapCapture::Streams{localFrames.fd(), localEvents.fd(), false});
    local->createCapture();
    localDispatch.runUntilIdle();
    localEvents.clear();

    MonoCycle cycle(c.samples);
    localHost.deliverCycle(cycle.list());
    localDispatch.runUntilIdle();
    local->drainOutput();
    EXPECT_EQ(local->chunkCount(), 0);
    EXPECT_EQ(local->byteCount(), 0);
    EXPECT_EQ(localEvents.contents(), "");
    EXPECT_EQ(localFrames.contents(), "");
  }
}

// The resampler is chosen in the constructor. 480 input samples at 48 kHz become 160 output
// samples per cycle with either kind.
TEST_F(HandleInputTest, TheChosenResamplerConvertsEveryCycle) {
  // A 12 kHz tone at 48 kHz: the linear resampler keeps every third sample and so hands on a
  // full-level 4 kHz tone; the anti-aliased one removes it. Either makes 160 samples a cycle.
  struct Case {
    ResamplerKind kind;
    // Whether a strong 4 kHz image is expected in the output.
    bool loud;
  };
  for (const Case& c : {Case{ResamplerKind::linear, true}, Case{ResamplerKind::hq, false}}) {
    SCOPED_TRACE(std::string(resamplerName(c.kind)));
    SimulatedHost localHost;
    VirtualDispatch localDispatch;
    CapturedOutput localFrames, localEvents;
    localHost.setDefaultOutputDevice(localHost.addOutputDevice("uid"));
    localHost.setAggregateFormat(monoFloatFormat(48000.0));
    auto local = std::make_shared<CoreAudioTapCapture>(
        localHost, localDispatch, CoreAudioTapCapture::Streams{localFrames.fd(), localEvents.fd()},
        std::function<void()>{}, c.kind);
    EXPECT_EQ(local->resampler().name(), resamplerName(c.kind));
    local->createCapture();
    localDispatch.runUntilIdle();

    // Kept across cycles so the tone stays continuous from one cycle to the next.
    std::int64_t sampleIndex = 0;
    for (int cycle = 0; cycle < 10; ++cycle) {
      std::vector<float> samples(480);
      for (float& sample : samples) {
        sample = 0.5f * static_cast<float>(std::sin(2 * M_PI * 12000 * (sampleIndex++) / 48000.0));
      }
      MonoCycle input(samples);
      localHost.deliverCycle(input.list());
    }
    // Cycles were delivered without running the queues, so the ten frames are written together
    // here.
    localDispatch.runUntilIdle();
    local->drainOutput();
    const auto parsed = parseFrames(localFrames.contents());
    ASSERT_EQ(parsed.frames.size(), 10u);
    int peak = 0;
    for (std::size_t f = 0; f < parsed.frames.size(); ++f) {
      EXPECT_EQ(parsed.frames[f].size(), 160u);
      // After the filter has seen a whole window of the tone.
      if (f < 2) continue;
      for (const std::int16_t sample : parsed.frames[f]) peak = std::max(peak, std::abs(sample));
    }
    if (c.loud) {
      // The tone's amplitude of 0.5 corresponds to about 16384, so the image comes through close
      // to full level.
      EXPECT_GT(peak, 15000);
    } else {
      EXPECT_LE(peak, 6);  // 70 dB below the tone's 16384
    }
  }
}

// The frame is still written and counted, with NaN encoded as -32768, but no chunk line is written
// for this cycle.
TEST_F(HandleInputTest, ANotANumberSampleStillMakesAFrameButNoStatistics) {
  build(16000.0);
  deliver({std::numeric_limits<float>::quiet_NaN(), 0.5f});
  write();
  EXPECT_EQ(capture->chunkCount(), 1);
  EXPECT_TRUE(events.eventsOfType("chunk").empty());
  const auto parsed = parseFrames(frames.contents());
  ASSERT_EQ(parsed.frames.size(), 1u);
  EXPECT_EQ(parsed.frames[0], (std::vector<std::int16_t>{-32768, 16383}));
}

// A teardown and rebuild must keep the chunk count, the fact that the format was already logged,
// and where the linear resampler stands in the input.
TEST_F(HandleInputTest, CountersFormatAndResamplerPositionCarryAcrossARebuild) {
  build(48000.0);
  deliver(std::vector<float>(512, 0.1f));  // 171 outputs, position left at 1
  EXPECT_EQ(linearSourcePosition(*capture), 1.0);

  capture->teardownCapture();
  capture->createCapture();
  dispatch.runUntilIdle();
  EXPECT_TRUE(capture->loggedFormat());
  EXPECT_EQ(capture->chunkCount(), 1);
  EXPECT_EQ(linearSourcePosition(*capture), 1.0);

  deliver(std::vector<float>(512, 0.1f));  // 170 outputs from position 1
  EXPECT_EQ(capture->chunkCount(), 2);
  // 2 bytes per sample over 171 + 170 outputs comes to 682 bytes.
  EXPECT_EQ(capture->byteCount(), 2 * (171 + 170));
  // Starting at 1 and stepping by 3, 170 outputs advance the position to 511, which is 512 - 1;
  // relative to the next cycle's first sample, that is -1.
  EXPECT_EQ(linearSourcePosition(*capture), -1.0);
  write();
  const auto parsed = parseFrames(frames.contents());
  EXPECT_TRUE(parsed.wellFormed);
  EXPECT_EQ(parsed.frames.size(), 2u);
}

}  // namespace
}  // namespace talvorin::testing
