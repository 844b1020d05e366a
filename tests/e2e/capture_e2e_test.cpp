// The built helper in capture mode against a private server: real players, a real sink's
// monitor, standard output parsed by an independent frame reader.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <thread>

#include "e2e_support.hpp"
#include "helper_run.hpp"

namespace talvorin::testing {
namespace {

using nlohmann::json;

// Tolerances for a sine played at amplitude 0.5 on both channels of a 48000 Hz sink.
// Frequency: zero crossings over 0.5 s at 440 Hz count to within one crossing (0.2 %); 2 %
// still catches every real fault: a wrong rate assumption (48000 read as 44100) shifts it by
// 8.8 %, channels read as samples double it. Level: the null sink and a player at 100 % volume
// pass samples unchanged, 16-bit rounding and the resampler's passband ripple stay far below
// 1 %; 5 % above catches a summed mixdown (+100 %) or a -3 dB one (+41 %). Below, the margin
// is wider: on a loaded machine a player may underrun, and a gap of a few tens of
// milliseconds in the window lowers the level, never raises it; 15 % still catches a tone
// halved by mixing in a silent channel. Where a PipeWire server may skip a quantum inside
// the window (right after a switch, or from a native client), the level is the steady one,
// taken block by block, since the phase jump costs a whole-window measure more than 15 %.
constexpr double kFrequencyTolerance = 0.02;
constexpr double kToneAmplitude = 0.5;

void expectLevel(double measured, double expected) {
  EXPECT_GE(measured, expected * 0.85);
  EXPECT_LE(measured, expected * 1.05);
}

#define REQUIRE_SERVER() \
  if (!pulseServerConfigured()) GTEST_SKIP() << "needs PULSE_SERVER (tests/e2e/run)"

std::size_t indexOf(const std::vector<std::string>& types, const std::string& type) {
  return static_cast<std::size_t>(std::find(types.begin(), types.end(), type) - types.begin());
}

// Every "chunk" line counts the frames and payload bytes handed on so far: the first
// `chunks` frames read must add up to `bytes`.
void expectChunksAgreeWithFrames(const HelperRun& helper) {
  const auto sizes = helper.payloadSizes();
  std::size_t checked = 0;
  for (const auto& event : helper.events()) {
    if (!event.is_object() || event.value("type", "") != "chunk") continue;
    const auto chunks = event.at("chunks").get<std::size_t>();
    if (chunks > sizes.size()) continue;  // its frame is not read yet
    const auto bytes =
        std::accumulate(sizes.begin(), sizes.begin() + static_cast<long>(chunks), std::uint64_t{0});
    EXPECT_EQ(event.at("bytes").get<std::uint64_t>(), bytes) << event.dump();
    EXPECT_TRUE(chunks == 1 || chunks % 50 == 0)
        << "chunk lines come for the 1st frame and every 50th";
    ++checked;
  }
  EXPECT_GE(checked, 2U);
}

// Waits until the last 0.25 s carry a tone of at least `level`, then returns 0.5 s from half a
// second later.
std::vector<float> heardTone(const HelperRun& helper, double level = 0.3) {
  helper.waitUntil([&] { return rms(helper.tail(4000)) > level * 0.707; }, 10.0);
  // The first moments of a stream come in bursts while the server settles its latency.
  (void)helper.nextSeconds(0.5);
  return helper.nextSeconds(0.5);
}

// Waits until the last 0.25 s carry the tone at `frequency`, then returns the next 0.5 s.
std::vector<float> heardToneAt(const HelperRun& helper, double frequency) {
  helper.waitUntil([&] { return toneAmplitude(helper.tail(4000), frequency) > 0.35; }, 10.0);
  return helper.nextSeconds(0.5);
}

TEST(CaptureOfDefaultOutput, ToneComesOutAt16kHzWithItsFrequencyLevelAndEventsInOrder) {
  REQUIRE_SERVER();
  HelperRun helper;
  const auto player = playTone(440.0, kToneAmplitude);

  const auto samples = heardTone(helper);
  ASSERT_EQ(samples.size(), 8000U) << "no audio came out";
  EXPECT_NEAR(zeroCrossingHz(samples), 440.0, 440.0 * kFrequencyTolerance);
  expectLevel(rms(samples), kToneAmplitude / std::sqrt(2.0));
  expectLevel(toneAmplitude(samples, 440.0), kToneAmplitude);
  EXPECT_FALSE(helper.framesBroken());

  const auto types = helper.eventTypes();
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), "starting");
  const std::vector<std::string> startUp{"starting", "output.device", "tap.created", "format",
                                         "ready"};
  for (std::size_t i = 1; i < startUp.size(); ++i) {
    EXPECT_LT(indexOf(types, startUp[i - 1]), indexOf(types, startUp[i]))
        << startUp[i - 1] << " before " << startUp[i];
  }
  EXPECT_LT(indexOf(types, "ready"), types.size());
  EXPECT_EQ(helper.countOf("capture.started"), 1U);
  EXPECT_EQ(helper.countOf("error"), 0U);

