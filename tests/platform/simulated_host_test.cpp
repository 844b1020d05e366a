#include "support/simulated_host.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/virtual_dispatch.hpp"

namespace talvorin::testing {
namespace {

// Address of the system's default output device in global scope, shared by the listener test and
// the final read check.
constexpr AudioObjectPropertyAddress kDefaultOutput =
    propertyAddress(kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal);
// The host answers reads at this address by looking up a 4-byte PID passed as the qualifier, not
// from a stored property.
constexpr AudioObjectPropertyAddress kPIDToProcess = propertyAddress(
    kAudioHardwarePropertyTranslatePIDToProcessObject, kAudioObjectPropertyScopeGlobal);

// Reads a UInt32-sized value; the status, and the value only when it succeeded.
struct Read {
  // Status returned by getPropertyData for this read.
  OSStatus status;
  // In: buffer capacity of 4 bytes; out: the byte count the host actually copied.
  UInt32 size;
  // Untouched, and still the seed marker, whenever the read fails.
  UInt32 value;
};

Read readWord(SimulatedHost& host, AudioObjectID object, AudioObjectPropertyAddress address,
              UInt32 qualifierSize = 0, const void* qualifier = nullptr) {
  // The value is seeded with a marker so a read that writes nothing stays visibly distinct from a
  // real answer.
  Read read{0, sizeof(UInt32), 0xDEADBEEF};
  // The host copies at most read.size bytes and writes the copied count back into read.size.
  read.status =
      host.getPropertyData(object, address, qualifierSize, qualifier, read.size, &read.value);
  return read;
}

// Counts calls and remembers the last client data and input seen.
struct ProcProbe {
  int calls = 0;
  const AudioBufferList* lastInput = nullptr;

