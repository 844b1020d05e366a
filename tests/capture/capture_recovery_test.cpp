// A capture that loses its audio says so once, rebuilds by itself, and retries with backoff
// while the audio system is away, without flooding standard error.
#include <algorithm>
#include <functional>

#include "capture_fixture.hpp"
#include "support/buffer_lists.hpp"

namespace talvorin::testing {
namespace {

using nlohmann::json;

// A status made from four characters. The failure message is expected to show it as "(conn)".
constexpr auto kUnreachable = static_cast<OSStatus>(detail::fourCharCode("conn"));

// The event lines so far, less the periodic "chunk" statistics.
std::vector<json> linesBesidesChunks(const CapturedOutput& output) {
  std::vector<json> result;
  for (const json& event : output.events()) {
    if (event.value("type", "") != "chunk") result.push_back(event);
  }
  return result;
}

// SetUp brings the capture to a running, watched state. It delivers one cycle and advances a
// watchdog interval so audio has been seen, then clears events and calls so that each test sees
// only what follows.
class RecoveryTest : public CaptureTest {
 protected:
  void SetUp() override {
    capture->createCapture();
    capture->registerDefaultOutputListener();
    capture->armRecovery();
    dispatch.runUntilIdle();
    ASSERT_TRUE(capture->started());
    deliver();
    dispatch.advance(kWatchdogInterval);
    events.clear();
    host.clearCalls();
  }

  std::vector<json> lines() const { return linesBesidesChunks(events); }

  std::vector<std::string> types() const {
    std::vector<std::string> result;
    for (const json& event : lines()) result.push_back(event.value("type", ""));
    return result;
  }

  // Counts only tap creations that succeeded, one per rebuild that got that far.
  std::size_t tapsCreated() const {
    std::size_t count = 0;
    for (const auto& call : host.calls()) {
      count += call.operation == "AudioHardwareCreateProcessTap" && call.status == noErr;
    }
    return count;
  }