  const auto events = helper.events();
  // An event that is missing reads as an empty object, and at() then fails the test.
  const auto find = [&](const std::string& type) {
    const auto found = std::find_if(events.begin(), events.end(), [&](const json& event) {
      return event.value("type", "") == type;
    });
    return found == events.end() ? json::object() : *found;
  };
  EXPECT_EQ(find("starting").at("engine"), "pulseaudio-monitor");
  EXPECT_EQ(find("starting").at("pid"), helper.pid());
  EXPECT_EQ(find("starting").at("version"), TALVORIN_HELPER_VERSION);
  EXPECT_EQ(find("ready").at("engine"), "pulseaudio-monitor");
  EXPECT_EQ(find("ready").at("sampleRate"), 16000);
  EXPECT_EQ(find("ready").at("channels"), 1);
  EXPECT_EQ(find("ready").at("resampler"), "linear");
  EXPECT_EQ(find("output.device").at("deviceUID"), defaultSink());
  EXPECT_EQ(find("format").at("sampleRate"), 48000);
  EXPECT_EQ(find("format").at("channels"), 2);

  // A chunk line's levels are those of the source samples, so the tone shows there too.
  helper.waitUntil([&] { return helper.countOf("chunk") >= 4; }, 5.0);
  double loudestChunk = 0.0;
  for (const auto& event : helper.events()) {
    if (event.value("type", "") == "chunk") {
      loudestChunk = std::max(loudestChunk, event.at("peak").get<double>());
    }
  }
  expectLevel(loudestChunk, kToneAmplitude);
  expectChunksAgreeWithFrames(helper);
}

TEST(CaptureOfDefaultOutput, TheAntiAliasedResamplerRemovesWhatTheLinearOneFoldsDown) {
  REQUIRE_SERVER();
  HelperRun linear;
  HelperRun hq(HelperOptions{}.withEnvironment({"TALVORIN_AUDIO_RESAMPLER=hq"}));
  {
    // 12 kHz at 48 kHz: the linear resampler keeps every third sample, a 4 kHz tone at full
    // level; the anti-aliased one must leave less than -60 dB of it (70 dB by its filter,
    // 16-bit output). Measured at 4 kHz, not over everything: a player's underrun on a loaded
    // machine cuts the tone, and its edges are sound in the speech band, which is right to hear.
    const auto high = playTone(12000.0, kToneAmplitude);
    heardToneAt(linear, 4000.0);
    const auto removed = hq.nextSeconds(0.5);
    // The same half second, as the linear resampler heard it: the tone was there.
    const auto folded = linear.tail(8000);
    ASSERT_EQ(removed.size(), 8000U) << "no audio came out";
    EXPECT_GT(toneAmplitude(folded, 4000.0), kToneAmplitude * 0.5);
    EXPECT_LT(toneAmplitude(removed, 4000.0), kToneAmplitude / 1000.0);
    // Nothing else folds into the band either: what lasts, that is. Where a player underruns,
    // or a PipeWire monitor skips a quantum of the tone, the edges are sound in the band.
    EXPECT_LT(steadyRms(removed), kToneAmplitude / 100.0);
  }
  // A tone in the speech band comes through: heard at 997 Hz (not a divisor of 16000 Hz, so
  // that no sample falls on a zero crossing in every period), and never louder than played.
  // Its frequency and level are the unit tests' to check to the decibel; here a player's
  // underrun on a loaded machine would only lower them.
  const auto low = playTone(997.0, kToneAmplitude);
  const auto samples = heardToneAt(hq, 997.0);
  EXPECT_LE(toneAmplitude(samples, 997.0), kToneAmplitude * 1.05);
  EXPECT_FALSE(hq.framesBroken());
  const auto events = hq.events();
  const auto ready = std::find_if(events.begin(), events.end(), [](const json& event) {
    return event.value("type", "") == "ready";
  });
  ASSERT_NE(ready, events.end());
  EXPECT_EQ(ready->at("resampler"), "hq");
  EXPECT_EQ(hq.countOf("warning"), 0U);
}

