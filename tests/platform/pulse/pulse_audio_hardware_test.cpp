// The backend through the AudioHardware interface, against the private server that
// tests/e2e/run starts. Every wait on the server polls with a deadline.
#include "platform/pulse/pulse_audio_hardware.hpp"

#include <gtest/gtest.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/dispatch.hpp"
#include "platform/pulse/status_codes.hpp"
#include "platform/threads/thread_dispatch.hpp"
#include "pulse_test_support.hpp"

#if defined(__SANITIZE_THREAD__)
// libpulse publishes some of its own mutexes through atomics of the uninstrumented library;
// ThreadSanitizer cannot see that hand-over and reports the first lock as a race.
extern "C" const char* __tsan_default_suppressions() {
  // TSan reads this returned text as suppressions, one per line; it drops any race report whose
  // stack holds pa_mutex_lock, for every test in this binary.
  return "race:pa_mutex_lock\n";
}
#endif

namespace talvorin::testing {
namespace {

// The rate the test sink and every 48000 Hz tap are expected to report; the switch test also uses
// it to turn seconds into frames.
constexpr double kRate = 48000.0;
// The byte checks multiply this by channels and 4 bytes per float: a stereo cycle is 480 * 2 * 4 =
// 3840 bytes, a mono one 480 * 4 = 1920.
constexpr std::size_t kCycleFrames = 480;  // 10 ms at 48000 Hz

// One address serves both for reading the default output and for registering listeners on its
// changes.
const AudioObjectPropertyAddress kDefaultOutput =
    propertyAddress(kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal);

AudioObjectPropertyAddress global(AudioObjectPropertySelector selector) {
  return propertyAddress(selector, kAudioObjectPropertyScopeGlobal);
}

// PULSE_TEST_SINK wins when set; otherwise the server's default at the moment of the call. A test
// that switches the default reads this first, so it names the sink to return to.
std::string testSink() {
  const char* name = std::getenv("PULSE_TEST_SINK");
  return name != nullptr ? name : commandOutput("pactl get-default-sink");
}

// Counts the record streams on the whole server, one per non-empty line of the short listing. Zero
// means no recorder is left, which also takes into account recorders that other tests or clients
// opened.
std::size_t sourceOutputCount() {
  std::istringstream lines(commandOutput("pactl list short source-outputs"));
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line);) count += line.empty() ? 0 : 1;
  return count;
}

// Every test gets a new backend from SetUp; without a configured server the test is skipped before
// any backend is made.
class PulseBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pulseServerConfigured()) GTEST_SKIP() << "needs a server: run tests/e2e/run";
    hardware_ = makePulseAudioHardware();
  }

  // The status goes back through outStatus, so a caller can tell an answer of "no default" (noErr
  // with kAudioObjectUnknown) from a failed read, which also gives kAudioObjectUnknown.
  AudioObjectID defaultOutput(OSStatus* outStatus = nullptr) {
    // Preset to 12345 so that a noErr that writes nothing shows as that value rather than passing
    // for kAudioObjectUnknown.
    AudioObjectID device = 12345;
    UInt32 size = sizeof device;
    const OSStatus status = hardware_->getPropertyData(kAudioObjectSystemObject, kDefaultOutput, 0,
                                                       nullptr, size, &device);
    if (outStatus != nullptr) *outStatus = status;
    return status == noErr ? device : kAudioObjectUnknown;
  }

  // A failed read counts as a nonfatal test failure and yields an empty string, so the caller's
  // own comparison fails too.
  std::string uidOf(AudioObjectID object, AudioObjectPropertySelector selector) {
    std::string uid;
    EXPECT_EQ(hardware_->getPropertyString(object, global(selector), uid), noErr);
    return uid;
  }

  // The PID goes in as a 4-byte qualifier, so pid_t is narrowed to int32 first; any failing status
  // reads as kAudioObjectUnknown.
  AudioObjectID processObject(pid_t pid) {
    const std::int32_t processID = pid;
    // Preset to 12345 for the same reason as in defaultOutput.
    AudioObjectID object = 12345;
    UInt32 size = sizeof object;
    const OSStatus status = hardware_->getPropertyData(
        kAudioObjectSystemObject, global(kAudioHardwarePropertyTranslatePIDToProcessObject),
        sizeof processID, &processID, size, &object);
    return status == noErr ? object : kAudioObjectUnknown;
  }

  // The buffer size comes from Value, so one helper reads both UInt32 and SInt32 process
  // properties at their own width; on failure the zero-initialised value is returned.
  template <typename Value>
  Value processValue(AudioObjectID process, AudioObjectPropertySelector selector) {
    Value value{};
    UInt32 size = sizeof value;
    EXPECT_EQ(hardware_->getPropertyData(process, global(selector), 0, nullptr, size, &value),
              noErr);
    return value;
  }

  // Reset before a test makes a backend of its own, so the process holds one connection at a time.
  std::unique_ptr<AudioHardware> hardware_;
};

// 5 Hz; on PipeWire 2 %, since its monitors now and then skip a quantum of a stream, which
// reads as a slightly higher pitch. Either still catches a wrong rate (8.8 % for 48000 Hz
// taken as 44100 Hz) or channels read as samples (a doubled pitch).
double pitchTolerance(double frequency) {
  // For 440 Hz: 8.8 Hz on PipeWire, 5 Hz elsewhere. A 48000 Hz stream taken as 44100 Hz reads near
  // 440 * 48000 / 44100 ≈ 479 Hz, far outside either.
  return onPipeWire() ? frequency * 0.02 : 5.0;
}

// A tap, its aggregate device and the IO procedure, torn down in the system's order.
struct Capture {
  // Borrowed: the backend must outlive the Capture, which is why each test declares its Capture
  // after the backend it uses.
  AudioHardware& hardware;
  // Left unknown or null when never created; the destructor skips these, and tests that tear down
  // by hand set them back so nothing is destroyed twice.
  AudioObjectID tap = kAudioObjectUnknown;
  AudioObjectID device = kAudioObjectUnknown;
  AudioDeviceIOProcID proc = nullptr;
  // Its address is handed to the IO procedure as client data, so the Capture has to stay where it
  // is while the procedure exists; tests keep it on the stack or behind a unique_ptr.
  CycleLog log;

