// The built helper when things go wrong on a real server: the server killed and started again,
// the sink unloaded and loaded again with another format, the record stream killed from
// outside, the parent dying. Each test has a server of its own, so that it can be broken.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "e2e_support.hpp"
#include "helper_run.hpp"

namespace talvorin::testing {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

#define REQUIRE_OWN_SERVER(server)                                                    \
  if (!pulseServerConfigured()) GTEST_SKIP() << "needs PULSE_SERVER (tests/e2e/run)"; \
  OwnServer server;                                                                   \
  ASSERT_TRUE(server.ready())

std::vector<json> eventsOf(const HelperRun& helper, const std::string& type) {
  std::vector<json> found;
  for (const auto& event : helper.events()) {
    if (event.is_object() && event.value("type", "") == type) found.push_back(event);
  }
  return found;
}

// Lines written after the first `from`, less the periodic statistics.
std::vector<std::string> typesAfter(const HelperRun& helper, std::size_t from) {
  std::vector<std::string> types;
  const auto events = helper.events();
  for (std::size_t i = from; i < events.size(); ++i) {
    const std::string type = events[i].is_object() ? events[i].value("type", "") : "?";
    if (type != "chunk") types.push_back(type);
  }
  return types;
}

bool hearsTone(const HelperRun& helper, double frequency, double seconds) {
  return helper.waitUntil([&] { return toneAmplitude(helper.tail(4000), frequency) > 0.3; },
                          seconds);
}

// Every line but the statistics, for a failure's message.
std::string transcript(const HelperRun& helper) {
  std::string text;
  for (const auto& event : helper.events()) {
    if (event.is_object() && event.value("type", "") == "chunk") continue;
    text += event.dump() + "\n";
  }
  return text;
}

// The tone is there at its own pitch, not at the pitch a rate taken for another would give
// (48 and 32 kHz confused: 3/2 or 2/3 of it). By its spectrum rather than zero crossings: a
// player that underruns on a loaded machine leaves gaps that lower the level, not the pitch.
void expectPitch(const std::vector<float>& samples, double frequency) {
  ASSERT_EQ(samples.size(), 8000U) << "no audio came out";
  // A freshly loaded null sink on a loaded machine loses up to half of a 0.5 tone to the
  // player's underruns (a plain recorder of its monitor hears the same): no level check here.
  const double heard = toneAmplitude(samples, frequency);
  EXPECT_GT(heard, 0.1);
  EXPECT_LT(toneAmplitude(samples, frequency * 1.5), heard / 5);
  EXPECT_LT(toneAmplitude(samples, frequency / 1.5), heard / 5);
}

// Frames written in the next `seconds`.
std::size_t framesDuring(const HelperRun& helper, double seconds) {
  const std::size_t before = helper.frameCount();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return helper.frameCount() - before;
}

TEST(Recovery, DeviceCaptureComesBackAfterTheServerIsKilledAndStartedAgain) {
  REQUIRE_OWN_SERVER(server);
  HelperRun helper;
  {
    const auto player = playTone(440.0, 0.5);
    ASSERT_TRUE(hearsTone(helper, 440.0, 10.0));
  }
  const std::size_t linesBefore = helper.events().size();

  ASSERT_TRUE(server.kill());
  const auto killed = Clock::now();
  ASSERT_TRUE(helper.waitUntil([&] { return !eventsOf(helper, "warning").empty(); }, 3.0));
  const double noticed = secondsSince(killed);
  const json warning = eventsOf(helper, "warning").front();
  EXPECT_EQ(warning["code"], "capture_interrupted");
  EXPECT_EQ(warning["reason"], "device_not_alive");
  EXPECT_EQ(framesDuring(helper, 0.5), 0U) << "frames kept coming with the server gone";

  // Four seconds of outage: a warning and the first failure, nothing per attempt.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_EQ(typesAfter(helper, linesBefore), (std::vector<std::string>{"warning", "error"}));
  EXPECT_EQ(eventsOf(helper, "error").front()["code"], "retap_failed");
  EXPECT_EQ(eventsOf(helper, "error").front()["retrying"], true);

  ASSERT_TRUE(server.relaunch());
  const auto restarted = Clock::now();
  const auto player = playTone(660.0, 0.5);
  ASSERT_TRUE(hearsTone(helper, 660.0, 10.0)) << "no audio within 10 s of the restart";
  const double resumed = secondsSince(restarted);
  // A fresh server's null sink settles to low latency in its first seconds: measure after.
  (void)helper.nextSeconds(1.0);
  expectPitch(helper.nextSeconds(0.5), 660.0);
  // A failure that changes while the server comes back (no sink yet) is worth its own line.
  const auto after = typesAfter(helper, linesBefore);
  ASSERT_GE(after.size(), 6U) << transcript(helper);
  EXPECT_EQ(after.front(), "warning");
  EXPECT_LE(std::count(after.begin(), after.end(), "error"), 2) << transcript(helper);
  EXPECT_EQ(
      std::vector<std::string>(after.end() - 4, after.end()),
      (std::vector<std::string>{"output.device", "tap.created", "format", "capture.started"}));
  EXPECT_FALSE(helper.framesBroken());
  std::printf("[ figures ] server killed: noticed after %.2f s; tone again %.2f s after restart\n",
              noticed, resumed);
}

TEST(Recovery, ProcessCaptureReportsTheLossAndDeliversNoSilentFrames) {
  REQUIRE_OWN_SERVER(server);
  const auto player = playTone(440.0, 0.5);
  HelperRun helper(HelperOptions().withEnvironment(
      {"TALVORIN_AUDIO_INCLUDE_PID=" + std::to_string(player->pid())}));
  ASSERT_TRUE(hearsTone(helper, 440.0, 10.0));

  ASSERT_TRUE(server.kill());
  const auto killed = Clock::now();
  ASSERT_TRUE(helper.waitUntil([&] { return !eventsOf(helper, "warning").empty(); }, 3.0));
  EXPECT_EQ(eventsOf(helper, "warning").front()["code"], "capture_interrupted");
  const double noticed = secondsSince(killed);
  EXPECT_EQ(framesDuring(helper, 2.0), 0U) << "silent frames kept coming with the server gone";

  // Back, but its player died with it: one line says why the capture cannot be rebuilt.
  ASSERT_TRUE(server.relaunch());
  ASSERT_TRUE(helper.waitUntil([&] { return !eventsOf(helper, "error").empty(); }, 10.0));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto errors = eventsOf(helper, "error");
  EXPECT_LE(errors.size(), 2U);
  EXPECT_FALSE(helper.process().waitForExit(std::chrono::milliseconds(0)).has_value());
  std::printf("[ figures ] process capture: loss noticed after %.2f s\n", noticed);
}

// Replugged, and back as a headset in its call profile (32 kHz mono): at once, or after 2 s
// away, which once left the helper silent for good.
class SinkReload : public ::testing::TestWithParam<double> {};

TEST_P(SinkReload, ASinkReloadedWithAnotherRateAndChannelCountIsHeardAtItsTruePitch) {
  REQUIRE_OWN_SERVER(server);
  const std::string sink = defaultSink();
  HelperRun helper;
  ASSERT_TRUE(helper.waitUntil([&] { return helper.countOf("capture.started") == 1; }, 5.0));

  ASSERT_TRUE(runCommand("pactl unload-module module-null-sink"));
  std::this_thread::sleep_for(std::chrono::duration<double>(GetParam()));
  ASSERT_TRUE(runCommand("pactl load-module module-null-sink sink_name=" + sink +
                         " rate=32000 channels=1 >/dev/null"));
  const auto replugged = Clock::now();
  const auto player = playTone(440.0, 0.5);
  ASSERT_TRUE(hearsTone(helper, 440.0, 10.0)) << "no audio after the sink came back";
  const double resumed = secondsSince(replugged);
  (void)helper.nextSeconds(1.0);
  const auto samples = helper.nextSeconds(0.5);

  const auto formats = eventsOf(helper, "format");
  ASSERT_GE(formats.size(), 2U) << transcript(helper);
  // The server may switch an idle null sink to its other rate when a player starts: the last
  // build reports the rate the sink runs at now, whichever that is.
  const std::string rate = commandOutput("pactl list short sinks | grep -w " + sink +
                                         " | grep -o '[0-9]*Hz' | tr -d Hz");
  EXPECT_EQ(std::to_string(formats.back()["sampleRate"].get<int>()), rate) << transcript(helper);
  EXPECT_EQ(formats.back()["channels"], 1);
  EXPECT_LE(eventsOf(helper, "warning").size(), 2U) << transcript(helper);
  EXPECT_LE(eventsOf(helper, "error").size(), 2U);
  std::printf("[ figures ] sink away %.1f s: tone again %.2f s after it came back\n", GetParam(),
              resumed);
  if (onPipeWire()) {
    GTEST_SKIP() << "the pitch: PipeWire 0.3.65 plays a 48 kHz stream into a 32 kHz null sink "
                    "off pitch (parec on its monitor hears 440 Hz as 530 to 620 Hz)";
  }
  expectPitch(samples, 440.0);
}

INSTANTIATE_TEST_SUITE_P(Recovery, SinkReload, ::testing::Values(0.0, 2.0),
                         [](const auto& gap) { return gap.param == 0.0 ? "AtOnce" : "After2s"; });

TEST(Recovery, ARecordStreamKilledFromOutsideIsRebuilt) {
  REQUIRE_OWN_SERVER(server);
  HelperRun helper;
  const auto player = playTone(440.0, 0.5);
  ASSERT_TRUE(hearsTone(helper, 440.0, 10.0));

  // The helper's is the only record stream on this server.
  const std::string index = commandOutput("pactl list short source-outputs | cut -f1 | head -1");
  ASSERT_FALSE(index.empty());
  server.command("kill-source-output " + index);
  const auto killed = Clock::now();
  ASSERT_TRUE(helper.waitUntil([&] { return !eventsOf(helper, "warning").empty(); }, 3.0));
  EXPECT_EQ(eventsOf(helper, "warning").front()["reason"], "device_not_alive");
  ASSERT_TRUE(helper.waitUntil([&] { return helper.countOf("capture.started") == 2; }, 5.0));
  ASSERT_TRUE(hearsTone(helper, 440.0, 5.0));
  std::printf("[ figures ] record stream killed: audio again after %.2f s\n", secondsSince(killed));
  EXPECT_EQ(helper.countOf("error"), 0U);
}

TEST(Recovery, TheHelperEndsWhenItsParentDiesWhileTheServerIsDown) {
  REQUIRE_OWN_SERVER(server);
  // A parent shell that starts the helper, says its PID, and waits. The helper's standard
  // output is not a pipe to anyone: no failed write will ever tell it.
  const std::string pidFile = std::string(std::getenv("PULSE_SERVER_DIR")) + "/helper.pid";
  ChildProcess parent(
      {"bash", "-c", "\"$0\" >/dev/null 2>&1 & echo $! >\"$1\"; wait", helperPath(), pidFile});
  ASSERT_TRUE(waitFor([&] { return std::ifstream(pidFile).peek() != EOF; }));
  pid_t helper = 0;
  std::ifstream(pidFile) >> helper;
  ASSERT_GT(helper, 0);
  // Alive and capturing: its record stream is on the server.
  ASSERT_TRUE(waitFor([&] { return hasClientWithPid(helper); }));

  ASSERT_TRUE(server.kill());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::kill(parent.pid(), SIGKILL);
  const auto orphaned = Clock::now();
  // Gone, or a zombie left for its new parent to reap.
  const auto ended = [&] {
    std::ifstream stat("/proc/" + std::to_string(helper) + "/stat");
    std::string pid, name, state;
    return !(stat >> pid >> name >> state) || state == "Z";
  };
  EXPECT_TRUE(waitFor(ended, 2.0)) << "the orphaned helper kept running";
  std::printf("[ figures ] orphaned helper ended after %.2f s\n", secondsSince(orphaned));
  if (!ended()) ::kill(helper, SIGKILL);
}

TEST(Recovery, WatchModeReportsAgainOnceTheServerIsBack) {
  REQUIRE_OWN_SERVER(server);
  HelperRun helper(HelperOptions().withArguments({"--watch-input-processes"}).inWatchMode());
  const auto lines = [&] { return helper.stdoutEvents(); };
  ASSERT_TRUE(helper.waitUntil([&] { return lines().size() >= 1; }, 5.0));

  ASSERT_TRUE(server.kill());
  ASSERT_TRUE(helper.waitUntil([&] { return lines().back().value("type", "") == "error"; }, 3.0));
  EXPECT_EQ(lines().back()["code"], "audio_process_probe_failed");
  ASSERT_TRUE(server.relaunch());
  const auto restarted = Clock::now();
  LoadedModule input(virtualMicrophoneModule("talvorin_e2e_input"));
  ASSERT_TRUE(input.loaded());
  ChildProcess recorder({"parec", "-d", "talvorin_e2e_input"});
  const json expected = {{"type", "audio-input-processes"},
                         {"processes", {{{"pid", recorder.pid()}, {"bundleId", "parec"}}}}};
  EXPECT_TRUE(helper.waitUntil([&] { return lines().back() == expected; }, 5.0));
  std::printf("[ figures ] watch mode: recorder listed %.2f s after the restart\n",
              secondsSince(restarted));
}

}  // namespace
}  // namespace talvorin::testing