// No sink at all, or only the dummy one a server adds while it has no other: there is no
// output to capture, and the helper says so at start rather than recording nothing.
class WithoutARealSink : public ::testing::TestWithParam<BareServer::Sinks> {};

TEST_P(WithoutARealSink, TheHelperFailsToStartWithStatus3) {
  REQUIRE_SERVER();
  BareServer bare(GetParam());
  ASSERT_TRUE(bare.ready());
  HelperRun helper(HelperOptions().withEnvironment({bare.serverVariable()}));

  const auto status = helper.process().waitForExit(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value()) << "the helper kept running without a sink";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);
  helper.waitUntil([&] { return helper.countOf("error") > 0; }, 2.0);
  const auto events = helper.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().value("type", ""), "error");
  EXPECT_EQ(events.back().value("code", ""), "capture_start_failed");
  EXPECT_EQ(events.back().value("message", ""), "No default macOS output device is available.");
  EXPECT_EQ(helper.countOf("ready"), 0U);
  EXPECT_EQ(helper.frameCount(), 0U);
}

INSTANTIATE_TEST_SUITE_P(Servers, WithoutARealSink,
                         ::testing::Values(BareServer::Sinks::none, BareServer::Sinks::dummy),
                         [](const auto& testInfo) {
                           return testInfo.param == BareServer::Sinks::none ? "none" : "dummy";
                         });

TEST(CaptureOfDefaultOutput, FollowsEachSwitchOfTheDefaultSinkWithoutLosingTheStream) {
  REQUIRE_SERVER();
  const std::string first = defaultSink();
  const std::string second = "talvorin_e2e_second";
  ExtraSink extra(second);
  ASSERT_TRUE(extra.ready());
  const DefaultSinkRestorer restore(first);

  // The server may move the first player along with the default (streams that never chose a
  // sink follow it), so only the second sink's tone tells the sinks apart.
  const auto low = playTone(440.0, kToneAmplitude, first);
  const auto high = playTone(1250.0, kToneAmplitude, second);
  HelperRun helper;
  ASSERT_TRUE(helper.waitUntil([&] { return helper.countOf("capture.started") == 1; }, 10.0));
  const auto before = heardToneAt(helper, 440.0);
  EXPECT_NEAR(zeroCrossingHz(before), 440.0, 440.0 * kFrequencyTolerance);
  EXPECT_LT(toneAmplitude(before, 1250.0), kToneAmplitude * 0.01) << "the other sink is heard";

  const std::size_t switches = 21;  // there and back ten times, and once more
  std::string current = first;
  for (std::size_t i = 1; i <= switches; ++i) {
    current = current == first ? second : first;
    ASSERT_TRUE(runCommand("pactl set-default-sink " + current));
    // One switch at a time: the helper waits for the notifications to settle before it
    // rebuilds, so switches closer together than that would count as one.
    ASSERT_TRUE(helper.waitUntil([&] { return helper.countOf("capture.started") == i + 1; }, 10.0))
        << "switch " << i << " to " << current;
  }
  ASSERT_EQ(current, second);

  // Frames keep arriving after the last switch, and carry the final sink's tone.
  const auto samples = heardToneAt(helper, 1250.0);
  ASSERT_EQ(samples.size(), 8000U);
  expectLevel(steadyToneAmplitude(samples, 1250.0), kToneAmplitude);
  EXPECT_FALSE(helper.framesBroken());

  // No extra rebuild after the last switch.
  EXPECT_FALSE(
      helper.waitUntil([&] { return helper.countOf("output.device.changed") > switches; }, 1.5));

  // Each switch: its change line, then the new build's lines, naming the new sink.
  std::vector<std::string> expected{"output.device", "tap.created", "format"};
  std::vector<std::string> expectedSinks{first};
  for (std::size_t i = 1; i <= switches; ++i) {
    expected.insert(expected.end(),
                    {"output.device.changed", "output.device", "tap.created", "format"});
    expectedSinks.push_back(i % 2 == 1 ? second : first);
  }
  std::vector<std::string> builds;
  std::vector<std::string> builtSinks;
  std::vector<std::string> changedTo;
  for (const auto& event : helper.events()) {
    const std::string type = event.value("type", "");
    if (type == "output.device.changed") changedTo.push_back(event.at("deviceUID"));
    if (type == "output.device") builtSinks.push_back(event.at("deviceUID"));
    if (type == "output.device.changed" || type == "output.device" || type == "tap.created" ||
        type == "format") {
      builds.push_back(type);
    }
  }
  EXPECT_EQ(builds, expected);
  EXPECT_EQ(builtSinks, expectedSinks);
  EXPECT_EQ(changedTo, std::vector<std::string>(expectedSinks.begin() + 1, expectedSinks.end()));
  EXPECT_EQ(helper.countOf("error"), 0U);
  expectChunksAgreeWithFrames(helper);
}