  // Creation failures are only expectations, so a half-built Capture still comes into being, with
  // the missing parts left unknown for the destructor to skip. The aggregate's UID carries the
  // tap's ID, so two Captures alive at once do not share a UID.
  Capture(AudioHardware& backend, const TapDescription& description) : hardware(backend) {
    EXPECT_EQ(hardware.createProcessTap(description, tap), noErr);
    std::string tapUID;
    EXPECT_EQ(hardware.getPropertyString(tap, global(kAudioTapPropertyUID), tapUID), noErr);
    EXPECT_FALSE(tapUID.empty());
    AggregateDeviceDescription aggregate{"Talvorin System Audio Capture",
                                         "test.aggregate." + std::to_string(tap),
                                         true,
                                         true,
                                         {{tapUID, true}}};
    EXPECT_EQ(hardware.createAggregateDevice(aggregate, device), noErr);
  }

  // Reads the input-scope stream format of the aggregate device, which is the format the IO
  // procedure receives.
  AudioStreamBasicDescription format() {
    AudioStreamBasicDescription description{};
    UInt32 size = sizeof description;
    EXPECT_EQ(hardware.getPropertyData(
                  device,
                  propertyAddress(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput),
                  0, nullptr, size, &description),
              noErr);
    return description;
  }

  Float64 nominalRate() {
    Float64 rate = 0;
    UInt32 size = sizeof rate;
    EXPECT_EQ(hardware.getPropertyData(device, global(kAudioDevicePropertyNominalSampleRate), 0,
                                       nullptr, size, &rate),
              noErr);
    return rate;
  }

  // The channel count is stored before the IO procedure is created, so the log has it before the
  // first cycle can arrive. The start status is returned for the caller to assert.
  OSStatus start(UInt32 channels) {
    log.channels = channels;
    EXPECT_EQ(hardware.createIOProcID(device, &CycleLog::ioProc, &log, proc), noErr);
    return hardware.deviceStart(device, proc);
  }

  // Waits until the last `frames` of channel 0 reach `level`, then for `cycles` more cycles.
  bool hear(float level, std::size_t cycles, std::size_t frames = 4800) {
    // The level is judged over the last 4800 frames (0.1 s at 48000 Hz); either wait running past
    // its deadline makes the result false.
    if (!waitFor([&] { return peakLevel(log.tail(frames)) >= level; })) return false;
    const std::size_t reached = log.cycleCount();
    // Counting from the cycle where the level was reached: hear(0.4F, 50) with 480-frame cycles
    // asks for about 0.5 s more at 48000 Hz.
    return waitFor([&] { return log.cycleCount() >= reached + cycles; });
  }

  // Teardown runs in reverse order of creation: stop and drop the IO procedure, then the
  // aggregate, then the tap it listens to.
  ~Capture() {
    if (proc != nullptr) {
      hardware.deviceStop(device, proc);
      hardware.destroyIOProcID(device, proc);
    }
    if (device != kAudioObjectUnknown) hardware.destroyAggregateDevice(device);
    if (tap != kAudioObjectUnknown) hardware.destroyProcessTap(tap);
  }
};

// A private tap of stream 0 of the named sink, with a fixed UUID.
TapDescription deviceTap(const std::string& deviceUID) {
  TapDescription description;
  description.kind = TapDescription::Kind::deviceStream;
  description.deviceUID = deviceUID;
  description.stream = 0;
  description.name = "Talvorin System Audio";
  description.uuid = "00000000-0000-4000-8000-000000000001";
  description.isPrivate = true;
  return description;
}

// Starts from deviceTap with an empty device UID, then switches the kind and UUID; an empty
// process list is allowed and tested below.
TapDescription processTap(std::vector<AudioObjectID> processes) {
  TapDescription description = deviceTap("");
  description.kind = TapDescription::Kind::monoMixdownOfProcesses;
  description.processes = std::move(processes);
  description.uuid = "00000000-0000-4000-8000-000000000002";
  return description;
}

// Checks that the default output is a real device, that its UID is the server's default sink, that
// a second read gives the same ID, and that the size query reports exactly one object ID.
TEST_F(PulseBackendTest, DefaultOutputIsTheDefaultSinkAndKeepsItsID) {
  const AudioObjectID device = defaultOutput();
  ASSERT_NE(device, kAudioObjectUnknown);
  EXPECT_NE(device, kAudioObjectSystemObject);
  EXPECT_EQ(uidOf(device, kAudioDevicePropertyDeviceUID), commandOutput("pactl get-default-sink"));
  EXPECT_EQ(defaultOutput(), device);

  UInt32 size = 0;
  EXPECT_EQ(
      hardware_->getPropertyDataSize(kAudioObjectSystemObject, kDefaultOutput, 0, nullptr, size),
      noErr);
  EXPECT_EQ(size, sizeof(AudioObjectID));
}

TEST_F(PulseBackendTest, NoSinkReadsAsNoDefaultOutputAndAReturningSinkGetsItsOldID) {
  const std::string sink = testSink();
  const AudioObjectID before = defaultOutput();
  ASSERT_NE(before, kAudioObjectUnknown);

  // With the null sink unloaded, the server has no sink left to be the default.
  ASSERT_TRUE(runCommand("pactl unload-module module-null-sink"));
  OSStatus status = -1;
  EXPECT_TRUE(waitFor([&] { return defaultOutput(&status) == kAudioObjectUnknown; }));
  // Having no default output is an answer, not an error: the read still succeeds with
  // kAudioObjectUnknown.
  EXPECT_EQ(status, noErr);

  ASSERT_TRUE(runCommand("pactl load-module module-null-sink sink_name=" + sink +
                         " rate=48000 channels=2"));
  // PipeWire's session manager may pick its own default a moment after the sink appears, or
  // not know the sink yet when asked: ask again until the choice holds.
  bool returned = false;
  // At most 50 tries of 0.2 s each, about 10 s in all; the set command is repeated because the
  // session manager may overrule it or not know the sink yet.
  for (int attempt = 0; attempt < 50 && !returned; ++attempt) {
    // Its status is ignored and its errors hidden, since it can fail while the sink is still
    // unknown to the server.
    runCommand("pactl set-default-sink " + sink + " 2>/dev/null");
    returned = waitFor([&] { return defaultOutput() == before; }, 0.2);
  }
  OSStatus nowStatus = -1;
  const AudioObjectID now = defaultOutput(&nowStatus);
  // The failure message gathers the object, its UID, the read status and the server's own view, so
  // a lost default can be told from a new ID.
  EXPECT_TRUE(returned) << "the default output is object " << now << " ("
                        << (now == kAudioObjectUnknown ? "none"
                                                       : uidOf(now, kAudioDevicePropertyDeviceUID))
                        << ", status " << nowStatus << "), the sink was " << before
                        << "; the server's default is " << commandOutput("pactl get-default-sink");
  // The old ID still names the sink, so IDs follow the sink's name across unload and reload.
  EXPECT_EQ(uidOf(before, kAudioDevicePropertyDeviceUID), sink);
}

