// The capture-mode start-up, run in-process on the simulated host.
#include "app/talvorin_audio_helper.hpp"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include <regex>

#include "app/helper_version.hpp"

#include "discovery/target_processes.hpp"
#include "pipeline/resampler.hpp"
#include "support/captured_output.hpp"
#include "support/simulated_host.hpp"
#include "support/virtual_dispatch.hpp"

namespace talvorin::testing {
namespace {

using nlohmann::json;

// The switch is matched case by case against every element, index 0 included, and only an exact,
// case-sensitive match counts. A suffix such as "=1", a leading space, a shorter prefix or upper
// case all leave watch mode off.
TEST(WatchMode, OnlyTheExactSwitchAnywhereSelectsIt) {
  struct Case {
    std::vector<std::string> arguments;
    bool watch;
  };
  const std::vector<Case> cases = {
      {{"helper"}, false},
      {{"helper", "--watch-input-processes"}, true},
      {{"helper", "--verbose", "x", "--watch-input-processes"}, true},
      {{"--watch-input-processes"}, true},  // even as the program path
      {{"helper", "--WATCH-INPUT-PROCESSES"}, false},
      {{"helper", "--watch-input"}, false},
      {{"helper", "--watch-input-processes=1"}, false},
      {{"helper", " --watch-input-processes"}, false},
  };
  for (const auto& c : cases) {
    // Streaming the last argument names the failing row in the report, since every row differs in
    // its last element.
    EXPECT_EQ(TalvorinAudioHelper::isWatchMode(c.arguments), c.watch) << c.arguments.back();
  }
}

// Unlike the watch switch, index 0 is skipped here. When several requests appear, the first one
// from the left decides: "--version --help" yields the version line and "-h --version" the usage
// line. An empty optional means the helper carries on starting up.
TEST(InformationRequest, OnlyAnExactVersionOrHelpArgumentAfterTheProgramAsksForIt) {
  // Only the first line of the returned text is compared, so this expected value ends in the
  // newline that the comparison keeps.
  const std::string version = "talvorin-audio-helper " + std::string(kHelperVersion) + "\n";
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::string> firstLine;  // nothing: the helper runs as before
  };
  const std::vector<Case> cases = {
      {{"helper"}, std::nullopt},
      {{"--version"}, std::nullopt},  // the program path is not an argument
      {{"helper", "--version"}, version},
      {{"helper", "--help"}, "usage: talvorin-audio-helper [--watch-input-processes]\n"},
      {{"helper", "-h"}, "usage: talvorin-audio-helper [--watch-input-processes]\n"},
      {{"helper", "--version", "--help"}, version},
      {{"helper", "-h", "--version"}, "usage: talvorin-audio-helper [--watch-input-processes]\n"},
      {{"helper", "--watch-input-processes", "--version"}, version},
      {{"helper", "--VERSION"}, std::nullopt},
      {{"helper", "--version=1"}, std::nullopt},
      {{"helper", "-v"}, std::nullopt},
      {{"helper", "--he"}, std::nullopt},
      {{"helper", "help"}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto text = TalvorinAudioHelper::informationRequest(c.arguments);
    SCOPED_TRACE(c.arguments.back());
    // ASSERT rather than EXPECT, so a row whose optional is unexpectedly empty stops before the
    // dereferences below.
    ASSERT_EQ(text.has_value(), c.firstLine.has_value());
    if (text) {
      // The slice runs up to and including the first newline. If the text had no newline, find
      // would return npos, npos + 1 would wrap to 0, and the empty slice would fail the
      // comparison.
      EXPECT_EQ(text->substr(0, text->find('\n') + 1), *c.firstLine);
    }
  }
  // The version is the one number of the build, MAJOR.MINOR.PATCH.
  EXPECT_TRUE(std::regex_match(std::string(kHelperVersion), std::regex(R"(\d+\.\d+\.\d+)")));
}

// The three selection variables are process-wide, and activeCapture is a static. Clearing them on
// both sides of each test keeps one test's settings and capture from reaching the next.
class DriverTest : public ::testing::Test {
 protected:
  DriverTest() {
    ::unsetenv(kIncludePIDVariable);
    ::unsetenv(kExcludePIDVariable);
    ::unsetenv(kResamplerVariable);
  }
  ~DriverTest() override {
    ::unsetenv(kIncludePIDVariable);
    ::unsetenv(kExcludePIDVariable);
    ::unsetenv(kResamplerVariable);
    TalvorinAudioHelper::activeCapture.reset();
  }