// A rising ramp tells where in time each sample was played: a sawtooth of 0.5 Hz at amplitude
// 0.5 rises by 0.5 per second. Audio lost at a switch shows as a step up, audio played twice
// as a step back.
constexpr double kRampHz = 0.5;
constexpr double kRampPerSample = 2.0 * 0.5 * kRampHz / 16000.0;

// What became of the audio between `from` and `to`, both moved forward to where the ramp runs
// cleanly (away from its fall, where the resampler rings, and from any silence).
struct RampLoss {
  // Samples left out (positive) or doubled (negative): how far the ramp moved on, against the
  // samples delivered, within one period either way.
  double step = 0.0;
  // Samples of silence in between (the ramp is never this quiet for long): audio replaced by
  // silence, which keeps its place in time. A player that pauses and goes on where it was
  // shows as silence and a step back of the same size.
  std::size_t silent = 0;
  double lostMs() const { return (step + static_cast<double>(silent)) / 16.0; }
};

RampLoss rampLoss(const std::vector<float>& samples, std::size_t from, std::size_t to) {
  constexpr std::size_t kSpan = 16;
  const auto settle = [&](std::size_t index) {
    while (index + kSpan < samples.size()) {
      const double rise = samples[index + kSpan] - samples[index];
      if (std::fabs(samples[index]) < 0.45F && std::fabs(rise - kSpan * kRampPerSample) < 3e-4) {
        break;
      }
      ++index;
    }
    return index;
  };
  from = settle(from);
  to = settle(std::min(to, samples.size() - 1));
  RampLoss loss;
  const double period = 1.0 / kRampPerSample;
  const double moved = (samples[to] - samples[from]) / kRampPerSample;
  loss.step = std::fmod(moved - static_cast<double>(to - from), period);
  if (loss.step >= period / 2) loss.step -= period;
  if (loss.step < -period / 2) loss.step += period;
  std::size_t run = 0;
  for (std::size_t i = from; i < to; ++i) {
    run = std::fabs(samples[i]) < 2e-4F ? run + 1 : 0;
    if (run == kSpan) loss.silent += kSpan;  // a run counts once it is no zero crossing
    if (run > kSpan) ++loss.silent;
  }
  return loss;
}