TEST_F(PulseBackendTest, ListenerRunsOnItsQueueOncePerSwitchOfTheDefaultSink) {
  const std::string original = testSink();
  // The command's output is the new module's index, used to unload it at the end; empty output
  // means the load failed.
  const std::string moduleIndex = commandOutput(
      "pactl load-module module-null-sink sink_name=talvorin_other rate=44100 channels=2");
  ASSERT_FALSE(moduleIndex.empty());

  auto dispatch = makeThreadDispatch();
  auto queue = dispatch->makeSerialQueue("test.device-change");
  std::atomic<std::thread::id> queueThread{};
  // The first block on the serial queue records its thread; the listener compares each call
  // against it, so offQueue counts calls made on any other thread.
  queue->async([&] { queueThread = std::this_thread::get_id(); });

  std::mutex mutex;
  std::vector<AudioObjectPropertySelector> selectors;
  std::size_t offQueue = 0;
  PropertyListenerID listenerID = 0;
  const OSStatus added = hardware_->addPropertyListener(
      kAudioObjectSystemObject, kDefaultOutput, queue,
      [&](UInt32 count, const AudioObjectPropertyAddress* addresses) {
        std::lock_guard lock(mutex);
        // queueThread is atomic because it is written on the queue and read in the callback
        // without the mutex.
        if (std::this_thread::get_id() != queueThread.load()) ++offQueue;
        for (UInt32 i = 0; i < count; ++i) selectors.push_back(addresses[i].mSelector);
      },
      listenerID);
  ASSERT_EQ(added, noErr);
  // Reads the count under the same mutex the callback takes.
  auto notified = [&] {
    std::lock_guard lock(mutex);
    return selectors.size();
  };

  ASSERT_TRUE(runCommand("pactl set-default-sink talvorin_other"));
  // Waits for exactly one notification: the one switch to talvorin_other.
  EXPECT_TRUE(waitFor([&] { return notified() == 1; }));
  EXPECT_EQ(uidOf(defaultOutput(), kAudioDevicePropertyDeviceUID), "talvorin_other");

  // Setting the same sink again is no change; the switch back is the second notification.
  ASSERT_TRUE(runCommand("pactl set-default-sink talvorin_other"));
  ASSERT_TRUE(runCommand("pactl set-default-sink " + original));
  EXPECT_TRUE(waitFor([&] { return notified() >= 2; }));
  EXPECT_EQ(uidOf(defaultOutput(), kAudioDevicePropertyDeviceUID), original);

  runCommand("pactl unload-module " + moduleIndex);
  std::lock_guard lock(mutex);
  // Exactly two entries, both the default-output selector: a notice for the repeated set of the
  // same sink would have made three.
  EXPECT_EQ(selectors,
            (std::vector<AudioObjectPropertySelector>{kAudioHardwarePropertyDefaultOutputDevice,
                                                      kAudioHardwarePropertyDefaultOutputDevice}));
  EXPECT_EQ(offQueue, 0U);
}

TEST_F(PulseBackendTest, DeviceTapDeliversSteadyCyclesOfWhatTheSinkPlays) {
  const std::string sink = testSink();
  auto capture = std::make_unique<Capture>(*hardware_, deviceTap(sink));

  // Float32, packed, 2 channels: 2 * 4 = 8 bytes per frame, matching the sink's format.
  const AudioStreamBasicDescription format = capture->format();
  EXPECT_EQ(format.mSampleRate, kRate);
  EXPECT_EQ(format.mFormatID, kAudioFormatLinearPCM);
  EXPECT_EQ(format.mFormatFlags, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked);
  EXPECT_EQ(format.mChannelsPerFrame, 2U);
  EXPECT_EQ(format.mBytesPerFrame, 8U);
  EXPECT_EQ(format.mBitsPerChannel, 32U);
  EXPECT_EQ(capture->nominalRate(), kRate);

  ASSERT_EQ(capture->start(2), noErr);
  // The player starts only after the device is running, so the capture hears it from its start.
  ChildProcess player(playerCommand(toneFile(440, 0.5, 2)));
  // Needs a peak of 0.4 in the last 0.1 s, then 50 cycles (about 0.5 s) more, so the tail below is
  // all tone.
  ASSERT_TRUE(capture->hear(0.4F, 50));

  // 24000 frames, 0.5 s of channel 0 at 48000 Hz.
  const std::vector<float> heard = capture->log.tail(24000);
  EXPECT_NEAR(zeroCrossingFrequency(heard, kRate), 440.0, pitchTolerance(440.0));
  EXPECT_NEAR(peakLevel(heard), 0.5F, 0.03F);
  {
    std::lock_guard lock(capture->log.mutex);
    EXPECT_EQ(capture->log.malformed, 0U);
    // Every cycle the procedure saw was a full 480-frame stereo cycle of 3840 bytes.
    EXPECT_TRUE(std::all_of(capture->log.cycleBytes.begin(), capture->log.cycleBytes.end(),
                            [](UInt32 bytes) { return bytes == kCycleFrames * 2 * 4; }));
  }

  // Once deviceStop returns, the IO procedure is never called again, and the record
  // stream is gone from the server.
  ASSERT_EQ(hardware_->deviceStop(capture->device, capture->proc), noErr);
  // Marked only after deviceStop has returned, so any call counted from here on broke the promise
  // above.
  capture->log.markStopped();
  // The tap's record stream must leave the server; zero assumes no other recorder is running.
  EXPECT_TRUE(waitFor([] { return sourceOutputCount() == 0; }));
  EXPECT_EQ(hardware_->destroyIOProcID(capture->device, capture->proc), noErr);
  // Cleared so the destructor does not stop or destroy the procedure a second time.
  capture->proc = nullptr;
  EXPECT_EQ(hardware_->destroyAggregateDevice(capture->device), noErr);
  EXPECT_EQ(hardware_->destroyProcessTap(capture->tap), noErr);
  // Both set back to unknown for the same reason, leaving the destructor nothing to do.
  capture->device = capture->tap = kAudioObjectUnknown;
  std::lock_guard lock(capture->log.mutex);
  EXPECT_EQ(capture->log.callsAfterStop, 0U);
}