  // The signature matches AudioDeviceIOProc, so the function can be registered with
  // createIOProcID; clientData is the probe passed at registration.
  static OSStatus proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                       const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*,
                       void* clientData) {
    // Each probe counts only the cycles delivered to the procedure registered with that probe.
    auto* probe = static_cast<ProcProbe*>(clientData);
    ++probe->calls;
    probe->lastInput = input;
    return 7;  // passed back by deliverCycle
  }
};

// Notifications must arrive as queued tasks on the registered queue, only when the stored value
// changes or an explicit notify is made, and must stop after removal.
TEST(SimulatedHostListenerTest, DefaultOutputChangesNotifyOnTheRegisteredQueue) {
  SimulatedHost host;
  VirtualDispatch dispatch;
  auto queue = dispatch.makeSerialQueue("com.example.device-change");
  const AudioObjectID speakers = host.addOutputDevice("speakers");
  const AudioObjectID headphones = host.addOutputDevice("headphones");
  // No listener exists yet, so nothing is queued for this first change.
  host.setDefaultOutputDevice(speakers);  // nobody listens yet

  std::vector<std::string> notifications;
  PropertyListenerID listenerID = 0;
  // The block records the label of the queue it runs on, which proves the host posted it to the
  // queue instead of calling it directly.
  ASSERT_EQ(host.addPropertyListener(
                kAudioObjectSystemObject, kDefaultOutput, queue,
                [&](UInt32 count, const AudioObjectPropertyAddress* addresses) {
                  ASSERT_EQ(count, 1U);
                  EXPECT_EQ(addresses[0].mSelector, kAudioHardwarePropertyDefaultOutputDevice);
                  notifications.push_back(dispatch.currentQueueLabel().value_or("not on a queue"));
                },
                listenerID),
            noErr);
  EXPECT_EQ(host.listenerCount(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice),
            1U);

  // The change only queues a task; runUntilIdle below is what runs it.
  host.setDefaultOutputDevice(headphones);
  EXPECT_TRUE(notifications.empty()) << "delivered inside the change instead of on the queue";
  dispatch.runUntilIdle();
  EXPECT_EQ(notifications, std::vector<std::string>{"com.example.device-change"});

  host.setDefaultOutputDevice(headphones);  // no change: no notification
  // setDefaultOutputDevice compares the new bytes with the stored ones and collects no listeners
  // when they are equal, so no task is pending.
  EXPECT_EQ(dispatch.pendingCount(), 0U);

  // The explicit notify skips the comparison and fires even though the value is unchanged.
  host.notifyDefaultOutputListeners();  // a notification without a change
  dispatch.runUntilIdle();
  EXPECT_EQ(notifications.size(), 2U);
  // The notify-only call above left the stored default at headphones.
  EXPECT_EQ(readWord(host, kAudioObjectSystemObject, kDefaultOutput).value, headphones);

  // Removed, it hears nothing more; a second removal of the same registration fails.
  EXPECT_EQ(host.removePropertyListener(kAudioObjectSystemObject, kDefaultOutput, listenerID),
            noErr);
  // This is a real change, but the listener is gone, so the count stays at 2.
  host.setDefaultOutputDevice(speakers);
  dispatch.runUntilIdle();
  EXPECT_EQ(notifications.size(), 2U);
  // The host matches removal by id, object, selector and scope, and this id no longer matches any
  // registration.
  EXPECT_EQ(host.removePropertyListener(kAudioObjectSystemObject, kDefaultOutput, listenerID),
            kAudioHardwareIllegalOperationError);
}

// A chosen status on addPropertyListener fails before anything is stored, so later changes queue
// nothing and the log holds just the one failing call.
TEST(SimulatedHostListenerTest, AFailedRegistrationRegistersNothing) {
  SimulatedHost host;
  VirtualDispatch dispatch;
  host.setStatus(SimulatedHost::Operation::addPropertyListener, kAudioHardwareUnspecifiedError);
  int notifications = 0;
  PropertyListenerID listenerID = 0;
  EXPECT_EQ(host.addPropertyListener(
                kAudioObjectSystemObject, kDefaultOutput, dispatch.makeSerialQueue("q"),
                [&](UInt32, const AudioObjectPropertyAddress*) { ++notifications; }, listenerID),
            kAudioHardwareUnspecifiedError);
  // Neither addOutputDevice nor setDefaultOutputDevice is logged, which is why the expected log
  // has a single entry.
  host.setDefaultOutputDevice(host.addOutputDevice("speakers"));
  dispatch.runUntilIdle();
  EXPECT_EQ(notifications, 0);
  EXPECT_EQ(host.listenerCount(), 0U);
  EXPECT_EQ(host.calls(),
            (std::vector<SimulatedHost::Call>{
                {"AudioObjectAddPropertyListenerBlock", kAudioObjectSystemObject,
                 kAudioHardwarePropertyDefaultOutputDevice, kAudioHardwareUnspecifiedError}}));
}

// The translation finds live processes, including negative PIDs, and returns kAudioObjectUnknown
// with noErr for removed or unknown PIDs.
TEST(SimulatedHostProcessTest, TranslatesProcessIDsThroughTheQualifier) {
  SimulatedHost host;
  const AudioObjectID first = host.addProcess(100, "com.example.first", true);
  const AudioObjectID removed = host.addProcess(200);
  const AudioObjectID negative = host.addProcess(-5);
  // Removing process 200 drops it from the PID search, so its case below expects
  // kAudioObjectUnknown.
  host.removeProcess(removed);

  struct Case {
    std::int32_t pid;
    AudioObjectID expected;
  };
  // Unknown PIDs are not an error: the status stays noErr and only the value changes.
  for (const Case& c : {Case{100, first}, Case{-5, negative}, Case{200, kAudioObjectUnknown},
                        Case{999, kAudioObjectUnknown}}) {
    const Read read =
        readWord(host, kAudioObjectSystemObject, kPIDToProcess, sizeof(c.pid), &c.pid);
    EXPECT_EQ(read.status, noErr) << "pid " << c.pid;
    EXPECT_EQ(read.value, c.expected) << "pid " << c.pid;
  }

  // A 2-byte qualifier is rejected because the host requires exactly sizeof(std::int32_t).
  const std::int16_t shortPID = 100;
  EXPECT_NE(
      readWord(host, kAudioObjectSystemObject, kPIDToProcess, sizeof(shortPID), &shortPID).status,
      noErr);
  // Without any qualifier the translation cannot run and fails.
  EXPECT_NE(readWord(host, kAudioObjectSystemObject, kPIDToProcess).status, noErr);

  // The process list follows additions and removals, in order.
  const auto list =
      *host.propertyBytes(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
  // The list property holds raw AudioObjectIDs, so its byte count divided by 4 gives the entry
  // count, here 2.
  std::vector<AudioObjectID> ids(list.size() / sizeof(AudioObjectID));
  std::memcpy(ids.data(), list.data(), list.size());
  // Entries keep insertion order, and the removed process leaves no gap.
  EXPECT_EQ(ids, (std::vector<AudioObjectID>{first, negative}));
  EXPECT_EQ(host.property<SInt32>(negative, kAudioProcessPropertyPID), -5);
  EXPECT_EQ(host.property<UInt32>(first, kAudioProcessPropertyIsRunningInput), 1U);
  EXPECT_EQ(host.stringProperty(first, kAudioProcessPropertyBundleID), "com.example.first");
}

// A read's outcome depends on the object, the exact scope, any chosen status for the selector, and
// whether the property holds bytes or text.
TEST(SimulatedHostPropertyTest, ReadsFollowTheStoredValueScopeAndStatus) {
  SimulatedHost host;
  const AudioObjectID device = host.addOutputDevice("speakers");
  host.setProperty<Float64>(device, kAudioDevicePropertyNominalSampleRate, 44100.0);
  // Stored only in input scope, so a global-scope read of the same selector reports an unknown
  // property.
  host.setProperty<UInt32>(device, kAudioDevicePropertyStreamFormat, 5,
                           kAudioObjectPropertyScopeInput);
  const AudioObjectID failing = host.addOutputDevice("failing");
  // The chosen status is keyed by selector alone and overrides the string stored for this device.
  host.setPropertyStatus(failing, kAudioDevicePropertyDeviceUID, kAudioHardwareBadDeviceError);

  const auto global = [](AudioObjectPropertySelector selector) {
    return propertyAddress(selector, kAudioObjectPropertyScopeGlobal);
  };
  struct Case {
    const char* what;
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    OSStatus status;
    // Compared only when the read succeeds; a failed read leaves size as it was.
    UInt32 size;  // written, when the read succeeds
  };
  // The cases trace each failure branch: a missing object, then a chosen status, then a missing
  // selector/scope pair, then a string property read through the byte interface.
  const Case cases[] = {
      {"value, buffer larger than it", device, global(kAudioDevicePropertyNominalSampleRate), noErr,
       8},
      {"input scope only", device, global(kAudioDevicePropertyStreamFormat),
       kAudioHardwareUnknownPropertyError, 0},
      {"in its scope", device,
       propertyAddress(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput), noErr, 4},
      {"missing property", device, global(kAudioTapPropertyUID), kAudioHardwareUnknownPropertyError,
       0},
      {"missing object", 4242, global(kAudioDevicePropertyDeviceUID), kAudioHardwareBadObjectError,
       0},
      {"string read as data", device, global(kAudioDevicePropertyDeviceUID),
       kAudioHardwareUnsupportedOperationError, 0},
      {"chosen status", failing, global(kAudioDevicePropertyDeviceUID),
       kAudioHardwareBadDeviceError, 0},
  };
  for (const Case& c : cases) {
    // The 16-byte buffer is larger than any stored value, so the returned size is the stored size,
    // for example 8 for the Float64 rate.
    unsigned char buffer[16] = {};
    UInt32 size = sizeof(buffer);
    EXPECT_EQ(host.getPropertyData(c.object, c.address, 0, nullptr, size, buffer), c.status)
        << c.what;
    if (c.status == noErr) {
      EXPECT_EQ(size, c.size) << c.what;
    }
  }

  // A smaller buffer gets the first bytes only.
  UInt32 half = 0;
  // Only 4 of the Float64's 8 bytes fit, and the host copies those 4 without reporting an error.
  UInt32 size = sizeof(half);
  ASSERT_EQ(host.getPropertyData(device, global(kAudioDevicePropertyNominalSampleRate), 0, nullptr,
                                 size, &half),
            noErr);
  EXPECT_EQ(size, 4U);

  // Strings: read through getPropertyString; the size is one reference; a chosen status
  // fails every kind of read and writes nothing.
  std::string text = "untouched";
  EXPECT_EQ(host.getPropertyString(device, global(kAudioDevicePropertyDeviceUID), text), noErr);
  EXPECT_EQ(text, "speakers");
  UInt32 stringSize = 0;
  EXPECT_EQ(host.getPropertyDataSize(device, global(kAudioDevicePropertyDeviceUID), 0, nullptr,
                                     stringSize),
            noErr);
  // A string's size is a fixed 8 bytes, whatever the text length ("speakers" also happens to be 8
  // characters).
  EXPECT_EQ(stringSize, 8U);
  text = "untouched";
  EXPECT_EQ(host.getPropertyString(failing, global(kAudioDevicePropertyDeviceUID), text),
            kAudioHardwareBadDeviceError);
  EXPECT_EQ(text, "untouched");
  EXPECT_EQ(host.getPropertyDataSize(failing, global(kAudioDevicePropertyDeviceUID), 0, nullptr,
                                     stringSize),
            kAudioHardwareBadDeviceError);
  // Setting noErr erases the chosen status, so the stored UID is read again.
  host.setPropertyStatus(failing, kAudioDevicePropertyDeviceUID, noErr);
  EXPECT_EQ(host.getPropertyString(failing, global(kAudioDevicePropertyDeviceUID), text), noErr);
  EXPECT_EQ(text, "failing");
}

// A chosen status stays in force for every later call of that operation until noErr restores
// success, and each outcome is logged.
TEST(SimulatedHostOperationTest, AChosenStatusFailsEveryLaterCallOfThatKind) {
  SimulatedHost host;
  AudioObjectID tap = 0;
  ASSERT_EQ(host.createProcessTap(TapDescription{}, tap), noErr);
  AudioObjectID device = 0;
  ASSERT_EQ(host.createAggregateDevice(AggregateDeviceDescription{}, device), noErr);
  // The log is cleared so the expected list starts with the failing calls below.
  host.clearCalls();

  // A failing create creates nothing and leaves the out value alone.
  host.setStatus(SimulatedHost::Operation::createProcessTap, kAudioHardwareIllegalOperationError);
  host.setStatus(SimulatedHost::Operation::createAggregateDevice, kAudioHardwareBadDeviceError);
  AudioObjectID untouched = 77;
  EXPECT_EQ(host.createProcessTap(TapDescription{}, untouched),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(host.createAggregateDevice(AggregateDeviceDescription{}, untouched),
            kAudioHardwareBadDeviceError);
  EXPECT_EQ(untouched, 77U);
  // Only the successful creates before the chosen status was set were recorded.
  EXPECT_EQ(host.createdTaps().size(), 1U);
  EXPECT_EQ(host.createdAggregateDevices().size(), 1U);

  // A failing destroy returns its status and the object stays.
  host.setStatus(SimulatedHost::Operation::destroyProcessTap, kAudioHardwareBadObjectError);
  host.setStatus(SimulatedHost::Operation::destroyAggregateDevice, kAudioHardwareBadObjectError);
  EXPECT_EQ(host.destroyAggregateDevice(device), kAudioHardwareBadObjectError);
  EXPECT_EQ(host.destroyProcessTap(tap), kAudioHardwareBadObjectError);
  EXPECT_EQ(host.liveTaps(), std::vector<AudioObjectID>{tap});
  EXPECT_EQ(host.liveAggregateDevices(), std::vector<AudioObjectID>{device});

  // 0 restores success.
  host.setStatus(SimulatedHost::Operation::destroyProcessTap, noErr);
  host.setStatus(SimulatedHost::Operation::destroyAggregateDevice, noErr);
  EXPECT_EQ(host.destroyAggregateDevice(device), noErr);
  EXPECT_EQ(host.destroyProcessTap(tap), noErr);
  EXPECT_TRUE(host.liveTaps().empty());
  EXPECT_TRUE(host.liveAggregateDevices().empty());
  // The object was erased by the successful destroy above, so the lookup fails with a bad-object
  // status.
  EXPECT_EQ(host.destroyProcessTap(tap), kAudioHardwareBadObjectError);  // already gone

  using Call = SimulatedHost::Call;
  // Failing creates log object 0 and selector 0, because no object exists yet to name.
  EXPECT_EQ(host.calls(),
            (std::vector<Call>{
                {"AudioHardwareCreateProcessTap", 0, 0, kAudioHardwareIllegalOperationError},
                {"AudioHardwareCreateAggregateDevice", 0, 0, kAudioHardwareBadDeviceError},
                {"AudioHardwareDestroyAggregateDevice", device, 0, kAudioHardwareBadObjectError},
                {"AudioHardwareDestroyProcessTap", tap, 0, kAudioHardwareBadObjectError},
                {"AudioHardwareDestroyAggregateDevice", device, 0, noErr},
                {"AudioHardwareDestroyProcessTap", tap, 0, noErr},
                {"AudioHardwareDestroyProcessTap", tap, 0, kAudioHardwareBadObjectError},
            }));
}

// Taps get generated or chosen UIDs and a chosen UID status, and aggregate devices take the format
// and rate set before their creation.
TEST(SimulatedHostTapTest, CreatedObjectsCarryTheChosenUIDsAndFormats) {
  SimulatedHost host;
  // The uid starts as "unread" so a failed read shows that nothing was written.
  const auto uidOf = [&](AudioObjectID tap) {
    std::string uid = "unread";
    const OSStatus status = host.getPropertyString(
        tap, propertyAddress(kAudioTapPropertyUID, kAudioObjectPropertyScopeGlobal), uid);
    return std::pair{status, uid};
  };
  TapDescription description;
  description.name = "first";
  AudioObjectID automatic1 = 0;
  AudioObjectID automatic2 = 0;
  ASSERT_EQ(host.createProcessTap(description, automatic1), noErr);
  ASSERT_EQ(host.createProcessTap(description, automatic2), noErr);
  // Generated ids come after the system object and increase with each creation.
  EXPECT_GT(automatic1, kAudioObjectSystemObject);
  EXPECT_GT(automatic2, automatic1);
  EXPECT_EQ(uidOf(automatic1).first, noErr);
  EXPECT_FALSE(uidOf(automatic1).second.empty());
  // Generated UIDs embed the object id, so two taps never share one.
  EXPECT_NE(uidOf(automatic1).second, uidOf(automatic2).second);

  // An explicit UID, empty included, replaces the generated one for taps created from now on.
  host.setTapUID("");
  AudioObjectID empty = 0;
  ASSERT_EQ(host.createProcessTap(description, empty), noErr);
  EXPECT_EQ(uidOf(empty), (std::pair<OSStatus, std::string>{noErr, ""}));

  // nullopt goes back to generated UIDs; the UID status below fails UID reads of later taps only.
  host.setTapUID(std::nullopt);
  host.setTapUIDStatus(kAudioHardwareUnknownPropertyError);
  AudioObjectID unreadable = 0;
  ASSERT_EQ(host.createProcessTap(description, unreadable), noErr);
  EXPECT_EQ(uidOf(unreadable),
            (std::pair<OSStatus, std::string>{kAudioHardwareUnknownPropertyError, "unread"}));
  EXPECT_EQ(uidOf(automatic1).first, noErr) << "only later taps are affected";

  // The default format is float32 interleaved stereo at 48000 Hz, so one frame is 2 channels × 4
  // bytes = 8 bytes.
  AudioStreamBasicDescription format = SimulatedHost::defaultAggregateFormat();
  EXPECT_EQ(format.mSampleRate, 48000.0);
  EXPECT_EQ(format.mChannelsPerFrame, 2U);
  EXPECT_EQ(format.mBytesPerFrame, 8U);
  format.mSampleRate = 44100.0;
  // Format and rate are copied into each aggregate device at creation, so they must be set before
  // createAggregateDevice.
  host.setAggregateFormat(format);
  host.setAggregateNominalRate(44100.0);
  AggregateDeviceDescription aggregate;
  aggregate.uid = "com.example.aggregate";
  AudioObjectID device = 0;
  ASSERT_EQ(host.createAggregateDevice(aggregate, device), noErr);
  AudioStreamBasicDescription read{};
  UInt32 size = sizeof(read);
  ASSERT_EQ(
      host.getPropertyData(
          device, propertyAddress(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput),
          0, nullptr, size, &read),
      noErr);
  EXPECT_EQ(size, sizeof(read));
  EXPECT_EQ(read.mSampleRate, 44100.0);
  EXPECT_EQ(host.property<Float64>(device, kAudioDevicePropertyNominalSampleRate), 44100.0);

  // This affects only aggregate devices created from now on; the earlier device keeps a readable
  // format.
  host.setAggregateFormatStatus(kAudioHardwareBadStreamError);
  AudioObjectID badFormat = 0;
  ASSERT_EQ(host.createAggregateDevice(aggregate, badFormat), noErr);
  size = sizeof(read);
  EXPECT_EQ(host.getPropertyData(
                badFormat,
                propertyAddress(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput),
                0, nullptr, size, &read),
            kAudioHardwareBadStreamError);

  // Four taps: automatic1, automatic2, empty and unreadable.
  ASSERT_EQ(host.createdTaps().size(), 4U);
  // Elements come by value: a reference to one outlives the snapshot it came from.
  const TapDescription& firstTap = host.createdTaps()[0];
  EXPECT_EQ(firstTap.name, "first");
  // Index 4 is one past the four recorded taps.
  EXPECT_THROW(host.createdTaps()[4], std::out_of_range);
  // Two aggregate devices: device and badFormat.
  ASSERT_EQ(host.createdAggregateDevices().size(), 2U);
  EXPECT_EQ(host.createdAggregateDevices()[0].uid, "com.example.aggregate");
}

// A live tap takes other process lists, never another kind, device or identity; a destroyed
// one takes nothing.
TEST(SimulatedHostTapTest, ALiveTapTakesANewDescriptionOfTheSameTap) {
  SimulatedHost host;
  TapDescription description;
  description.kind = TapDescription::Kind::deviceStream;
  description.deviceUID = "speakers";
  description.uuid = "A";
  AudioObjectID tap = 0;
  ASSERT_EQ(host.createProcessTap(description, tap), noErr);

  // Only excludedProcesses differs from the stored description, so the update is accepted.
  TapDescription changed = description;
  changed.excludedProcesses = {7, 8};
  EXPECT_EQ(host.setProcessTapDescription(tap, changed), noErr);
  EXPECT_EQ(host.tapDescription(tap)->excludedProcesses, (std::vector<AudioObjectID>{7, 8}));
  // The update is logged under the property-setter name with the tap-description selector.
  EXPECT_EQ(host.calls().back(), (SimulatedHost::Call{"AudioObjectSetPropertyData", tap,
                                                      kAudioTapPropertyDescription, noErr}));

  // Each alteration changes one identity field (kind, device UID or uuid), and each is rejected.
  for (const auto& alter : std::vector<std::function<void(TapDescription&)>>{
           [](TapDescription& d) { d.kind = TapDescription::Kind::monoMixdownOfProcesses; },
           [](TapDescription& d) { d.deviceUID = "headphones"; },
           [](TapDescription& d) { d.uuid = "B"; }}) {
    TapDescription other = changed;
    alter(other);
    EXPECT_EQ(host.setProcessTapDescription(tap, other), kAudioHardwareIllegalOperationError);
  }
  // Rejected updates left the stored description unchanged.
  EXPECT_EQ(host.tapDescription(tap)->excludedProcesses, (std::vector<AudioObjectID>{7, 8}));

  ASSERT_EQ(host.destroyProcessTap(tap), noErr);
  // After destruction there is no live tap to update, and no description is reported.
  EXPECT_EQ(host.setProcessTapDescription(tap, changed), kAudioHardwareBadObjectError);
  EXPECT_EQ(host.tapDescription(tap), std::nullopt);
}

// Adding or removing a process each queue one process-list notification; parent PIDs come from a
// separate map.
TEST(SimulatedHostProcessTest, ProcessesThatComeAndGoNotifyAndParentsAreAnswered) {
  SimulatedHost host;
  VirtualDispatch dispatch;
  int notices = 0;
  PropertyListenerID id = 0;
  ASSERT_EQ(
      host.addPropertyListener(
          kAudioObjectSystemObject,
          propertyAddress(kAudioHardwarePropertyProcessObjectList, kAudioObjectPropertyScopeGlobal),
          dispatch.makeSerialQueue("q"),
          [&](UInt32, const AudioObjectPropertyAddress*) { ++notices; }, id),
      noErr);
  const AudioObjectID process = host.addProcess(42);
  dispatch.runUntilIdle();
  EXPECT_EQ(notices, 1);
  host.removeProcess(process);
  dispatch.runUntilIdle();
  EXPECT_EQ(notices, 2);

  // Parent links are independent of added processes, so PID 42 has a parent even though its
  // process object was removed.
  host.setParentProcessID(42, 7);
  EXPECT_EQ(host.parentProcessID(42), 7);
  EXPECT_EQ(host.parentProcessID(7), std::nullopt);
}

// Cycles reach a procedure only between deviceStart and a successful deviceStop, and the
// device-less form needs exactly one running procedure.
TEST(SimulatedHostIOProcTest, DeliversCyclesOnlyToARunningProcedure) {
  SimulatedHost host;
  AudioObjectID device = 0;
  ASSERT_EQ(host.createAggregateDevice({}, device), noErr);
  ProcProbe probe;
  AudioBufferList input{};
  // No procedure is registered at all yet.
  EXPECT_EQ(host.deliverCycle(input), kAudioHardwareNotRunningError);

  AudioDeviceIOProcID id = nullptr;
  ASSERT_EQ(host.createIOProcID(device, &ProcProbe::proc, &probe, id), noErr);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(host.deliverCycle(input), kAudioHardwareNotRunningError) << "registered, not started";
  EXPECT_EQ(probe.calls, 0);

  ASSERT_EQ(host.deviceStart(device, id), noErr);
  // The probe's return value of 7 passes straight back to the caller.
  EXPECT_EQ(host.deliverCycle(input), 7);
  EXPECT_EQ(host.deliverCycle(device, input), 7);
  EXPECT_EQ(probe.calls, 2);
  // The host passes the caller's input through by address without copying it.
  EXPECT_EQ(probe.lastInput, &input);

  // A second running procedure makes the device-less form ambiguous.
  ProcProbe second;
  AudioObjectID otherDevice = 0;
  ASSERT_EQ(host.createAggregateDevice({}, otherDevice), noErr);
  AudioDeviceIOProcID otherID = nullptr;
  ASSERT_EQ(host.createIOProcID(otherDevice, &ProcProbe::proc, &second, otherID), noErr);
  EXPECT_NE(otherID, id);
  ASSERT_EQ(host.deviceStart(otherDevice, otherID), noErr);
  // Two running procedures leave the device-less form unable to choose, so it fails without
  // calling either one.
  EXPECT_EQ(host.deliverCycle(input), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(host.deliverCycle(otherDevice, input), 7);
  EXPECT_EQ(second.calls, 1);

  // A failing stop leaves the procedure running; a real stop ends delivery.
  host.setStatus(SimulatedHost::Operation::deviceStop, kAudioHardwareUnspecifiedError);
  EXPECT_EQ(host.deviceStop(device, id), kAudioHardwareUnspecifiedError);
  EXPECT_EQ(host.deliverCycle(device, input), 7);
  host.setStatus(SimulatedHost::Operation::deviceStop, noErr);
  EXPECT_EQ(host.deviceStop(device, id), noErr);
  EXPECT_EQ(host.deliverCycle(device, input), kAudioHardwareNotRunningError);
  // Two cycles before the second procedure started, plus the one delivered after the failed stop.
  EXPECT_EQ(probe.calls, 3);

  EXPECT_EQ(host.destroyIOProcID(device, id), noErr);
  // The destroyed pair can no longer be found, so deviceStart fails.
  EXPECT_NE(host.deviceStart(device, id), noErr) << "a destroyed procedure cannot start";
  // Only the second device's procedure remains.
  EXPECT_EQ(host.ioProcs().size(), 1U);
}

// With the null-ID switch on, createIOProcID succeeds, writes null and stores no record; a chosen
// status is checked before the switch.
TEST(SimulatedHostIOProcTest, ANullIDRegistersNothing) {
  SimulatedHost host;
  AudioObjectID device = 0;
  ASSERT_EQ(host.createAggregateDevice({}, device), noErr);
  host.returnNullIOProcID(true);
  ProcProbe probe;
  // Seeded non-null so the host's write of null is observable.
  AudioDeviceIOProcID id = &ProcProbe::proc;
  EXPECT_EQ(host.createIOProcID(device, &ProcProbe::proc, &probe, id), noErr);
  EXPECT_EQ(id, nullptr);
  EXPECT_TRUE(host.ioProcs().empty());

  host.returnNullIOProcID(false);
  // The chosen status fails the call before any record could be created.
  host.setStatus(SimulatedHost::Operation::createIOProcID, kAudioHardwareBadDeviceError);
  EXPECT_EQ(host.createIOProcID(device, &ProcProbe::proc, &probe, id),
            kAudioHardwareBadDeviceError);
  EXPECT_TRUE(host.ioProcs().empty());
}

// Only Core Audio-shaped calls enter the call log; setup helpers and running-application lookups
// do not, and lookups are kept in their own list.
TEST(SimulatedHostCallLogTest, RecordsCoreAudioCallsButNotTheApplicationLookup) {
  SimulatedHost host;
  const AudioObjectID device = host.addOutputDevice("speakers");
  host.setDefaultOutputDevice(device);
  // A setup call, so it is not logged.
  host.setRunningApplication(42, "com.example.app");

  UInt32 size = 4;
  AudioObjectID read = 0;
  host.getPropertyData(kAudioObjectSystemObject, kDefaultOutput, 0, nullptr, size, &read);
  std::string uid;
  // getPropertyString is logged under the same name as getPropertyData.
  host.getPropertyString(
      device, propertyAddress(kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal), uid);
  EXPECT_EQ(host.runningApplicationBundleID(42), "com.example.app");
  EXPECT_EQ(host.runningApplicationBundleID(43), std::nullopt);
  UInt32 listSize = 0;
  host.getPropertyDataSize(
      kAudioObjectSystemObject,
      propertyAddress(kAudioHardwarePropertyProcessObjectList, kAudioObjectPropertyScopeGlobal), 0,
      nullptr, listSize);

  using Call = SimulatedHost::Call;
  EXPECT_EQ(host.calls(),
            (std::vector<Call>{
                {"AudioObjectGetPropertyData", kAudioObjectSystemObject,
                 kAudioHardwarePropertyDefaultOutputDevice, noErr},
                {"AudioObjectGetPropertyData", device, kAudioDevicePropertyDeviceUID, noErr},
                {"AudioObjectGetPropertyDataSize", kAudioObjectSystemObject,
                 kAudioHardwarePropertyProcessObjectList, noErr},
            }));
  // Both lookups are recorded, the hit and the miss.
  EXPECT_EQ(host.runningApplicationLookups(), (std::vector<std::int32_t>{42, 43}));
  host.clearCalls();
  // operations() is derived from the call log, so clearing the log empties it too.
  EXPECT_TRUE(host.operations().empty());
}

}  // namespace
}  // namespace talvorin::testing
