// The built helper told what to leave out (TALVORIN_AUDIO_EXCLUDE_PID) or to follow whole
// process trees (TALVORIN_AUDIO_PROCESS_TREE), against a private server with real players.
// Each case prints the levels of the tones it wants and of those it must not hear.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.hpp"
#include "helper_run.hpp"

namespace talvorin::testing {
namespace {

using nlohmann::json;

// Several tones play at once and the wanted ones are mixed: 0.25 each stays clear of clipping.
constexpr double kAmplitude = 0.25;

#define REQUIRE_SERVER() \
  if (!pulseServerConfigured()) GTEST_SKIP() << "needs PULSE_SERVER (tests/e2e/run)"

double dBFS(double amplitude) {
  return amplitude > 0.0 ? 20.0 * std::log10(amplitude) : -INFINITY;
}

// A wanted tone comes through at its level. On PipeWire the streams of a mix stall with its
// graph and the gaps fall at other places in time than the tone's own: there only its presence
// is checked, at a quarter of its level (25 times what a left-out tone may show). Left out: below
// 1 % of the level.
void expectHeard(double level) {
  if (onPipeWire()) {
    EXPECT_GE(level, kAmplitude * 0.25);
    return;
  }
  EXPECT_GE(level, kAmplitude * 0.85);
  EXPECT_LE(level, kAmplitude * 1.05);
}
void expectNotHeard(double level) {
  EXPECT_LT(level, kAmplitude * 0.01);
}

struct Tone {
  const char* role;
  double frequency;
  bool wanted;
};

// Measures and checks every tone, and prints the levels for the record.
void checkTones(const char* testCase, const std::vector<float>& samples,
                const std::vector<Tone>& tones) {
  ASSERT_EQ(samples.size(), 8000U);
  std::string figures;
  for (const Tone& tone : tones) {
    const double level = toneAmplitude(samples, tone.frequency);
    SCOPED_TRACE(std::string(tone.role) + " " + std::to_string(tone.frequency));
    if (tone.wanted) {
      expectHeard(level);
    } else {
      expectNotHeard(level);
    }
    char entry[160];
    std::snprintf(entry, sizeof entry, "%s%s %.0f Hz %.1f dBFS", figures.empty() ? "" : ", ",
                  tone.role, tone.frequency, dBFS(level));
    figures += entry;
  }
  std::printf("[ figures ] %s (%s): %s\n", testCase, onPipeWire() ? "PipeWire" : "PulseAudio",
              figures.c_str());
}

// Waits until the last 0.25 s carry the tone at `frequency`, lets the streams settle for half a
// second (the first moments of a stream come in bursts), then returns the next 0.5 s.
std::vector<float> settledToneAt(const HelperRun& helper, double frequency) {
  helper.waitUntil([&] { return toneAmplitude(helper.tail(4000), frequency) > kAmplitude * 0.5; },
                   10.0);
  (void)helper.nextSeconds(0.5);
  return helper.nextSeconds(0.5);
}

// A shell that plays a tone through a child process after `delay` seconds, and takes the child
// with it when it is stopped. Its own PID never has an audio client.
std::unique_ptr<ChildProcess> shellPlaying(double frequency, double delay = 0.0) {
  std::string script = "trap 'kill $child 2>/dev/null; exit 0' TERM; child=; ";
  if (delay > 0.0) script += "sleep " + std::to_string(delay) + " & wait $!; ";
  script += "paplay --latency-msec=200 " + toneFile(frequency, kAmplitude, 2) +
            " & child=$!; wait $child";
  return std::make_unique<ChildProcess>(std::vector<std::string>{"sh", "-c", script});
}

std::string pidList(const std::vector<pid_t>& pids) {
  std::string text;
  for (const pid_t pid : pids) {
    if (!text.empty()) text += ',';
    text += std::to_string(pid);
  }
  return text;
}

std::vector<json> eventsOfType(const HelperRun& helper, const std::string& type) {
  std::vector<json> result;
  for (const json& event : helper.events()) {
    if (event.is_object() && event.value("type", "") == type) result.push_back(event);
  }
  return result;
}

TEST(CaptureWithoutProcesses, LeavesOutTheNamedPlayersAlsoThoseThatStartLater) {
  REQUIRE_SERVER();
  const auto kept = playTone(440.0, kAmplitude);
  const auto left = playTone(1250.0, kAmplitude);
  // Named now, plays in 2 s: the same PID becomes the player.
  ChildProcess lateLeft(
      {"sh", "-c", "sleep 2; exec paplay --latency-msec=200 " + toneFile(1750.0, kAmplitude, 2)});
  ASSERT_TRUE(hasClientWithPid(kept->pid()) && hasClientWithPid(left->pid()));

  HelperRun helper(HelperOptions().withEnvironment(
      {"TALVORIN_AUDIO_EXCLUDE_PID=" + pidList({left->pid(), lateLeft.pid()})}));
  ASSERT_TRUE(helper.waitUntil([&] { return helper.countOf("capture.started") == 1; }, 10.0));
  checkTones("exclude, players from the start", settledToneAt(helper, 440.0),
             {{"kept", 440.0, true}, {"left out", 1250.0, false}});

  const auto lateKept = playTone(2200.0, kAmplitude);
  ASSERT_TRUE(waitFor([&] { return hasClientWithPid(lateLeft.pid()); }, 10.0));
  const auto samples = settledToneAt(helper, 2200.0);
  checkTones("exclude, players started after the helper", samples,
             {{"kept", 440.0, true},
              {"kept, late", 2200.0, true},
              {"left out", 1250.0, false},
              {"left out, late", 1750.0, false}});

  // How much of the late left-out player got through before the capture left it out: 0.1 s
  // windows of the whole stream in which its tone stands above 10 % of its level (at 1 %, the
  // other tones' leakage into so short a window would count).
  const auto all = helper.samplesFrom(0);
  int leakedWindows = 0;
  for (std::size_t first = 0; first + 1600 <= all.size(); first += 1600) {
    const std::vector<float> window(all.begin() + static_cast<long>(first),
                                    all.begin() + static_cast<long>(first + 1600));
    if (toneAmplitude(window, 1750.0) > kAmplitude * 0.1) ++leakedWindows;
  }
  std::printf(
      "[ figures ] exclude, a left-out player that starts later (%s): heard in %d of %zu "
      "windows of 0.1 s\n",
      onPipeWire() ? "PipeWire" : "PulseAudio", leakedWindows, all.size() / 1600);

  // The late one joined the list in place: one build, a second list naming two processes.
  EXPECT_EQ(helper.countOf("tap.created"), 1U);
  const auto lists = eventsOfType(helper, "target.processes");
  ASSERT_GE(lists.size(), 2U);
  EXPECT_EQ(lists.front()["processObjects"].size(), 1U);
  EXPECT_EQ(lists.back()["processObjects"].size(), 2U);
  EXPECT_EQ(lists.back()["excluded"], true);
  EXPECT_EQ(helper.countOf("warning"), 0U);
  EXPECT_FALSE(helper.framesBroken());
}

TEST(CaptureWithoutProcesses, FollowsTheDefaultSinkAndLeavesTheSameProcessesOut) {
  REQUIRE_SERVER();
  const std::string first = defaultSink();
  const std::string second = "talvorin_e2e_exclude_second";
  ExtraSink extra(second);
  ASSERT_TRUE(extra.ready());
  const DefaultSinkRestorer restore(first);

  const auto keptFirst = playTone(440.0, kAmplitude, first);
  const auto leftFirst = playTone(1250.0, kAmplitude, first);
  const auto keptSecond = playTone(1750.0, kAmplitude, second);
  const auto leftSecond = playTone(2200.0, kAmplitude, second);
  HelperRun helper(HelperOptions().withEnvironment(
      {"TALVORIN_AUDIO_EXCLUDE_PID=" + pidList({leftFirst->pid(), leftSecond->pid()})}));
  ASSERT_TRUE(helper.waitUntil([&] { return helper.countOf("capture.started") == 1; }, 10.0));
  checkTones("exclude, before a switch of the default sink", settledToneAt(helper, 440.0),
             {{"kept", 440.0, true},
              {"left out", 1250.0, false},
              {"other sink", 1750.0, false},
              {"other sink, left out", 2200.0, false}});

  ASSERT_TRUE(runCommand("pactl set-default-sink " + second));
  ASSERT_TRUE(helper.waitUntil([&] { return helper.countOf("capture.started") == 2; }, 10.0));
  // The server may move the first sink's players along with the default: only the second
  // sink's tones tell the sinks apart, and a left-out player stays out wherever it plays.
  checkTones("exclude, after a switch of the default sink", settledToneAt(helper, 1750.0),
             {{"kept", 1750.0, true}, {"left out", 2200.0, false}, {"left out", 1250.0, false}});
  EXPECT_EQ(helper.countOf("output.device.changed"), 1U);
  EXPECT_FALSE(helper.framesBroken());
}

// A native PipeWire player names its process on its client only; leaving it out goes by that.
TEST(CaptureWithoutProcesses, LeavesOutANativePipeWirePlayerByItsClientsProcessID) {
  REQUIRE_SERVER();
  if (!onPipeWire()) GTEST_SKIP() << "pw-play is a native PipeWire client; PulseAudio has none";
  const auto kept = playTone(440.0, kAmplitude);
  const auto left = playToneNatively(1250.0, kAmplitude);
  ASSERT_TRUE(hasClientWithPid(left->pid()));
  ASSERT_FALSE(hasStreamWithPid(left->pid()))
      << "the stream names its process itself: this test would not test the fallback";

  HelperRun helper(HelperOptions().withEnvironment(
      {"TALVORIN_AUDIO_EXCLUDE_PID=" + std::to_string(left->pid())}));
  checkTones("exclude, a native PipeWire player", settledToneAt(helper, 440.0),
             {{"kept", 440.0, true}, {"left out", 1250.0, false}});
}

TEST(CaptureOfProcessTrees, HearsAChildOfTheNamedShell) {
  REQUIRE_SERVER();
  const auto other = playTone(440.0, kAmplitude);
  const auto shell = shellPlaying(1250.0);
  ASSERT_FALSE(hasClientWithPid(shell->pid()));

  HelperRun helper(
      HelperOptions().withEnvironment({"TALVORIN_AUDIO_INCLUDE_PID=" + std::to_string(shell->pid()),
                                       "TALVORIN_AUDIO_PROCESS_TREE=1"}));
  checkTones("tree, a shell's child", settledToneAt(helper, 1250.0),
             {{"child", 1250.0, true}, {"other", 440.0, false}});
  const auto lists = eventsOfType(helper, "target.processes");
  ASSERT_FALSE(lists.empty());
  EXPECT_EQ(lists.back()["processObjects"].size(), 1U);
}

// The tree plays nothing when the helper starts: no error, frames of silence keep the clock,
// and the child's tone joins when it plays.
TEST(CaptureOfProcessTrees, ATreeThatPlaysLaterJoinsWithoutAGap) {
  REQUIRE_SERVER();
  const auto other = playTone(440.0, kAmplitude);
  const auto shell = shellPlaying(1250.0, 3.0);

  const auto started = std::chrono::steady_clock::now();
  HelperRun helper(
      HelperOptions().withEnvironment({"TALVORIN_AUDIO_INCLUDE_PID=" + std::to_string(shell->pid()),
                                       "TALVORIN_AUDIO_PROCESS_TREE=1"}));
  ASSERT_TRUE(helper.waitUntil([&] { return helper.countOf("capture.started") == 1; }, 10.0));
  EXPECT_EQ(helper.countOf("error"), 0U);
  const auto silent = helper.nextSeconds(1.0);
  ASSERT_EQ(silent.size(), 16000U);
  EXPECT_LT(toneAmplitude(silent, 440.0), kAmplitude * 0.01);

  const auto samples = settledToneAt(helper, 1250.0);
  checkTones("tree, playing 3 s after the helper started", samples,
             {{"child", 1250.0, true}, {"other", 440.0, false}});
  // Frames of silence filled the wait: the stream holds as much audio as time has passed,
  // less the helper's start-up (a generous 1.5 s on a busy machine).
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double heard = static_cast<double>(helper.sampleCount()) / 16000.0;
  std::printf("[ figures ] tree, playing later (%s): %.2f s of audio in %.2f s since start\n",
              onPipeWire() ? "PipeWire" : "PulseAudio", heard, elapsed);
  EXPECT_GT(heard, elapsed - 1.5);
  EXPECT_EQ(helper.countOf("tap.created"), 1U);
  EXPECT_EQ(helper.countOf("warning"), 0U);
  EXPECT_FALSE(helper.framesBroken());
}

}  // namespace
}  // namespace talvorin::testing