TEST_F(PulseBackendTest, DeviceTapOfASinkThatGoesAwayEndsInsteadOfMovingToAnInput) {
  // A 44100 Hz mono sink, so the format checks below prove the tap follows its sink rather than a
  // fixed format.
  const std::string module = commandOutput(
      "pactl load-module module-null-sink sink_name=talvorin_leaving rate=44100 channels=1");
  ASSERT_FALSE(module.empty());
  Capture capture(*hardware_, deviceTap("talvorin_leaving"));
  EXPECT_EQ(capture.format().mSampleRate, 44100.0);
  EXPECT_EQ(capture.format().mChannelsPerFrame, 1U);
  ASSERT_EQ(capture.start(1), noErr);
  // The tap's stream is the only recorder on the server once it starts.
  ASSERT_TRUE(waitFor([] { return sourceOutputCount() == 1; }));

  // Moved, the stream would live on, recording another source.
  ASSERT_TRUE(runCommand("pactl unload-module " + module));
  // The count falling to zero shows the stream ended; had the server moved it to another source,
  // it would still be counted.
  EXPECT_TRUE(waitFor([] { return sourceOutputCount() == 0; }));
  // Stopping a device whose stream the server ended still succeeds.
  EXPECT_EQ(hardware_->deviceStop(capture.device, capture.proc), noErr);
}

// A player that follows the default sink moves at a switch; the old sink's tap holds what it
// records from then on. A tap of the new sink, built when the listener's owner rebuilds (after
// a debounce), starts from the audio of the switch; a switch back in time, or no rebuild at
// all, gets the held audio delivered. Either way no stretch of audio is dropped or doubled.
TEST_F(PulseBackendTest, ASwitchOfTheDefaultSinkDropsNoAudio) {
  const std::string original = testSink();
  const std::string other = "talvorin_next";
  const std::string module = commandOutput("pactl load-module module-null-sink sink_name=" + other +
                                           " rate=48000 channels=2");
  ASSERT_FALSE(module.empty());
  auto dispatch = makeThreadDispatch();
  // Counts every notification; switchTo compares against it to know its own switch was seen.
  std::atomic<int> notices{0};
  PropertyListenerID listenerID = 0;
  ASSERT_EQ(
      hardware_->addPropertyListener(
          kAudioObjectSystemObject, kDefaultOutput, dispatch->makeSerialQueue("test.device-change"),
          [&](UInt32, const AudioObjectPropertyAddress*) { ++notices; }, listenerID),
      noErr);
  // Reads the count before issuing the command, so only a notice after this switch satisfies the
  // wait; false if the command fails or no notice comes in time.
  const auto switchTo = [&](const std::string& sink) {
    const int seen = notices.load();
    return runCommand("pactl set-default-sink " + sink) &&
           waitFor([&] { return notices.load() > seen; });
  };
  // Plays with a 200 ms latency, so the tone keeps playing while the default sink moves under it.
  ChildProcess player({"paplay", "--latency-msec=200", toneFile(440, 0.5, 2)});
  // The number of channel-0 samples logged so far, one per frame delivered.
  const auto frames = [](Capture& capture) {
    std::lock_guard lock(capture.log.mutex);
    return capture.log.firstChannel.size();
  };
  using Clock = std::chrono::steady_clock;
  // Seconds since a start time, on the steady clock so wall-clock changes do not skew them.
  const auto seconds = [](Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
  };
  // 0.1 * 48000 = 4800 frames.
  constexpr double kSlack = 0.1 * kRate;  // frames: the servers' latency and its jitter
  // A held stretch counted against the clock: a PipeWire monitor also drifts from it by up to
  // about 0.1 s when the machine is busy (it skips quanta). A dropped hold is 0.4 s or more.
  const double heldSlack = onPipeWire() ? 2 * kSlack : kSlack;

  enum class After { rebuild, switchBack, nothing };
  // Each round starts from the original sink with a new old tap and then takes one of the three
  // courses.
  for (const After after : {After::rebuild, After::switchBack, After::nothing}) {
    SCOPED_TRACE(static_cast<int>(after));
    // Needed from the second round on: the rebuild round leaves the default on the other sink.
    runCommand("pactl set-default-sink " + original);
    auto old = std::make_unique<Capture>(*hardware_, deviceTap(original));
    ASSERT_EQ(old->start(2), noErr);
    ASSERT_TRUE(old->hear(0.4F, 20));
    // Frames and time are both counted from here, so frames delivered can be set against elapsed
    // time.
    const std::size_t before = frames(*old);
    const auto start = Clock::now();

    ASSERT_TRUE(switchTo(other));
    const double switched = seconds(start);
    if (after == After::switchBack) {
      ASSERT_TRUE(switchTo(original));
    }
    // Waits out the debounce before choosing whether to rebuild, as the helper would.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the helper's debounce

    if (after == After::rebuild) {
      // Taken before the old tap is destroyed, so it counts only what the old tap delivered after
      // the switch began.
      const std::size_t oldFrames = frames(*old) - before;
      old.reset();
      Capture next(*hardware_, deviceTap(other));
      ASSERT_EQ(next.start(2), noErr);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const double elapsed = seconds(start);
      const std::size_t nextFrames = frames(next);
      // The old tap stopped at the switch, the new one began there (how much of the player's
      // audio that keeps, the end-to-end ramp measures).
      EXPECT_LT(static_cast<double>(oldFrames), switched * kRate + kSlack);
      // Old and new together must cover the whole span: for 0.95 s, 45600 frames, give or take
      // 9600.
      EXPECT_NEAR(static_cast<double>(oldFrames + nextFrames), elapsed * kRate, 2 * kSlack);
    } else {
      // Held, then delivered: on the switch back, or once it is clear no rebuild comes.
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      // After about 1.4 s this is near 67200 frames; a held stretch that was dropped leaves 0.4 s
      // or more, 19200 frames, missing.
      EXPECT_NEAR(static_cast<double>(frames(*old) - before), seconds(start) * kRate, heldSlack);
    }
  }
  // Puts the default back and removes the listener before the sink it switched to is unloaded.
  runCommand("pactl set-default-sink " + original);
  EXPECT_EQ(hardware_->removePropertyListener(kAudioObjectSystemObject, kDefaultOutput, listenerID),
            noErr);
  runCommand("pactl unload-module " + module);
}