  // Starts, and waits for the capture's event writer to write what the start handed it.
  std::optional<int> start() {
    // A success is reported as an empty optional and a failure as the exit status. The trailing
    // empty braces pass no further options.
    const std::optional<int> status = TalvorinAudioHelper::startCapture(
        host, dispatch, "test-engine", CoreAudioTapCapture::Streams{frames.fd(), events.fd()}, {});
    // After a failed start there may be no active capture, so the drain is guarded.
    if (TalvorinAudioHelper::activeCapture) TalvorinAudioHelper::activeCapture->drainOutput();
    return status;
  }
  // The "type" of every event line, in the order written, for comparing whole sequences.
  std::vector<std::string> types() const {
    std::vector<std::string> result;
    for (const auto& event : events.events()) result.push_back(event["type"]);
    return result;
  }

  SimulatedHost host;
  VirtualDispatch dispatch;
  CapturedOutput frames;
  CapturedOutput events;
};

// The aggregate is set to 44.1 kHz stereo (8 bytes per frame, 2 channels, 32 bits), so a "ready"
// reporting 16000 Hz mono shows that the device format is not passed through.
TEST_F(DriverTest, AnnouncesBuildsAndBecomesReadyFollowingTheOutput) {
  host.setDefaultOutputDevice(host.addOutputDevice("speakers"));
  host.setAggregateFormat(
      AudioStreamBasicDescription{44100.0, kAudioFormatLinearPCM, 9, 8, 1, 8, 2, 32, 0});

  EXPECT_EQ(start(), std::nullopt);
  EXPECT_EQ(types(), (std::vector<std::string>{"starting", "output.device", "tap.created", "format",
                                               "ready"}));
  const auto all = events.events();
  EXPECT_EQ(all.front(), (json{{"type", "starting"},
                               {"engine", "test-engine"},
                               {"pid", ::getpid()},
                               {"version", std::string(kHelperVersion)}}));
  // Always the output format, whatever the device's own.
  EXPECT_EQ(all.back(), (json{{"type", "ready"},
                              {"engine", "test-engine"},
                              {"sampleRate", 16000},
                              {"channels", 1},
                              {"resampler", "linear"}}));
  // Following the default output means exactly one property listener has been registered with the
  // host.
  ASSERT_NE(TalvorinAudioHelper::activeCapture, nullptr);
  EXPECT_TRUE(TalvorinAudioHelper::activeCapture->hasDeviceListener());
  EXPECT_EQ(host.listenerCount(), 1u);

  // startCapture only queues the device start. "capture.started" appears only after the dispatch
  // runs that work and the writer is drained again.
  dispatch.runUntilIdle();
  TalvorinAudioHelper::activeCapture->drainOutput();
  EXPECT_EQ(types().back(), "capture.started");
}

// With no default output the build throws before any device event, so only "starting" and the
// error are written, and the status is 3.
TEST_F(DriverTest, AFailedStartEndsWithStatusThreeAndNoReady) {
  host.setDefaultOutputDevice(0);
  EXPECT_EQ(start(), 3);
  EXPECT_EQ(types(), (std::vector<std::string>{"starting", "error"}));
  EXPECT_EQ(events.events().back(),
            (json{{"type", "error"},
                  {"code", "capture_start_failed"},
                  {"message", "No default macOS output device is available."}}));
}

// An include list gives a process tap, not a device tap, so no listener on the default output is
// registered.
TEST_F(DriverTest, ACaptureOfChosenProcessesDoesNotFollowTheOutput) {
  host.setDefaultOutputDevice(host.addOutputDevice("speakers"));
  host.addProcess(4242, "com.example.player");
  ::setenv(kIncludePIDVariable, "4242", 1);
  EXPECT_EQ(start(), std::nullopt);
  EXPECT_EQ(types().back(), "ready");
  EXPECT_FALSE(TalvorinAudioHelper::activeCapture->usesDeviceTap());
  EXPECT_EQ(host.listenerCount(), 0u);
}

// The warning comes second, right after "starting" and before the build begins. The tap then lists
// only the included process, with an empty exclude list.
TEST_F(DriverTest, AnExcludeListBesideAnIncludeListIsIgnoredAndSaysSo) {
  host.setDefaultOutputDevice(host.addOutputDevice("speakers"));
  const AudioObjectID player = host.addProcess(4242, "com.example.player");
  host.addProcess(77, "com.example.parent");
  ::setenv(kIncludePIDVariable, "4242", 1);
  ::setenv(kExcludePIDVariable, "77", 1);
  EXPECT_EQ(start(), std::nullopt);
  EXPECT_EQ(types(),
            (std::vector<std::string>{"starting", "warning", "output.device", "target.processes",
                                      "tap.created", "format", "ready"}));
  EXPECT_EQ(events.events()[1]["code"], "exclude_ignored");
  EXPECT_EQ(host.createdTaps()[0].processes, std::vector<AudioObjectID>{player});
  EXPECT_TRUE(host.createdTaps()[0].excludedProcesses.empty());
}

// An exclude list alone still taps the output device, so the capture listens for changes of the
// system's default output.
TEST_F(DriverTest, AnExcludeListFollowsTheDefaultOutput) {
  host.setDefaultOutputDevice(host.addOutputDevice("speakers"));
  ::setenv(kExcludePIDVariable, "77", 1);
  EXPECT_EQ(start(), std::nullopt);
  EXPECT_TRUE(TalvorinAudioHelper::activeCapture->usesDeviceTap());
  EXPECT_EQ(host.listenerCount(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice),
            1u);
}

// A listener that cannot be registered (status -50) costs a warning between "format" and "ready".
// The start still succeeds.
TEST_F(DriverTest, AFailedListenerRegistrationStillEndsReady) {
  host.setDefaultOutputDevice(host.addOutputDevice("speakers"));
  host.setStatus(SimulatedHost::Operation::addPropertyListener, -50);
  EXPECT_EQ(start(), std::nullopt);
  EXPECT_EQ(types(), (std::vector<std::string>{"starting", "output.device", "tap.created", "format",
                                               "warning", "ready"}));
}

// Rows: empty and "linear" both give linear; "hq" gives hq; an unknown name falls back to linear
// with one warning that quotes the name.
TEST_F(DriverTest, ReadsTheResamplerOnceAndNamesItInReady) {
  struct Case {
    const char* value;
    const char* inUse;
    bool warned;
  };
  for (const Case& c : {Case{"", "linear", false}, Case{"linear", "linear", false},
                        Case{"hq", "hq", false}, Case{"best", "linear", true}}) {
    SCOPED_TRACE(c.value);
    // Each row starts over: events are cleared, the previous capture is dropped, and a fresh
    // output device is made the default.
    events.clear();
    TalvorinAudioHelper::activeCapture.reset();
    host.setDefaultOutputDevice(host.addOutputDevice("speakers"));
    ::setenv(kResamplerVariable, c.value, 1);
    EXPECT_EQ(start(), std::nullopt);
    const auto all = events.events();
    EXPECT_EQ(all.back()["resampler"], c.inUse);
    EXPECT_EQ(TalvorinAudioHelper::activeCapture->resampler().name(), c.inUse);
    const auto warnings = events.eventsOfType("warning");
    if (c.warned) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0]["code"], "resampler_unknown");
      EXPECT_NE(warnings[0]["message"].get<std::string>().find("\"best\""), std::string::npos);
      EXPECT_EQ(types()[1], "warning");  // right after "starting", before the build's events
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

}  // namespace
}  // namespace talvorin::testing