  // Each rebuild attempt begins by reading the default output, so this counts attempts, failed
  // ones included.
  std::size_t defaultOutputReads() const {
    std::size_t count = 0;
    for (const auto& call : host.calls()) {
      count += call.operation == "AudioObjectGetPropertyData" &&
               call.selector == kAudioHardwarePropertyDefaultOutputDevice;
    }
    return count;
  }
};

// What a loss case may touch.
struct World {
  SimulatedHost& host;
  CapturedOutput& events;
  CoreAudioTapCapture& capture;
  VirtualDispatch& dispatch;
  AudioObjectID speakers;
};

struct LossCase {
  const char* name;
  const char* reason;
  std::function<void(World&)> cause;
};

class LossPathTest : public RecoveryTest, public ::testing::WithParamInterface<LossCase> {};

// Each loss must give exactly one "capture_interrupted" warning carrying the row's reason, then
// one rebuild on the speakers after the rebind delay.
TEST_P(LossPathTest, SaysSoOnceAndRebuildsOnTheSameDevice) {
  const AudioObjectID oldAggregate = capture->aggregateDeviceID();
  const std::int64_t chunksBefore = capture->chunkCount();
  World world{host, events, *capture, dispatch, speakers};
  GetParam().cause(world);
  dispatch.runUntilIdle();

  ASSERT_EQ(types(), std::vector<std::string>{"warning"});
  const json warning = lines()[0];
  EXPECT_EQ(warning["code"], "capture_interrupted");
  EXPECT_EQ(warning["reason"], GetParam().reason);
  EXPECT_FALSE(warning["message"].get<std::string>().empty());
  EXPECT_TRUE(capture->recovering());

  // The rebuild waits as long as a rebind, so that a burst of notices ends in one rebuild.
  dispatch.advance(kRebindDelay - 0.01);
  // 0.01 s before the delay nothing has been built. 0.01 s after it, exactly one tap exists.
  EXPECT_EQ(tapsCreated(), 0u);
  dispatch.advance(0.02);
  EXPECT_EQ(tapsCreated(), 1u);
  EXPECT_NE(capture->aggregateDeviceID(), oldAggregate);
  EXPECT_EQ(host.liveAggregateDevices().size(), 1u);
  EXPECT_EQ(host.liveTaps().size(), 1u);
  // The build's lines wait for its audio: an attempt that fails later says nothing more.
  EXPECT_EQ(types(), std::vector<std::string>{"warning"});

  // Audio flows again: the build is reported, the recovery is over, the counters carried on.
  runWithAudio(3.0);
  // Thirty 0.1 s steps of audio release the held build lines and end the recovery. The chunk count
  // continues from before the loss instead of restarting, hence more than 20 above its earlier
  // value.
  EXPECT_EQ(types(), (std::vector<std::string>{"warning", "output.device", "tap.created", "format",
                                               "capture.started"}));
  EXPECT_EQ(lines()[1]["deviceUID"], "speakers-uid");
  EXPECT_FALSE(capture->recovering());
  EXPECT_GT(capture->chunkCount(), chunksBefore + 20);
  EXPECT_EQ(events.eventsOfType("warning").size(), 1u);
  EXPECT_EQ(tapsCreated(), 1u);
}

// The last argument makes each row's name its test name.
INSTANTIATE_TEST_SUITE_P(
    EachLoss, LossPathTest,
    ::testing::Values(
        LossCase{
            "AggregateDeviceDies", "device_not_alive",
            [](World& test) { test.host.setDeviceAlive(test.capture.aggregateDeviceID(), false); }},
        LossCase{"OutputDeviceDies", "device_not_alive",
                 [](World& test) { test.host.setDeviceAlive(test.speakers, false); }},
        LossCase{"ServiceRestarts", "service_restarted",
                 [](World& test) { test.host.restartService(); }},
        LossCase{"DeviceRateChangesUnderTheSameUID", "format_changed",
                 [](World& test) { test.host.setNominalSampleRate(test.speakers, 16000.0); }},
        LossCase{"TapFormatChanges", "format_changed",
                 [](World& test) {
                   // The tap's format is changed to one channel at 4 bytes per frame, which
                   // differs from the default aggregate format.
                   AudioStreamBasicDescription mono = SimulatedHost::defaultAggregateFormat();
                   mono.mChannelsPerFrame = 1;
                   mono.mBytesPerFrame = mono.mBytesPerPacket = 4;
                   test.host.setTapFormat(test.capture.tapID(), mono);
                 }},
        LossCase{"NoCycleForTwoSeconds", "stalled",
                 [](World& test) {
                   // Up to the moment it is noticed, and no further.
                   for (int step = 0; step < 300 && test.events.contents().empty(); ++step) {
                     // Steps of 10 ms, stopping at the first written line, with 300 steps (3 s) as
                     // the limit.
                     test.dispatch.advance(0.01);
                   }
                 }}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Each notice reports a value equal to the one already held: the same rate, a device that is still
// alive, an unchanged tap format. Five seconds of audio then yield no line and no rebuild.
TEST_F(RecoveryTest, NoticesThatChangeNothingAreIgnored) {
  host.setNominalSampleRate(speakers, 48000.0);  // set to what it was
  host.notifyListeners(capture->aggregateDeviceID(), kAudioDevicePropertyDeviceIsAlive);
  host.notifyListeners(capture->tapID(), kAudioTapPropertyFormat);
  runWithAudio(5.0);
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(tapsCreated(), 0u);
}

// Cycles from the old build that still arrive during the rebind delay must not count as the
// rebuilt capture delivering audio.
TEST_F(RecoveryTest, CyclesOfTheLostCaptureDoNotEndTheRecovery) {
  host.setNominalSampleRate(speakers, 44100.0);  // the old build still delivers a moment
  dispatch.runUntilIdle();
  runWithAudio(kRebindDelay - 0.1);
  EXPECT_TRUE(capture->recovering());
  dispatch.advance(0.2);
  EXPECT_EQ(tapsCreated(), 1u);
  runWithAudio(1.0);
  EXPECT_FALSE(capture->recovering());
  EXPECT_EQ(types(), (std::vector<std::string>{"warning", "output.device", "tap.created", "format",
                                               "capture.started"}));
}

// After the move to the headphones, the listeners follow: the old aggregate's alive listener and
// the speakers' rate listener are gone, and the headphones have one. A later loss on the speakers
// is therefore never heard.
TEST_F(RecoveryTest, ANoticeAboutATornDownBuildIsIgnored) {
  const AudioObjectID oldAggregate = capture->aggregateDeviceID();
  EXPECT_EQ(host.listenerCount(oldAggregate, kAudioDevicePropertyDeviceIsAlive), 1u);
  host.setDefaultOutputDevice(headphones);
  runWithAudio(1.0);
  ASSERT_NE(capture->aggregateDeviceID(), oldAggregate);
  EXPECT_EQ(host.listenerCount(oldAggregate, kAudioDevicePropertyDeviceIsAlive), 0u);
  EXPECT_EQ(host.listenerCount(speakers, kAudioDevicePropertyNominalSampleRate), 0u);
  EXPECT_EQ(host.listenerCount(headphones, kAudioDevicePropertyNominalSampleRate), 1u);
  events.clear();

  host.setDeviceAlive(speakers, false);  // the device it left
  runWithAudio(3.0);
  EXPECT_TRUE(lines().empty());
}

// First attempt at kRebindDelay, then the gaps in the table. Ten minutes at the 5 s ceiling add
// 600 / 5 = 120 attempts, yet only one error line is written, and it announces the 0.5 s retry.
TEST_F(RecoveryTest, RetriesWithGrowingDelaysAndOneLinePerDifferentFailure) {
  host.setPropertyStatus(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
                         kUnreachable);
  host.restartService();
  dispatch.advance(kRebindDelay);
  EXPECT_EQ(defaultOutputReads(), 1u);

  // 0.5 s, then doubling, up to 5 s between attempts.
  const double gaps[] = {0.5, 1.0, 2.0, 4.0, 5.0, 5.0, 5.0};
  std::size_t attempts = 1;
  for (const double gap : gaps) {
    dispatch.advance(gap - 0.01);
    EXPECT_EQ(defaultOutputReads(), attempts) << "an attempt came before its " << gap << " s";
    dispatch.advance(0.01);
    EXPECT_EQ(defaultOutputReads(), ++attempts) << "no attempt after " << gap << " s";
  }
  dispatch.advance(600.0);  // ten minutes of the same failure
  EXPECT_EQ(defaultOutputReads(), attempts + 120);

  ASSERT_EQ(types(), (std::vector<std::string>{"warning", "error"}));
  const json failure = lines()[1];
  EXPECT_EQ(failure["code"], "retap_failed");
  EXPECT_NE(failure["message"].get<std::string>().find("(conn)"), std::string::npos);
  EXPECT_EQ(failure["retrying"], true);
  EXPECT_EQ(failure["retryInSeconds"], 0.5);

  // The failure changes (the service is back but has no output yet): one more line.
  host.setPropertyStatus(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
                         noErr);
  // The default-output notice triggers an attempt at once. Its failure differs from the last one,
  // so one more error line is written.
  host.setDefaultOutputDevice(kAudioObjectUnknown);  // its notice makes an attempt
  dispatch.advance(30.0);
  ASSERT_EQ(types(), (std::vector<std::string>{"warning", "error", "error"}));
  EXPECT_EQ(lines()[2]["message"], "No default macOS output device is available.");

  // A device appears: the capture is rebuilt on it at once, and the build is reported.
  events.clear();
  host.setDefaultOutputDevice(headphones);
  dispatch.advance(kRebindDelay + 0.01);
  EXPECT_TRUE(capture->started());
  runWithAudio(1.0);
  EXPECT_EQ(types(), (std::vector<std::string>{"output.device", "tap.created", "format",
                                               "capture.started"}));
  EXPECT_EQ(lines()[0]["deviceUID"], "headphones-uid");
  EXPECT_FALSE(capture->recovering());

  // A later loss starts again from the shortest delay and says its first failure again.
  events.clear();
  host.clearCalls();
  host.setPropertyStatus(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
                         kUnreachable);
  host.setDeviceAlive(capture->aggregateDeviceID(), false);
  // Reads were cleared, so 2 means one attempt at kRebindDelay and one 0.5 s later: the backoff
  // starts again from its shortest delay.
  dispatch.advance(kRebindDelay + 0.5 + 0.01);
  EXPECT_EQ(defaultOutputReads(), 2u);
  EXPECT_EQ(types(), (std::vector<std::string>{"warning", "error"}));
}

// After 20 s the delay has reached 5 s, yet a service restart causes an attempt without waiting
// for it.
TEST_F(RecoveryTest, TheServiceComingBackMakesAnAttemptAtOnce) {
  host.setPropertyStatus(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
                         kUnreachable);
  host.setDeviceAlive(capture->aggregateDeviceID(), false);
  dispatch.advance(20.0);  // the delay has grown to 5 s
  host.setPropertyStatus(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
                         noErr);
  const std::size_t before = tapsCreated();
  host.restartService();
  dispatch.runUntilIdle();
  EXPECT_EQ(tapsCreated(), before + 1);
  EXPECT_TRUE(capture->started());
}

// A rebuild that starts but delivers no cycle fails after kStallTimeout, as seen by the next
// watchdog pass, and the retry follows kFirstRetryDelay later.
TEST_F(RecoveryTest, ABuildThatDeliversNothingCountsAsAFailedAttempt) {
  host.setDeviceAlive(capture->aggregateDeviceID(), false);
  dispatch.advance(kRebindDelay + 0.01);
  ASSERT_EQ(tapsCreated(), 1u);
  ASSERT_TRUE(capture->started());

  // No cycle ever comes: after 2 s the attempt has failed, and the next comes 0.5 s later.
  dispatch.advance(kStallTimeout + kWatchdogInterval + kFirstRetryDelay);
  EXPECT_EQ(tapsCreated(), 2u);
  dispatch.advance(60.0);
  EXPECT_GT(tapsCreated(), 6u);
  // A minute of attempts that start but deliver nothing: two lines in all.
  ASSERT_EQ(types(), (std::vector<std::string>{"warning", "error"}));
  EXPECT_EQ(lines()[1]["message"], "The rebuilt capture delivered no audio for 2 s.");

  // Long enough for a pending retry at the longest delay plus its stall window, so a rebuild with
  // audio surely happens.
  runWithAudio(kMaxRetryDelay + kStallTimeout + 1.0);
  EXPECT_FALSE(capture->recovering());
  // Earlier attempts started without audio, so their build lines were held back. Only the one that
  // delivered wrote "capture.started".
  EXPECT_EQ(events.eventsOfType("capture.started").size(), 1u);
}

// When a rebind fails at tap creation, the change and the new device are still reported before the
// single error.
TEST_F(RecoveryTest, ARebindThatFailsKeepsTrying) {
  host.setStatus(SimulatedHost::Operation::createProcessTap, kUnreachable);
  host.setDefaultOutputDevice(headphones);
  dispatch.advance(kRebindDelay + 0.01);
  ASSERT_EQ(types(), (std::vector<std::string>{"output.device.changed", "output.device", "error"}));
  EXPECT_EQ(lines()[2]["code"], "retap_failed");

  dispatch.advance(30.0);  // the same failure again and again: nothing more is written
  EXPECT_EQ(events.eventsOfType("error").size(), 1u);
  // Retries after the rebind write no further "output.device" line.
  EXPECT_EQ(events.eventsOfType("output.device").size(), 1u);

  host.setStatus(SimulatedHost::Operation::createProcessTap, noErr);
  runWithAudio(kMaxRetryDelay);
  EXPECT_TRUE(capture->started());
  EXPECT_EQ(capture->boundOutputDeviceUID(), "headphones-uid");
  runWithAudio(1.0);
  EXPECT_EQ(events.eventsOfType("capture.started").size(), 1u);
  EXPECT_FALSE(capture->recovering());
}

TEST_F(RecoveryTest, AFailedStartIsRetriedAndNotRepeated) {
  host.setStatus(SimulatedHost::Operation::deviceStart, kUnreachable);
  host.setDeviceAlive(capture->aggregateDeviceID(), false);
  dispatch.advance(kRebindDelay + 0.01);
  dispatch.advance(30.0);
  const auto errors = events.eventsOfType("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["code"], "device_start_failed");
  EXPECT_GT(tapsCreated(), 4u);

  // Every attempt fails at the start, and build lines are held until audio arrives, so no
  // "output.device" is written during the failures.
  EXPECT_EQ(events.eventsOfType("output.device").size(), 0u);

  host.setStatus(SimulatedHost::Operation::deviceStart, noErr);
  runWithAudio(kMaxRetryDelay);
  EXPECT_TRUE(capture->started());
  runWithAudio(1.0);
  EXPECT_EQ(types(), (std::vector<std::string>{"warning", "error", "output.device", "tap.created",
                                               "format", "capture.started"}));
}

// Two target processes and no default-output listener, so only the process list is followed.
class ProcessRecoveryTest : public CaptureTest {
 protected:
  void SetUp() override {
    first = host.addProcess(101);
    second = host.addProcess(102);
    ::setenv(kIncludePIDVariable, "101,102", 1);
    capture->createCapture();
    capture->armRecovery();
    dispatch.runUntilIdle();
    events.clear();
  }

  std::vector<json> lines() const { return linesBesidesChunks(events); }

  AudioObjectID first = 0;
  AudioObjectID second = 0;
};

// When one target exits, the tap is updated in place with the remaining one. When the last exits,
// one "target_processes_exited" line names it, a repeated process-list notice adds nothing, and
// the capture keeps running.
TEST_F(ProcessRecoveryTest, FollowsTargetsThatExitAndSaysOnceWhenNoneIsLeft) {
  const AudioObjectID tap = capture->tapID();
  host.removeProcess(first);
  dispatch.runUntilIdle();
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0]["type"], "target.processes");
  EXPECT_EQ(lines()[0]["processObjects"], json::array({second}));
  EXPECT_EQ(capture->tapID(), tap);  // changed in place
  events.clear();

  host.removeProcess(second);
  dispatch.runUntilIdle();
  host.notifyListeners(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
  dispatch.runUntilIdle();
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0]["code"], "target_processes_exited");
  EXPECT_EQ(lines()[0]["processObjects"], json::array({second}));
  EXPECT_TRUE(capture->started());  // the helper goes on running
}

}  // namespace
}  // namespace talvorin::testing