TEST_F(PulseBackendTest, ProcessTapHearsOnlyItsTargetAndSilenceOnceItEnds) {
  auto target = std::make_unique<ChildProcess>(playerCommand(toneFile(440, 0.4, 2)));
  ChildProcess other(playerCommand(toneFile(1000, 0.4, 2)));
  AudioObjectID targetObject = kAudioObjectUnknown;
  // Both players must have a process object before the tap is built, so the other player is really
  // running and left out, not just not yet started.
  ASSERT_TRUE(waitFor([&] {
    targetObject = processObject(target->pid());
    return targetObject != kAudioObjectUnknown && processObject(other.pid()) != 0;
  }));

  Capture capture(*hardware_, processTap({targetObject}));
  const AudioStreamBasicDescription format = capture.format();
  // A mono mixdown: 1 channel of float32, 4 bytes per frame.
  EXPECT_EQ(format.mChannelsPerFrame, 1U);
  EXPECT_EQ(format.mBytesPerFrame, 4U);
  EXPECT_EQ(format.mFormatFlags, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked);
  // The device's nominal rate agrees with whatever rate the format reports.
  EXPECT_EQ(capture.nominalRate(), format.mSampleRate);

  ASSERT_EQ(capture.start(1), noErr);
  // 0.3 lies under the target's 0.4 peak; the two tones together would peak near 0.8.
  ASSERT_TRUE(capture.hear(0.3F, 50));
  // With the other player mixed in, the peak would near 0.8 and the crossings would not
  // count 440 Hz.
  const std::vector<float> heard = capture.log.tail(24000);
  EXPECT_NEAR(zeroCrossingFrequency(heard, format.mSampleRate), 440.0, pitchTolerance(440.0));
  EXPECT_NEAR(peakLevel(heard), 0.4F, 0.04F);

  // Destroying the target's ChildProcess ends the target player; the test expects its audio to
  // stop in the capture.
  target.reset();
  // The last 4800 frames all zero: the target's audio has ended in the capture.
  EXPECT_TRUE(waitFor([&] { return peakLevel(capture.log.tail(4800)) == 0.0F; }));
  const std::size_t cycles = capture.log.cycleCount();
  // Twenty more cycles after the silence: the device keeps cycling without a target.
  EXPECT_TRUE(waitFor([&] { return capture.log.cycleCount() >= cycles + 20; }));
  // The ended stream's recorder is closed; the device runs on and hears nothing.
  EXPECT_TRUE(waitFor([] { return sourceOutputCount() == 0; }));
  // 9600 frames, 0.2 s at 48000 Hz, still all zero.
  EXPECT_EQ(peakLevel(capture.log.tail(9600)), 0.0F);
  std::lock_guard lock(capture.log.mutex);
  EXPECT_EQ(capture.log.malformed, 0U);
  // Every cycle was a full 480-frame mono cycle of 1920 bytes.
  EXPECT_TRUE(std::all_of(capture.log.cycleBytes.begin(), capture.log.cycleBytes.end(),
                          [](UInt32 bytes) { return bytes == kCycleFrames * 4; }));
}

// A device tap that leaves processes out mixes the sink's streams one by one; the processes it
// leaves out change while it runs, and its cycles never stop.
TEST_F(PulseBackendTest, DeviceTapWithoutSomeProcessesChangesThemInPlace) {
  ChildProcess left(playerCommand(toneFile(440, 0.4, 2)));
  ChildProcess kept(playerCommand(toneFile(1000, 0.4, 2)));
  AudioObjectID leftObject = kAudioObjectUnknown;
  ASSERT_TRUE(waitFor([&] {
    // Both players need process objects first; the left player's object is the one to be excluded
    // later.
    leftObject = processObject(left.pid());
    return leftObject != kAudioObjectUnknown && processObject(kept.pid()) != 0;
  }));

  TapDescription description = deviceTap(testSink());
  description.excludesProcesses = true;  // nothing left out yet
  Capture capture(*hardware_, description);
  EXPECT_EQ(capture.format().mChannelsPerFrame, 1U);
  EXPECT_EQ(capture.nominalRate(), 48000.0);
  ASSERT_EQ(capture.start(1), noErr);
  // 0.6 is reachable only when both 0.4 tones are mixed together.
  ASSERT_TRUE(capture.hear(0.6F, 50));  // both tones: peaks near 0.8

  description.excludedProcesses = {leftObject};
  // Counted before the change, so the check further down can show the same device kept cycling
  // through it.
  const std::size_t before = capture.log.cycleCount();
  ASSERT_EQ(hardware_->setProcessTapDescription(capture.tap, description), noErr);
  // The peak falling under 0.5 shows only one tone is left.
  ASSERT_TRUE(waitFor([&] { return peakLevel(capture.log.tail(4800)) < 0.5F; }));
  ASSERT_TRUE(capture.hear(0.3F, 50));
  const std::vector<float> heard = capture.log.tail(24000);
  // The remaining tone is the kept player's 1000 Hz one, not the excluded 440 Hz one.
  EXPECT_NEAR(zeroCrossingFrequency(heard, 48000.0), 1000.0, pitchTolerance(1000.0));
  EXPECT_NEAR(peakLevel(heard), 0.4F, 0.04F);
  EXPECT_GT(capture.log.cycleCount(), before + 50);  // the same device ran on throughout

  // A tap keeps what it is: no other kind, no other sink.
  TapDescription other = processTap({leftObject});
  // Changing the tap's kind is refused.
  EXPECT_EQ(hardware_->setProcessTapDescription(capture.tap, other), pulse::kBadArgument);
  other = description;
  other.deviceUID = "another_sink";
  // Pointing the tap at another sink is refused too, even though the kind stays the same.
  EXPECT_EQ(hardware_->setProcessTapDescription(capture.tap, other), pulse::kBadArgument);
  std::lock_guard lock(capture.log.mutex);
  EXPECT_EQ(capture.log.malformed, 0U);
}

// A device recorded whole cannot start leaving streams out; a process tap of no process yet
// (a tree that plays nothing) is a clock of silence.
TEST_F(PulseBackendTest, AWholeDeviceTapRefusesAnExclusionAndAnEmptyProcessTapIsSilence) {
  ChildProcess player(playerCommand(toneFile(440, 0.4, 2)));
  AudioObjectID playerObject = kAudioObjectUnknown;
  // The assignment sits inside the condition, so the object found on the last poll is the one
  // kept.
  ASSERT_TRUE(waitFor([&] { return (playerObject = processObject(player.pid())) != 0; }));
  {
    TapDescription description = deviceTap(testSink());
    AudioObjectID tap = kAudioObjectUnknown;
    // Built from deviceTap alone, which leaves excludesProcesses as the description's default.
    ASSERT_EQ(hardware_->createProcessTap(description, tap), noErr);
    description.excludedProcesses = {playerObject};
    // Such a tap cannot start excluding: the operation is reported as unsupported, not as a bad
    // argument.
    EXPECT_EQ(hardware_->setProcessTapDescription(tap, description),
              kAudioHardwareUnsupportedOperationError);
    EXPECT_EQ(hardware_->destroyProcessTap(tap), noErr);
    // Once destroyed, the tap's ID names no object.
    EXPECT_EQ(hardware_->setProcessTapDescription(tap, description), pulse::kNoSuchObject);
  }
  // An empty process list is accepted and gives a device that runs.
  Capture capture(*hardware_, processTap({}));
  ASSERT_EQ(capture.start(1), noErr);
  // 50 cycles arrive with no process to record, and their content is all silence.
  ASSERT_TRUE(waitFor([&] { return capture.log.cycleCount() >= 50; }));
  EXPECT_EQ(peakLevel(capture.log.tail(4800)), 0.0F);
}

