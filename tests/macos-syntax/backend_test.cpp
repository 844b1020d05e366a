// The macOS backend's C++ half against a counting stand-in for Core Foundation, Core Audio and
// GCD: what each call passes through, and that every Core Foundation object it creates or is
// handed is released exactly once, on every path.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fake_apple.hpp"
#include "platform/macos/core_audio_hardware.hpp"
#include "platform/macos/gcd_dispatch.hpp"

namespace talvorin {
namespace {

namespace fake = testing::fake_apple;
using nlohmann::json;

// Fixture used by every test here. SetUp clears all recorded calls and counters, and TearDown
// fails the test if any Core Foundation object the backend created or received is still alive, or
// was released more than once.
class MacBackendTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
  void TearDown() override {
    EXPECT_EQ(fake::liveObjects(), 0) << "a Core Foundation object was not released";
    EXPECT_EQ(fake::badReleases(), 0) << "a Core Foundation object was released once too often";
  }

  CoreAudioHardware hardware;
};

// Both property reads must hand Core Audio the caller's object, address, qualifier pointer and
// size unchanged, and return its status and size as they are. The size hook reports an error
// together with a size of 12, which shows that a failing status is passed back and the size it
// wrote is still kept.
TEST_F(MacBackendTest, PropertyReadsPassSizesQualifierAndStatusStraightThrough) {
  const pid_t pid = 4242;
  // Writes object 77 and shrinks the size from the 16 the caller offered to 4, so the checks below
  // can see both values come back.
  fake::host().propertyData = [](const fake::PropertyRead&, UInt32& ioSize, void* data) {
    const AudioObjectID object = 77;
    std::memcpy(data, &object, sizeof object);
    ioSize = sizeof object;
    return OSStatus{noErr};
  };
  fake::host().propertyDataSize = [](const fake::PropertyRead&, UInt32& size) {
    size = 12;
    return OSStatus{kAudioHardwareBadObjectError};
  };
  const AudioObjectPropertyAddress translate = propertyAddress(
      kAudioHardwarePropertyTranslatePIDToProcessObject, kAudioObjectPropertyScopeGlobal);

  AudioObjectID processObject = 0;
  // Starts at 16, larger than an AudioObjectID. The recorded dataSize of 16 proves the caller's
  // size went in, and the final 4 proves the returned size came out.
  UInt32 size = 16;
  EXPECT_EQ(hardware.getPropertyData(kAudioObjectSystemObject, translate, sizeof pid, &pid, size,
                                     &processObject),
            noErr);
  EXPECT_EQ(processObject, 77u);
  EXPECT_EQ(size, sizeof(AudioObjectID));

  // Starts at 0, so the 12 written by the hook is visible after the call.
  UInt32 listSize = 0;
  EXPECT_EQ(hardware.getPropertyDataSize(5, translate, 0, nullptr, listSize),
            kAudioHardwareBadObjectError);
  EXPECT_EQ(listSize, 12u);

  ASSERT_EQ(fake::host().reads.size(), 2u);
  const fake::PropertyRead& read = fake::host().reads[0];
  EXPECT_EQ(read.object, AudioObjectID{kAudioObjectSystemObject});
  EXPECT_EQ(read.address.mSelector, kAudioHardwarePropertyTranslatePIDToProcessObject);
  EXPECT_EQ(read.address.mScope, kAudioObjectPropertyScopeGlobal);
  // The address was built from selector and scope only, so the element must have been filled in as
  // the main element.
  EXPECT_EQ(read.address.mElement, kAudioObjectPropertyElementMain);
  EXPECT_EQ(read.qualifierSize, sizeof pid);
  // The qualifier is compared by address: the same pointer reaches Core Audio, not a copy of the
  // pid.
  EXPECT_EQ(read.qualifier, &pid);
  EXPECT_EQ(read.dataSize, 16u);
  EXPECT_EQ(fake::host().reads[1].object, 5u);
}

// One path through a string read. status is what the read returns; slotFilled says whether a
// string is written into the result slot at all; directPointer says whether the string offers its
// bytes directly or must be converted into a buffer.
struct StringCase {
  const char* name;
  OSStatus status;
  bool slotFilled;
  bool directPointer;
  std::string text;
  std::string expected;  // the out value after the call; it starts as "before"
};

void PrintTo(const StringCase& c, std::ostream* os) {
  *os << c.name;
}

class StringPropertyTest : public MacBackendTest,
                           public ::testing::WithParamInterface<StringCase> {};

TEST_P(StringPropertyTest, ConvertsToUtf8AndReleasesTheStringOnEveryPath) {
  const StringCase& c = GetParam();
  // Captures the case by reference; the value GetParam returns outlives the test body, so the hook
  // may read it whenever the backend calls it.
  fake::host().propertyData = [&c](const fake::PropertyRead&, UInt32& ioSize, void* data) {
    // A filled slot holds a newly created, tracked string. TearDown fails if any path, the failing
    // ones included, leaves it unreleased.
    const CFStringRef value = c.slotFilled ? fake::makeString(c.text, c.directPointer) : nullptr;
    std::memcpy(data, &value, sizeof value);
    ioSize = sizeof value;
    return c.status;
  };

  // Starting from a non-empty value shows whether the call overwrote it: only successful reads
  // may.
  std::string value = "before";
  EXPECT_EQ(hardware.getPropertyString(
                42, propertyAddress(kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal),
                value),
            c.status);
  EXPECT_EQ(value, c.expected);

  ASSERT_EQ(fake::host().reads.size(), 1u);
  EXPECT_EQ(fake::host().reads[0].object, 42u);
  EXPECT_EQ(fake::host().reads[0].address.mSelector, kAudioDevicePropertyDeviceUID);
  // The read offers exactly the size of one CFStringRef, 8 bytes on a 64-bit target, and no
  // qualifier.
  EXPECT_EQ(fake::host().reads[0].dataSize, 8u);
  EXPECT_EQ(fake::host().reads[0].qualifierSize, 0u);
}

// direct reads through CFStringGetCStringPtr; copied converts through a buffer, with bytes outside
// ASCII; emptyString has length 0 and so a maximum size estimate of 0; nullSlot succeeds with no
// string and must give an empty result. The two failing cases leave the out value at before, even
// when a string was written that still has to be released.
INSTANTIATE_TEST_SUITE_P(
    Paths, StringPropertyTest,
    ::testing::Values(
        StringCase{"direct", noErr, true, true, "BuiltInSpeakerDevice", "BuiltInSpeakerDevice"},
        StringCase{"copied", noErr, true, false,
                   "Lautsprecher \xE2\x80\x93 K\xC3\xBC"
                   "che",
                   "Lautsprecher \xE2\x80\x93 K\xC3\xBC"
                   "che"},
        StringCase{"emptyString", noErr, true, false, "", ""},
        StringCase{"nullSlot", noErr, false, true, "", ""},
        StringCase{"failedButFilled", kAudioHardwareUnknownPropertyError, true, true, "stale",
                   "before"},
        StringCase{"failedEmpty", kAudioHardwareBadObjectError, false, true, "", "before"}),
    [](const ::testing::TestParamInfo<StringCase>& info) { return info.param.name; });

// Runs aggregate-device creation once with success and once with a failing status. The description
// must be the same either way and released either way, which TearDown checks.
class AggregateDeviceTest : public MacBackendTest,
                            public ::testing::WithParamInterface<OSStatus> {};

TEST_P(AggregateDeviceTest, DictionaryHoldsExactlyTheFiveKeysAndIsReleased) {
  fake::host().createAggregateStatus = GetParam();
  fake::host().nextAggregateID = 91;
  AggregateDeviceDescription description;
  description.name = "Talvorin System Audio Capture";
  description.uid = "com.talvorin.audio-helper.aggregate.0F2C";
  description.isPrivate = true;
  description.tapAutoStart = false;
  // One tap with drift compensation on; the expected JSON shows it becomes an array holding one
  // dictionary with uid and drift keys.
  description.taps = {{"tap-uid", true}};

  AudioObjectID deviceID = 0;
  EXPECT_EQ(hardware.createAggregateDevice(description, deviceID), GetParam());
  // The device ID is written only when creation succeeds; on failure it keeps its starting 0.
  EXPECT_EQ(deviceID, GetParam() == noErr ? 91u : 0u);

  ASSERT_EQ(fake::host().aggregateDescriptions.size(), 1u);
  // The dictionary was converted to JSON during the call, so this compares keys, value types and
  // nesting. The flags must be the Core Foundation boolean constants, and no sixth key may appear.
  EXPECT_EQ(fake::host().aggregateDescriptions[0],
            (json{{"name", "Talvorin System Audio Capture"},
                  {"uid", "com.talvorin.audio-helper.aggregate.0F2C"},
                  {"private", true},
                  {"tapautostart", false},
                  {"taps", json::array({{{"uid", "tap-uid"}, {"drift", true}}})}}));
}

INSTANTIATE_TEST_SUITE_P(Statuses, AggregateDeviceTest,
                         ::testing::Values(OSStatus{noErr},
                                           OSStatus{kAudioHardwareIllegalOperationError}));

TEST_F(MacBackendTest, IOProceduresPassDeviceAndProcedureThrough) {
  // Static, so its address is stable and non-null; it serves only as client data, and the recorded
  // call string reports that it was present.
  static int marker = 0;
  // A captureless lambda converts to a function pointer. Its address becomes the ID handed back,
  // so later calls can be checked for passing that same ID.
  fake::host().nextIOProcID = [](AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                                 const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*,
                                 void*) { return OSStatus{noErr}; };
  AudioDeviceIOProcID procID = nullptr;
  EXPECT_EQ(
      hardware.createIOProcID(
          7,
          [](AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
             AudioBufferList*, const AudioTimeStamp*, void*) { return OSStatus{noErr}; },
          &marker, procID),
      noErr);
  EXPECT_EQ(procID, fake::host().nextIOProcID);
  hardware.deviceStart(7, procID);
  hardware.deviceStop(7, procID);
  hardware.destroyIOProcID(7, procID);
  hardware.destroyAggregateDevice(7);
  // Each entry, in call order, records whether procedure and client data were non-null and whether
  // the ID passed matched the one created.
  EXPECT_EQ(
      fake::host().ioCalls,
      (std::vector<std::string>{"create 7 with proc and client data", "start 7 same proc",
                                "stop 7 same proc", "destroy 7 same proc", "destroy aggregate 7"}));
}

// A queue that is not GCD's, as a test or another platform would make it.
class ForeignQueue final : public DispatchQueue {
 public:
  const std::string& label() const noexcept override { return label_; }
  // Drops the work: this queue is only ever offered where a GCD queue is required.
  void async(std::function<void()>) override {}
  void asyncAfter(double, std::shared_ptr<DispatchWorkItem>) override {}