// The audio a switch of the default sink costs: a player, moved with each switch, plays a
// ramp. A step is audio between the old sink's last and the new sink's first (or heard
// twice); silence after the switch (the old sink recorded after the player left it) is audio
// lost too.
TEST(CaptureOfDefaultOutput, ASwitchOfTheDefaultSinkLosesLittleAudio) {
  REQUIRE_SERVER();
  const std::string first = defaultSink();
  const std::string second = "talvorin_e2e_ramp";
  ExtraSink extra(second);
  ASSERT_TRUE(extra.ready());
  // PulseAudio runs a new null sink's monitor at its 2 s latency until the sink's keeper has
  // played for about 2 s; a real device has no such start.
  const auto settled = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  const DefaultSinkRestorer restore(first);
  const std::string ramp = std::string(std::getenv("PULSE_SERVER_DIR")) + "/talvorin-ramp.wav";
  ASSERT_TRUE(runCommand("sox -n -r 48000 -b 16 -c 2 '" + ramp + "' synth 60 sawtooth " +
                         std::to_string(kRampHz) + " vol 0.5"));
  // Never told a sink: both servers move it along with the default, as desktops expect.
  ChildProcess player({"paplay", "--latency-msec=200", ramp});
  ASSERT_TRUE(waitFor([&] { return hasClientWithPid(player.pid()); }));

  HelperRun helper;
  ASSERT_TRUE(helper.waitUntil([&] { return helper.countOf("capture.started") == 1; }, 10.0));
  ASSERT_TRUE(helper.waitUntil([&] { return rms(helper.tail(4000)) > 0.2; }, 10.0));
  helper.nextSeconds(0.3);

  std::this_thread::sleep_until(settled);
  helper.nextSeconds(0.1);
  const std::size_t switches = 20;
  std::vector<std::size_t> marks{helper.sampleCount()};
  std::string current = first;
  for (std::size_t i = 1; i <= switches; ++i) {
    current = current == first ? second : first;
    ASSERT_TRUE(runCommand("pactl set-default-sink " + current));
    ASSERT_TRUE(helper.waitUntil([&] { return helper.countOf("capture.started") == i + 1; }, 10.0))
        << "switch " << i;
    helper.nextSeconds(0.4);
    marks.push_back(helper.sampleCount());
  }
  const auto samples = helper.samplesFrom(0);

  std::vector<double> lostMs;
  double mostSilentMs = 0.0;
  for (std::size_t i = 0; i < switches; ++i) {
    const RampLoss loss = rampLoss(samples, marks[i], marks[i + 1]);
    mostSilentMs = std::max(mostSilentMs, static_cast<double>(loss.silent) / 16.0);
    lostMs.push_back(loss.lostMs());
  }
  std::printf("[ figures ] lost per switch, in order (ms):");
  for (const double lost : lostMs) std::printf(" %.1f", lost);
  std::printf("\n");
  std::vector<double> sorted = lostMs;
  std::sort(sorted.begin(), sorted.end());
  const double median = (sorted[switches / 2 - 1] + sorted[switches / 2]) / 2.0;
  std::printf(
      "[ figures ] audio lost per switch of the default sink (%s): median %.1f ms, "
      "worst %.1f ms, least %.1f ms; most silence %.1f ms\n",
      onPipeWire() ? "PipeWire" : "PulseAudio", median, sorted.back(), sorted.front(),
      mostSilentMs);
  // A capture that kept recording the old sink until its rebuild, or started its new stream
  // only then, loses hundreds of milliseconds at every switch. Steps back (audio heard twice)
  // are reported, not held against the helper: PulseAudio plays again on the new sink what the
  // old one had rendered when the stream moved. PipeWire's own missed cycles (runs of zeros)
  // fall into the measured stretches too, and now and then it holds a moved stream back for
  // about half a second: its worst switch is bounded as loosely as before.
  EXPECT_LT(median, 50.0);
  EXPECT_LT(sorted.back(), onPipeWire() ? 650.0 : 100.0);
}

// Two players with different tones; the helper limited to some of their PIDs.
struct SelectionCase {
  const char* name;
  bool includeLow;
  bool includeHigh;
};

class ProcessSelection : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(ProcessSelection, CapturesOnlyTheNamedPlayers) {
  REQUIRE_SERVER();
  const auto& selection = GetParam();
  const auto low = playTone(440.0, kToneAmplitude);
  const auto high = playTone(1250.0, kToneAmplitude);
  ASSERT_TRUE(hasClientWithPid(low->pid()) && hasClientWithPid(high->pid()));

  std::string pids;
  if (selection.includeLow) pids += std::to_string(low->pid());
  if (selection.includeHigh) {
    // Appended piece by piece: g++ 12 sees a false overlap (-Wrestrict) in `"," + to_string()`
    // when it optimises.
    pids += ',';
    pids += std::to_string(high->pid());
  }
  HelperRun helper(HelperOptions().withEnvironment({"TALVORIN_AUDIO_INCLUDE_PID=" + pids}));

  const auto samples = heardTone(helper, 0.2);
  ASSERT_EQ(samples.size(), 8000U);
  // A played tone comes through at its amplitude; one left out stays below 1 % of it (the
  // Goertzel leakage of the other tone over 0.5 s is far smaller than that).
  const auto expectTone = [&](double frequency, bool included) {
    if (included) {
      SCOPED_TRACE(frequency);
      // PipeWire's process streams stall with its graph and the mix fills the stall with
      // silence at another place in time than the other tone's gap: the steady level leaves
      // those blocks out.
      expectLevel(steadyToneAmplitude(samples, frequency), kToneAmplitude);
    } else {
      EXPECT_LT(toneAmplitude(samples, frequency), kToneAmplitude * 0.01) << frequency;
    }
  };
  expectTone(440.0, selection.includeLow);
  expectTone(1250.0, selection.includeHigh);

  const auto events = helper.events();
  const auto targets = std::find_if(events.begin(), events.end(), [](const json& event) {
    return event.value("type", "") == "target.processes";
  });
  ASSERT_NE(targets, events.end());
  EXPECT_EQ(targets->at("processObjects").size(),
            static_cast<std::size_t>(selection.includeLow) + selection.includeHigh);
  EXPECT_EQ(helper.countOf("ready"), 1U);
}