// Plays a tone from this very process, through a stream of its own, until stopped.
class OwnPlayback {
 public:
  // The tone plays on a thread of its own, so the test can wait on the capture while this stream
  // writes.
  explicit OwnPlayback(double frequency) {
    thread_ = std::thread([this, frequency] {
      // Mono float32 little-endian at 48000 Hz, the format the process tap below expects.
      const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 48000, 1};
      // Fields in order: maxlength, tlength, prebuf, minreq, fragsize; -1 leaves one to the
      // server. tlength is 48000 * 4 / 10 = 19200 bytes, 0.1 s of mono float.
      pa_buffer_attr attributes{static_cast<std::uint32_t>(-1), 48000 * 4 / 10,
                                static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                                static_cast<std::uint32_t>(-1)};
      // A null server means the default server, so the stream goes through the same server the
      // backend uses.
      pa_simple* stream = pa_simple_new(nullptr, "talvorin-test", PA_STREAM_PLAYBACK, nullptr,
                                        "tone", &format, nullptr, &attributes, nullptr);
      // If the stream cannot be opened the thread ends silently, and the test then fails waiting
      // for the tone.
      if (stream == nullptr) return;
      // 480 samples per write: 10 ms at 48000 Hz.
      std::vector<float> chunk(480);
      std::size_t position = 0;
      // The flag is checked once per chunk; pa_simple_write blocks while the buffer is full, so
      // stopping can take as long as one write.
      while (!stop_) {
        for (float& sample : chunk) {
          // position runs on across chunks, so the sine stays continuous at a peak of 0.3.
          sample = 0.3F * static_cast<float>(std::sin(2.0 * M_PI * frequency *
                                                      static_cast<double>(position++) / 48000.0));
        }
        // A failed write ends playback early and still frees the stream.
        if (pa_simple_write(stream, chunk.data(), chunk.size() * sizeof(float), nullptr) < 0) {
          break;
        }
      }
      pa_simple_free(stream);
    });
  }
  ~OwnPlayback() {
    // The flag is set before the join, or the thread would never leave its loop.
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(PulseBackendTest, ProcessTapPicksUpAStreamOpenedAfterItStarted) {
#if defined(__SANITIZE_THREAD__)
  // Two libpulse contexts in one process share libpulse's lock-free free lists, whose atomics
  // ThreadSanitizer cannot see in the uninstrumented library: it reports their reuse as races.
  GTEST_SKIP() << "a second libpulse context in the process; run without ThreadSanitizer";
#endif
  // This test process has a client (the backend's own) but plays nothing yet.
  const AudioObjectID self = processObject(getpid());
  ASSERT_NE(self, kAudioObjectUnknown);
  Capture capture(*hardware_, processTap({self}));
  ASSERT_EQ(capture.start(1), noErr);

  // Silence keeps coming as steady cycles while the target plays nothing.
  ASSERT_TRUE(waitFor([&] { return capture.log.cycleCount() >= 20; }));
  EXPECT_EQ(peakLevel(capture.log.tail(9600)), 0.0F);

  {
    // The block bounds the playback: leaving it runs the destructor, which stops the stream.
    OwnPlayback playback(660);
    // 0.25 lies under the stream's 0.3 peak.
    ASSERT_TRUE(capture.hear(0.25F, 50));
    EXPECT_NEAR(zeroCrossingFrequency(capture.log.tail(24000), 48000.0), 660.0,
                pitchTolerance(660.0));
  }
  // Once the stream has closed, the capture turns silent again.
  EXPECT_TRUE(waitFor([&] { return peakLevel(capture.log.tail(4800)) == 0.0F; }));
}

TEST_F(PulseBackendTest, ProcessObjectsTellWhoRecordsFromAnInput) {
  const std::string module =
      commandOutput("pactl load-module " + virtualMicrophoneModule("talvorin_mic"));
  ASSERT_FALSE(module.empty());
  // PULSE_PROP gives this recorder's client an application.id, which is read back below.
  auto recorder = std::make_unique<ChildProcess>(
      std::vector<std::string>{"parec", "-d", "talvorin_mic"},
      std::vector<std::string>{"PULSE_PROP=application.id=com.example.recorder"});
  // Records the sink's monitor: capturing output, not input.
  ChildProcess monitorRecorder({"parec", "-d", testSink() + ".monitor"});
  // A process with no client on the server, so it has no process object.
  ChildProcess noClient({"sleep", "30"});

  AudioObjectID recorderObject = kAudioObjectUnknown;
  AudioObjectID monitorObject = kAudioObjectUnknown;
  EXPECT_TRUE(waitFor([&] {
    recorderObject = processObject(recorder->pid());
    monitorObject = processObject(monitorRecorder.pid());
    // Waits until the recorder is both known and shown as running input; the flag can lag behind
    // the object's appearance.
    return recorderObject != 0 && monitorObject != 0 &&
           processValue<UInt32>(recorderObject, kAudioProcessPropertyIsRunningInput) == 1;
  }));
  EXPECT_NE(recorderObject, monitorObject);
  EXPECT_EQ(processObject(noClient.pid()), kAudioObjectUnknown);

  UInt32 size = 0;
  const auto list = global(kAudioHardwarePropertyProcessObjectList);
  ASSERT_EQ(hardware_->getPropertyDataSize(kAudioObjectSystemObject, list, 0, nullptr, size),
            noErr);
  // The size divided by the width of one ID gives the number of process objects.
  std::vector<AudioObjectID> objects(size / sizeof(AudioObjectID));
  ASSERT_EQ(
      hardware_->getPropertyData(kAudioObjectSystemObject, list, 0, nullptr, size, objects.data()),
      noErr);
  EXPECT_NE(std::find(objects.begin(), objects.end(), recorderObject), objects.end());
  EXPECT_NE(std::find(objects.begin(), objects.end(), monitorObject), objects.end());

  // Read as SInt32 so the comparison with pid_t is made at the same width.
  EXPECT_EQ(processValue<SInt32>(recorderObject, kAudioProcessPropertyPID), recorder->pid());
  EXPECT_EQ(processValue<SInt32>(monitorObject, kAudioProcessPropertyPID), monitorRecorder.pid());
  EXPECT_EQ(uidOf(recorderObject, kAudioProcessPropertyBundleID), "com.example.recorder");
  // A client that sets no application.id has an empty bundle ID, and the read still succeeds.
  EXPECT_EQ(uidOf(monitorObject, kAudioProcessPropertyBundleID), "");
  // Capturing what a sink plays is not recording from an input.
  EXPECT_EQ(processValue<UInt32>(monitorObject, kAudioProcessPropertyIsRunningInput), 0U);
  // Asked by PID, the answer is "parec", not the application.id set through PULSE_PROP.
  EXPECT_EQ(hardware_->runningApplicationBundleID(recorder->pid()), "parec");

  const pid_t gone = recorder->pid();
  recorder.reset();
  // Once the process has exited its PID yields no value at all.
  EXPECT_EQ(hardware_->runningApplicationBundleID(gone), std::nullopt);
  // The object still answers after its process has gone; only its input flag falls to 0.
  EXPECT_TRUE(waitFor([&] {
    return processValue<UInt32>(recorderObject, kAudioProcessPropertyIsRunningInput) == 0;
  }));
  runCommand("pactl unload-module " + module);
}

TEST_F(PulseBackendTest, EachFaultHasItsOwnStatus) {
  const AudioObjectID sink = defaultOutput();
  ASSERT_NE(sink, kAudioObjectUnknown);
  // A function cast to an IO procedure ID that was never registered through createIOProcID.
  static OSStatus (*const noProc)(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                                  const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*,
                                  void*) = &CycleLog::ioProc;
  // Provides a real aggregate device for the deviceStart case, so only the procedure ID is wrong
  // there.
  Capture capture(*hardware_, deviceTap(testSink()));

  // Each case runs once, labelled by name in the trace, so a failure names the fault it concerns.
  struct Case {
    const char* name;
    std::function<OSStatus()> call;
    OSStatus expected;
  };
  const std::vector<Case> cases = {
      {"string of an unknown object",
       [&] {
         std::string value;
         return hardware_->getPropertyString(99999, global(kAudioDevicePropertyDeviceUID), value);
       },
       pulse::kNoSuchObject},
      {"unknown selector on the system object",
       [&] {
         UInt32 value = 0, size = sizeof value;
         return hardware_->getPropertyData(kAudioObjectSystemObject,
                                           global(detail::fourCharCode("abcd")), 0, nullptr, size,
                                           &value);
       },
       pulse::kUnknownProperty},
      {"tap UID asked of a sink",
       [&] {
         std::string value;
         return hardware_->getPropertyString(sink, global(kAudioTapPropertyUID), value);
       },
       pulse::kUnknownProperty},
      {"default output into two bytes",
       [&] {
         std::uint16_t value = 0;
         UInt32 size = sizeof value;
         return hardware_->getPropertyData(kAudioObjectSystemObject, kDefaultOutput, 0, nullptr,
                                           size, &value);
       },
       pulse::kBadSize},
      {"process object without a PID qualifier",
       [&] {
         AudioObjectID value = 0;
         UInt32 size = sizeof value;
         return hardware_->getPropertyData(
             kAudioObjectSystemObject, global(kAudioHardwarePropertyTranslatePIDToProcessObject), 0,
             nullptr, size, &value);
       },
       pulse::kBadSize},
      {"device tap of a sink that does not exist",
       [&] {
         AudioObjectID tap = 0;
         return hardware_->createProcessTap(deviceTap("no_such_sink"), tap);
       },
       pulse::kNoSuchSink},
      {"process tap of an unknown process object",
       [&] {
         AudioObjectID tap = 0;
         return hardware_->createProcessTap(processTap({99999}), tap);
       },
       pulse::kNoSuchObject},
      {"aggregate of an unknown tap UID",
       [&] {
         AudioObjectID device = 0;
         const OSStatus status = hardware_->createAggregateDevice(
             {"x", "test.aggregate.unknown", true, true, {{"no-such-tap", true}}}, device);
         // A failed create leaves the output ID unknown.
         EXPECT_EQ(device, kAudioObjectUnknown);
         return status;
       },
       pulse::kUnknownTap},
      {"listener on anything but the default output",
       [&] {
         auto queue = makeThreadDispatch()->makeSerialQueue("test.unused");
         PropertyListenerID id = 0;
         return hardware_->addPropertyListener(
             sink, global(kAudioDevicePropertyDeviceUID), queue,
             [](UInt32, const AudioObjectPropertyAddress*) {}, id);
       },
       pulse::kListenerUnsupported},
      {"start with an IO procedure ID never created",
       [&] { return hardware_->deviceStart(capture.device, noProc); }, pulse::kBadArgument},
  };
  // Every case runs even after one fails, since each check is an expectation.
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(entry.call(), entry.expected);
  }
}