 private:
  std::string label_ = "foreign";
};

// The default output device address on the system object, used by every listener test below.
const AudioObjectPropertyAddress kDefaultOutput =
    propertyAddress(kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal);

// A listener registered on the GCD queue the caller made must receive a two-address notification
// with count 2 and the full array.
TEST_F(MacBackendTest, ListenerIsDeliveredOnTheCapturesGcdQueue) {
  const auto dispatch = makeGcdDispatch();
  const std::shared_ptr<DispatchQueue> queue = dispatch->makeSerialQueue("com.talvorin.changes");

  std::vector<UInt32> calls;
  PropertyListenerID id = 0;
  EXPECT_EQ(hardware.addPropertyListener(
                kAudioObjectSystemObject, kDefaultOutput, queue,
                [&calls](UInt32 count, const AudioObjectPropertyAddress* addresses) {
                  calls.push_back(count);
                  // Reading the second address shows that the whole array, not only its first
                  // entry, was passed on.
                  calls.push_back(addresses[1].mSelector);
                },
                id),
            noErr);
  // 0 is never handed out as an ID; the removal tests use it as an ID that names nothing.
  EXPECT_NE(id, PropertyListenerID{0});
  // The held block is called at once, so the callback has already run when this returns.
  fake::notify(kAudioObjectSystemObject, {kDefaultOutput, kDefaultOutput});

  ASSERT_EQ(fake::host().listeners.size(), 1u);
  EXPECT_EQ(fake::host().listeners[0].object, AudioObjectID{kAudioObjectSystemObject});
  EXPECT_EQ(fake::host().listeners[0].address.mSelector, kAudioHardwarePropertyDefaultOutputDevice);
  // The queue handed to Core Audio is the very GCD queue made above, identified by its label.
  EXPECT_EQ(fake::labelOf(fake::host().listeners[0].queue), "com.talvorin.changes");
  EXPECT_EQ(calls, (std::vector<UInt32>{2u, UInt32{kAudioHardwarePropertyDefaultOutputDevice}}));
  // Removing here also drops the held block copy before the next reset checks for leftovers.
  EXPECT_EQ(hardware.removePropertyListener(kAudioObjectSystemObject, kDefaultOutput, id), noErr);
}

// Two listeners share one address but use different queues. Removing one must hand Core Audio
// exactly the block pointer and queue it got at registration, because a removal is matched by
// pointer identity.
TEST_F(MacBackendTest, RemovalPassesTheVeryBlockAndQueueTheRegistrationPassed) {
  const auto dispatch = makeGcdDispatch();
  const auto changes = dispatch->makeSerialQueue("com.talvorin.changes");
  const auto other = dispatch->makeSerialQueue("com.talvorin.other");
  std::vector<std::string> heard;
  PropertyListenerID first = 0;
  PropertyListenerID second = 0;
  ASSERT_EQ(
      hardware.addPropertyListener(
          kAudioObjectSystemObject, kDefaultOutput, changes,
          [&heard](UInt32, const AudioObjectPropertyAddress*) { heard.push_back("first"); }, first),
      noErr);
  ASSERT_EQ(hardware.addPropertyListener(
                kAudioObjectSystemObject, kDefaultOutput, other,
                [&heard](UInt32, const AudioObjectPropertyAddress*) { heard.push_back("second"); },
                second),
            noErr);
  EXPECT_NE(first, second);
  ASSERT_EQ(fake::host().listeners.size(), 2u);
  // Each registration gets its own block; otherwise a removal could not name one of them apart
  // from the other.
  EXPECT_NE(fake::host().listeners[0].block, fake::host().listeners[1].block);

  EXPECT_EQ(hardware.removePropertyListener(kAudioObjectSystemObject, kDefaultOutput, first),
            noErr);
  ASSERT_EQ(fake::host().removals.size(), 1u);
  const fake::ListenerCall& removal = fake::host().removals[0];
  EXPECT_EQ(removal.object, AudioObjectID{kAudioObjectSystemObject});
  EXPECT_EQ(removal.address.mSelector, kAudioHardwarePropertyDefaultOutputDevice);
  EXPECT_EQ(removal.block, fake::host().listeners[0].block);
  EXPECT_EQ(removal.queue, fake::host().listeners[0].queue);
  // Only the second registration is still held.
  EXPECT_EQ(fake::registeredListeners(), 1);

  fake::notify(kAudioObjectSystemObject, {kDefaultOutput});
  EXPECT_EQ(heard, std::vector<std::string>{"second"});

  // An ID that names no registration, the removed one included, is refused before Core Audio
  // is asked: there is no block to name it by.
  for (const PropertyListenerID unknown : {first, PropertyListenerID{0}, second + 1}) {
    // Tries the ID already removed, 0, and an ID never issued.
    EXPECT_EQ(hardware.removePropertyListener(kAudioObjectSystemObject, kDefaultOutput, unknown),
              kAudioHardwareIllegalOperationError);
  }
  // Still one: none of the refused IDs reached Core Audio.
  EXPECT_EQ(fake::host().removals.size(), 1u);

  EXPECT_EQ(hardware.removePropertyListener(kAudioObjectSystemObject, kDefaultOutput, second),
            noErr);
  ASSERT_EQ(fake::host().removals.size(), 2u);
  EXPECT_EQ(fake::host().removals[1].block, fake::host().listeners[1].block);
  EXPECT_EQ(fake::labelOf(fake::host().removals[1].queue), "com.talvorin.other");
  EXPECT_EQ(fake::registeredListeners(), 0);
  // Every block copy, the backend's and the held one, has been released exactly once.
  EXPECT_EQ(fake::liveBlocks(), 0) << "a block copy was not released";
  EXPECT_EQ(fake::badBlockReleases(), 0);
}

// A notification copied before removal holds its own block reference. After removal, the block and
// the callback it captured must live on until that notification runs, while the queue may be
// released at once.
TEST_F(MacBackendTest, ANotificationQueuedBeforeRemovalStillFindsItsListener) {
  const auto dispatch = makeGcdDispatch();
  auto queue = dispatch->makeSerialQueue("com.talvorin.changes");
  // Weak pointers watch the queue and the captured token without keeping either alive.
  const std::weak_ptr<DispatchQueue> queueAlive = queue;
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> listenerAlive = token;
  int calls = 0;
  PropertyListenerID id = 0;
  ASSERT_EQ(hardware.addPropertyListener(
                kAudioObjectSystemObject, kDefaultOutput, std::move(queue),
                [token = std::move(token), &calls](UInt32, const AudioObjectPropertyAddress*) {
                  // The token holds 0, so each delivery adds exactly 1.
                  calls += 1 + *token;
                },
                id),
            noErr);
  // Registered, the listener and its queue live on although the caller kept neither.
  EXPECT_FALSE(queueAlive.expired());
  EXPECT_FALSE(listenerAlive.expired());

  fake::queueNotification(kAudioObjectSystemObject, {kDefaultOutput});
  EXPECT_EQ(hardware.removePropertyListener(kAudioObjectSystemObject, kDefaultOutput, id), noErr);
  // On removal the backend let go of the queue, and nothing else held it.
  EXPECT_TRUE(queueAlive.expired());
  EXPECT_FALSE(listenerAlive.expired()) << "the queued notification needs the listener";
  // One block remains: the reference taken when the notification was queued.
  EXPECT_EQ(fake::liveBlocks(), 1);

  fake::runQueuedNotifications();
  EXPECT_EQ(calls, 1);
  // Running the notification dropped the last block reference, and disposing the block destroyed
  // the captured token.
  EXPECT_TRUE(listenerAlive.expired());
  EXPECT_EQ(fake::liveBlocks(), 0) << "a block copy was not released";
  EXPECT_EQ(fake::badBlockReleases(), 0);
}

// When Core Audio refuses a registration, the backend must release the block and the queue and
// give out no ID. A later removal must then be refused without asking Core Audio.
TEST_F(MacBackendTest, AFailedAddLeavesNothingRegistered) {
  fake::host().addListenerStatus = kAudioHardwareBadObjectError;
  const auto dispatch = makeGcdDispatch();
  PropertyListenerID id = 0;
  EXPECT_EQ(hardware.addPropertyListener(
                kAudioObjectSystemObject, kDefaultOutput,
                dispatch->makeSerialQueue("com.talvorin.changes"),
                [](UInt32, const AudioObjectPropertyAddress*) {}, id),
            kAudioHardwareBadObjectError);
  EXPECT_EQ(id, PropertyListenerID{0});
  EXPECT_EQ(fake::liveBlocks(), 0) << "the refused block was not released";
  EXPECT_EQ(fake::badBlockReleases(), 0);
  // The queue was released exactly once, when the refused registration was undone.
  EXPECT_EQ(fake::host().queuesReleased, std::vector<std::string>{"com.talvorin.changes"});
  EXPECT_EQ(hardware.removePropertyListener(kAudioObjectSystemObject, kDefaultOutput, 1),
            kAudioHardwareIllegalOperationError);
  // The refused removal never reached Core Audio.
  EXPECT_TRUE(fake::host().removals.empty());
}

// A removal Core Audio refuses must leave the registration and its block in place. A second
// removal with the same ID can then succeed and pass the same block again.
TEST_F(MacBackendTest, ARemovalCoreAudioRefusesKeepsTheRegistrationForAnotherTry) {
  const auto dispatch = makeGcdDispatch();
  PropertyListenerID id = 0;
  ASSERT_EQ(hardware.addPropertyListener(
                kAudioObjectSystemObject, kDefaultOutput,
                dispatch->makeSerialQueue("com.talvorin.changes"),
                [](UInt32, const AudioObjectPropertyAddress*) {}, id),
            noErr);
  fake::host().removeListenerStatus = kAudioHardwareUnspecifiedError;
  EXPECT_EQ(hardware.removePropertyListener(kAudioObjectSystemObject, kDefaultOutput, id),
            kAudioHardwareUnspecifiedError);
  // The refused removal released nothing.
  EXPECT_EQ(fake::badBlockReleases(), 0);

  fake::host().removeListenerStatus = noErr;
  EXPECT_EQ(hardware.removePropertyListener(kAudioObjectSystemObject, kDefaultOutput, id), noErr);
  ASSERT_EQ(fake::host().removals.size(), 2u);
  EXPECT_EQ(fake::host().removals[1].block, fake::host().listeners[0].block);
  EXPECT_EQ(fake::registeredListeners(), 0);
  EXPECT_EQ(fake::liveBlocks(), 0);
  EXPECT_EQ(fake::badBlockReleases(), 0);
}

// Destroying the backend removes each listener still registered, using the block and queue it was
// registered with, and releases the queue.
TEST_F(MacBackendTest, ListenersStillRegisteredAreRemovedWithTheBackend) {
  const auto dispatch = makeGcdDispatch();
  {
    CoreAudioHardware backend;
    PropertyListenerID id = 0;
    ASSERT_EQ(backend.addPropertyListener(
                  kAudioObjectSystemObject, kDefaultOutput,
                  dispatch->makeSerialQueue("com.talvorin.changes"),
                  [](UInt32, const AudioObjectPropertyAddress*) {}, id),
              noErr);
  }
  ASSERT_EQ(fake::host().removals.size(), 1u);
  EXPECT_EQ(fake::host().removals[0].block, fake::host().listeners[0].block);
  EXPECT_EQ(fake::host().removals[0].queue, fake::host().listeners[0].queue);
  EXPECT_EQ(fake::registeredListeners(), 0);
  EXPECT_EQ(fake::liveBlocks(), 0);
  EXPECT_EQ(fake::host().queuesReleased, std::vector<std::string>{"com.talvorin.changes"});
}

// A queue that is not a GCD queue is refused with kAudio_ParamError, before anything is registered
// or any block is copied.
TEST_F(MacBackendTest, ListenerOnAQueueCoreAudioCannotDeliverToIsRefused) {
  PropertyListenerID id = 0;
  EXPECT_EQ(hardware.addPropertyListener(
                kAudioObjectSystemObject, kDefaultOutput, std::make_shared<ForeignQueue>(),
                [](UInt32, const AudioObjectPropertyAddress*) {}, id),
            kAudio_ParamError);
  EXPECT_TRUE(fake::host().listeners.empty());
  EXPECT_EQ(fake::liveBlocks(), 0);
}

// makeSerialQueue creates a labelled serial GCD queue. The queue is released only when its last
// shared pointer goes, here at the end of the inner scope.
TEST_F(MacBackendTest, SerialQueuesAreLabelledGcdQueuesReleasedWithTheirOwner) {
  const auto dispatch = makeGcdDispatch();
  {
    const auto queue = dispatch->makeSerialQueue("com.talvorin.output");
    EXPECT_EQ(queue->label(), "com.talvorin.output");
    int runs = 0;
    queue->async([&runs] { ++runs; });
    // dispatch_async runs the block before returning, so the count is already 1.
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(fake::host().queuesReleased.empty());
  }
  EXPECT_EQ(fake::host().queuesCreated, std::vector<std::string>{"com.talvorin.output"});
  EXPECT_EQ(fake::host().queuesSerial, std::vector<bool>{true});
  ASSERT_EQ(fake::host().submissions.size(), 1u);
  EXPECT_EQ(fake::host().submissions[0].queueLabel, "com.talvorin.output");
  EXPECT_FALSE(fake::host().submissions[0].delayed);
  EXPECT_EQ(fake::host().queuesReleased, std::vector<std::string>{"com.talvorin.output"});
}

// A delay in seconds, and the nanosecond offset the deadline is expected to carry.
struct DelayCase {
  double seconds;
  std::int64_t nanoseconds;
};

void PrintTo(const DelayCase& c, std::ostream* os) {
  *os << c.seconds << " s";
}

class DelayedItemTest : public MacBackendTest, public ::testing::WithParamInterface<DelayCase> {};

// dispatch_after runs each submitted block at once, and both items are submitted. The cancelled
// one must not change the count, so each item checks its own cancellation when it runs.
TEST_P(DelayedItemTest, DeadlineIsNowPlusTheDelayAndTheItemDecidesWhetherItRuns) {
  const auto dispatch = makeGcdDispatch();
  const auto queue = dispatch->makeSerialQueue("com.talvorin.changes");
  int runs = 0;
  const auto kept = std::make_shared<DispatchWorkItem>([&runs] { ++runs; });
  const auto cancelled = std::make_shared<DispatchWorkItem>([&runs] { runs += 100; });
  cancelled->cancel();

  queue->asyncAfter(GetParam().seconds, kept);
  queue->asyncAfter(GetParam().seconds, cancelled);

  EXPECT_EQ(runs, 1);
  ASSERT_EQ(fake::host().submissions.size(), 2u);
  for (const fake::Submission& submission : fake::host().submissions) {
    EXPECT_TRUE(submission.delayed);
    EXPECT_EQ(submission.queueLabel, "com.talvorin.changes");
    // dispatch_time adds the delta to its base, so the recorded deadline equals the delay only
    // when the base is DISPATCH_TIME_NOW, which is 0.
    EXPECT_EQ(submission.delayNanoseconds, GetParam().nanoseconds);
  }
}

// 0.4 s gives 400,000,000 ns. Zero, negative and NaN delays become 0. An infinite delay becomes
// 100 years: 100 × 365 × 24 × 3600 × 10^9 = 3,153,600,000,000,000,000 ns, which fits below the
// signed 64-bit maximum of about 9.22 × 10^18.
INSTANTIATE_TEST_SUITE_P(
    Delays, DelayedItemTest,
    ::testing::Values(DelayCase{0.4, 400'000'000}, DelayCase{0.0, 0}, DelayCase{-1.0, 0},
                      DelayCase{std::numeric_limits<double>::quiet_NaN(), 0},
                      DelayCase{std::numeric_limits<double>::infinity(),
                                std::int64_t{100} * 365 * 24 * 3600 * 1'000'000'000}));

}  // namespace
}  // namespace talvorin