INSTANTIATE_TEST_SUITE_P(Players, ProcessSelection,
                         ::testing::Values(SelectionCase{"low", true, false},
                                           SelectionCase{"high", false, true},
                                           SelectionCase{"both", true, true}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A native PipeWire player has its process ID on its client only, not on its stream.
TEST(CaptureOfProcesses, ANativePipeWirePlayerIsHeardThroughItsClientsProcessID) {
  REQUIRE_SERVER();
  if (!onPipeWire()) GTEST_SKIP() << "pw-play is a native PipeWire client; PulseAudio has none";
  const auto other = playTone(440.0, kToneAmplitude);
  const auto player = playToneNatively(1250.0, kToneAmplitude);
  ASSERT_TRUE(hasClientWithPid(player->pid()));
  ASSERT_FALSE(hasStreamWithPid(player->pid()))
      << "the stream names its process itself: this test would not test the fallback";

  HelperRun helper(HelperOptions().withEnvironment(
      {"TALVORIN_AUDIO_INCLUDE_PID=" + std::to_string(player->pid())}));
  const auto samples = heardToneAt(helper, 1250.0);
  ASSERT_EQ(samples.size(), 8000U);
  expectLevel(steadyToneAmplitude(samples, 1250.0), kToneAmplitude);
  EXPECT_LT(toneAmplitude(samples, 440.0), kToneAmplitude * 0.01) << "another player is heard";
}

TEST(CaptureOfProcesses, PidWithoutAClientFailsWithStatus3AndNamesIt) {
  REQUIRE_SERVER();
  const auto player = playTone(440.0, kToneAmplitude);
  // The test process itself: it exists, but has no client on the server.
  const std::string pid = std::to_string(getpid());
  HelperRun helper(HelperOptions().withEnvironment(
      {"TALVORIN_AUDIO_INCLUDE_PID=" + std::to_string(player->pid()) + "," + pid}));

  const auto status = helper.process().waitForExit(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);
  helper.waitUntil([&] { return helper.countOf("error") > 0; }, 2.0);
  const auto events = helper.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().value("code", ""), "capture_start_failed");
  EXPECT_EQ(events.back().value("message", ""),
            "No Core Audio process object is available for PID " + pid + ".");
  EXPECT_EQ(helper.countOf("ready"), 0U);
}

TEST(CaptureReader, ClosingTheReadEndEndsTheHelperWithStatus0) {
  REQUIRE_SERVER();
  HelperRun helper(HelperOptions().withoutReadingStdout());
  // Read a few frames by hand, then go away mid-stream.
  FrameReader reader;
  std::uint8_t buffer[1000];
  while (reader.payloadSizes().size() < 5) {
    const ssize_t count = read(helper.process().stdoutFd(), buffer, sizeof buffer);
    ASSERT_GT(count, 0) << "standard output ended early";
    reader.feed(buffer, static_cast<std::size_t>(count));
  }
  EXPECT_FALSE(reader.broken());
  helper.process().closeStdout();

  const auto status = helper.process().waitForExit(std::chrono::seconds(5));
  ASSERT_TRUE(status.has_value()) << "the helper kept running after its reader left";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST(CaptureReader, SlowReaderCatchesUpWithoutACorruptedFrame) {
  REQUIRE_SERVER();
  const auto player = playTone(440.0, kToneAmplitude);
  HelperRun helper(HelperOptions().withoutReadingStdout());
  // Nothing reads while about 3 s of frames are produced: far more than a pipe holds, so the
  // helper has to hold them back and hand them on later.
  ASSERT_TRUE(helper.waitUntil(
      [&] {
        const auto events = helper.events();
        return std::any_of(events.begin(), events.end(), [](const json& event) {
          return event.value("type", "") == "chunk" && event.at("chunks").get<int>() >= 301;
        });
      },
      15.0));
  helper.releaseStdout();

  ASSERT_TRUE(helper.waitUntil([&] { return helper.frameCount() >= 301; }, 10.0));
  EXPECT_FALSE(helper.framesBroken());
  const auto samples = heardTone(helper);
  EXPECT_NEAR(zeroCrossingHz(samples), 440.0, 440.0 * kFrequencyTolerance);
  expectChunksAgreeWithFrames(helper);
}

}  // namespace
}  // namespace talvorin::testing