TEST_F(PulseBackendTest, CallsFromOtherThreadsWhileCyclesFlow) {
  Capture capture(*hardware_, deviceTap(testSink()));
  ASSERT_EQ(capture.start(2), noErr);
  // Waits for the cycles to flow before the other threads start calling in.
  ASSERT_TRUE(waitFor([&] { return capture.log.cycleCount() >= 5; }));

  std::atomic<int> failures{0};
  // 50 reads of the default output and its UID, made while cycles run and the starter thread
  // works.
  std::thread reader([&] {
    for (int i = 0; i < 50; ++i) {
      const AudioObjectID device = defaultOutput();
      std::string uid;
      if (device == kAudioObjectUnknown ||
          hardware_->getPropertyString(device, global(kAudioDevicePropertyDeviceUID), uid) !=
              noErr) {
        ++failures;
      }
    }
  });
  // Twenty stop-and-start pairs from another thread; each must succeed while reads go on.
  std::thread starter([&] {
    for (int i = 0; i < 20; ++i) {
      if (hardware_->deviceStop(capture.device, capture.proc) != noErr) ++failures;
      if (hardware_->deviceStart(capture.device, capture.proc) != noErr) ++failures;
    }
  });
  reader.join();
  starter.join();
  EXPECT_EQ(failures.load(), 0);

  // The starter's last call was a start, so cycles must resume after the threads join.
  const std::size_t cycles = capture.log.cycleCount();
  EXPECT_TRUE(waitFor([&] { return capture.log.cycleCount() >= cycles + 5; }));
  ASSERT_EQ(hardware_->deviceStop(capture.device, capture.proc), noErr);
  // Marked after the final stop has returned; no call may follow it.
  capture.log.markStopped();
  EXPECT_TRUE(waitFor([] { return sourceOutputCount() == 0; }));
  std::lock_guard lock(capture.log.mutex);
  EXPECT_EQ(capture.log.callsAfterStop, 0U);
  EXPECT_EQ(capture.log.malformed, 0U);
}

// A server of its own, so that it can be taken away.
TEST_F(PulseBackendTest, AServerThatGoesAwayMakesEveryCallFailWithoutHanging) {
  // A server owned by this test, so destroying it takes the connection away.
  auto server = std::make_unique<OwnServer>();
  ASSERT_TRUE(server->ready());
  hardware_.reset();  // one connection in the process at a time
  auto hardware = makePulseAudioHardware();
  server->restoreEnvironment();

  AudioObjectID device = kAudioObjectUnknown;
  UInt32 size = sizeof device;
  ASSERT_EQ(hardware->getPropertyData(kAudioObjectSystemObject, kDefaultOutput, 0, nullptr, size,
                                      &device),
            noErr);
  std::string sink;
  ASSERT_EQ(hardware->getPropertyString(device, global(kAudioDevicePropertyDeviceUID), sink),
            noErr);
  Capture capture(*hardware, deviceTap(sink));
  ASSERT_EQ(capture.start(2), noErr);
  ASSERT_TRUE(waitFor([&] { return capture.log.cycleCount() >= 5; }));

  // The loss is announced as the device no longer alive.
  auto dispatch = makeThreadDispatch();
  auto queue = dispatch->makeSerialQueue("test.loss");
  std::atomic<int> deathNotices{0};
  PropertyListenerID listenerID = 0;
  // Listens for the aggregate device's alive state: that is how the lost server shows.
  ASSERT_EQ(hardware->addPropertyListener(
                capture.device, global(kAudioDevicePropertyDeviceIsAlive), queue,
                [&](UInt32, const AudioObjectPropertyAddress*) { ++deathNotices; }, listenerID),
            noErr);

  // Destroying OwnServer ends the server under a running capture.
  server.reset();
  // Exactly one notice, not one per lost call.
  EXPECT_TRUE(waitFor([&] { return deathNotices.load() == 1; }));
  // Polls until the read reports the server as unreachable, rather than hanging.
  EXPECT_TRUE(waitFor([&] {
    UInt32 readSize = sizeof device;
    return hardware->getPropertyData(kAudioObjectSystemObject, kDefaultOutput, 0, nullptr, readSize,
                                     &device) == pulse::kServerUnreachable;
  }));
  AudioObjectID tap = kAudioObjectUnknown;
  EXPECT_EQ(hardware->createProcessTap(deviceTap(sink), tap), pulse::kServerUnreachable);
  EXPECT_EQ(hardware->deviceStop(capture.device, capture.proc), pulse::kServerUnreachable);
  const std::size_t cycles = capture.log.cycleCount();
  // Starting again fails at once, and no cycle reaches the procedure after it.
  EXPECT_EQ(hardware->deviceStart(capture.device, capture.proc), pulse::kServerUnreachable);
  EXPECT_EQ(capture.log.cycleCount(), cycles);
}

// A server that is killed and started again on the same socket: the backend connects again by
// itself, says the service restarted, and what was built on the old connection stays dead.
TEST_F(PulseBackendTest, AServerRestartedOnItsSocketIsFoundAgain) {
  // As in the test above: a server of its own, and the fixture's backend dropped before this one
  // is made.
  auto server = std::make_unique<OwnServer>();
  ASSERT_TRUE(server->ready());
  hardware_.reset();
  auto hardware = makePulseAudioHardware();
  server->restoreEnvironment();
  // Shadows the fixture helper: reads go through this test's backend, not hardware_.
  auto defaultOutput = [&] {
    AudioObjectID device = kAudioObjectUnknown;
    UInt32 size = sizeof device;
    EXPECT_EQ(hardware->getPropertyData(kAudioObjectSystemObject, kDefaultOutput, 0, nullptr, size,
                                        &device),
              noErr);
    return device;
  };
  auto dispatch = makeThreadDispatch();
  auto queue = dispatch->makeSerialQueue("test.restart");
  // Declared after hardware, so these counters outlive the block but not the backend, which the
  // reset at the end deals with.
  std::atomic<int> restarts{0};
  std::atomic<int> deaths{0};
  {
    const AudioObjectID device = defaultOutput();
    std::string sink;
    ASSERT_EQ(hardware->getPropertyString(device, global(kAudioDevicePropertyDeviceUID), sink),
              noErr);
    Capture capture(*hardware, deviceTap(sink));
    ASSERT_EQ(capture.start(2), noErr);
    ASSERT_TRUE(waitFor([&] { return capture.log.cycleCount() >= 5; }));

    PropertyListenerID restartID = 0;
    PropertyListenerID deathID = 0;
    ASSERT_EQ(hardware->addPropertyListener(
                  kAudioObjectSystemObject, global(kAudioHardwarePropertyServiceRestarted), queue,
                  [&](UInt32, const AudioObjectPropertyAddress*) { ++restarts; }, restartID),
              noErr);
    ASSERT_EQ(hardware->addPropertyListener(
                  capture.device, global(kAudioDevicePropertyDeviceIsAlive), queue,
                  [&](UInt32, const AudioObjectPropertyAddress*) { ++deaths; }, deathID),
              noErr);

    ASSERT_TRUE(server->kill());
    // The kill is announced once as the device no longer alive.
    EXPECT_TRUE(waitFor([&] { return deaths.load() == 1; }));
    // Relaunched on the same socket, the backend finds it by itself and announces a service
    // restart once.
    ASSERT_TRUE(server->relaunch());
    EXPECT_TRUE(waitFor([&] { return restarts.load() == 1; }));

    // Calls work again; the old device stays dead; a new capture records.
    // The same sink name keeps its object. PipeWire's session manager names the default a
    // moment after the server answers again.
    EXPECT_TRUE(waitFor([&] { return defaultOutput() == device; }));
    UInt32 alive = 1;
    UInt32 size = sizeof alive;
    EXPECT_EQ(hardware->getPropertyData(capture.device, global(kAudioDevicePropertyDeviceIsAlive),
                                        0, nullptr, size, &alive),
              noErr);
    // The read succeeds and says the device built on the old connection is dead.
    EXPECT_EQ(alive, 0U);
    // The old IO procedure cannot be started on the new connection; the status is a stream
    // failure, not unreachable.
    EXPECT_EQ(hardware->deviceStart(capture.device, capture.proc), pulse::kStreamFailed);
    // A new tap and aggregate on the same sink work over the new connection.
    Capture again(*hardware, deviceTap(sink));
    ASSERT_EQ(again.start(2), noErr);
    EXPECT_TRUE(waitFor([&] { return again.log.cycleCount() >= 5; }));
    // The new connection brings no second death notice.
    EXPECT_EQ(deaths.load(), 1);
    EXPECT_EQ(
        hardware->removePropertyListener(kAudioObjectSystemObject,
                                         global(kAudioHardwarePropertyServiceRestarted), restartID),
        noErr);
  }
  // The backend is destroyed before the queue, dispatch and counters declared after it, which its
  // still-registered death listener refers to.
  hardware.reset();
}

}  // namespace
}  // namespace talvorin::testing
