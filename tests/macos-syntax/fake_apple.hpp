// A stand-in for the Apple calls the macOS backend makes, linked into a test on Linux.
//
// Core Foundation objects are counted: every string, array and dictionary the backend creates
// is tracked until its last release, and a release of something not alive is recorded. Core
// Audio and GCD calls are recorded and answered as the test sets. Blocks handed to GCD run at
// once, inside the call. Block_copy and Block_release are a small counting blocks runtime: a
// heap copy lives, with what it captured, until its last release. Core Audio keeps a copy of
// each listener block, as the real one does, until the matching removal.
#pragma once

#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CoreFoundation.h>
#include <dispatch/dispatch.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace talvorin::testing::fake_apple {

struct PropertyRead {
  AudioObjectID object = 0;
  AudioObjectPropertyAddress address{};
  UInt32 qualifierSize = 0;
  const void* qualifier = nullptr;
  UInt32 dataSize = 0;  // the size the caller offered
};

// An AudioObjectAddPropertyListenerBlock or AudioObjectRemovePropertyListenerBlock call, with
// the queue and block pointers exactly as passed.
struct ListenerCall {
  AudioObjectID object = 0;
  AudioObjectPropertyAddress address{};
  dispatch_queue_t queue = nullptr;
  const void* block = nullptr;
};

struct Submission {
  std::string queueLabel;
  bool delayed = false;
  std::int64_t delayNanoseconds = 0;
};

struct Host {
  // Answers AudioObjectGetPropertyData and AudioObjectGetPropertyDataSize.
  std::function<OSStatus(const PropertyRead&, UInt32& ioDataSize, void* outData)> propertyData;
  std::function<OSStatus(const PropertyRead&, UInt32& outDataSize)> propertyDataSize;
  std::vector<PropertyRead> reads;

  OSStatus createAggregateStatus = 0;
  AudioObjectID nextAggregateID = 0;
  std::vector<nlohmann::json> aggregateDescriptions;

  // Every add and remove call; what they answer. A removal that names no registration (object,
  // address, queue and block alike) answers kAudioHardwareIllegalOperationError.
  std::vector<ListenerCall> listeners;
  std::vector<ListenerCall> removals;
  OSStatus addListenerStatus = 0;
  OSStatus removeListenerStatus = 0;

  AudioDeviceIOProcID nextIOProcID = nullptr;
  std::vector<std::string> ioCalls;  // "create 7", "start 7", ...

  std::vector<std::string> queuesCreated;
  std::vector<bool> queuesSerial;
  std::vector<std::string> queuesReleased;
  std::vector<Submission> submissions;
};

// The one host, reset before each test. Fails the test (through GoogleTest) if objects of the
// previous test are still alive.
Host& host();
void reset();

// Core Foundation objects alive now, and releases of objects that were not alive.
int liveObjects();
int badReleases();

// Heap block copies alive now (the backend's and Core Audio's), and releases of blocks that
// were not.
int liveBlocks();
int badBlockReleases();

// Listener registrations Core Audio holds now.
int registeredListeners();

// Calls every registered listener block of this object and selector with `addresses`, as Core
// Audio's notification on the block's queue would.
void notify(AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& addresses);

// Puts a notification of every registered listener of this object and selector on the queue,
// each holding its own copy of the block, as GCD would: it runs at runQueuedNotifications(),
// even after the listener was removed, and then lets go of its copy.
void queueNotification(AudioObjectID object,
                       const std::vector<AudioObjectPropertyAddress>& addresses);
void runQueuedNotifications();

// A string as Core Audio hands it over: owned by the receiver. Without a direct pointer,
// CFStringGetCStringPtr answers null and the text must be copied out.
CFStringRef makeString(const std::string& text, bool directPointer = true);

// The label a fake dispatch queue was created with.
std::string labelOf(dispatch_queue_t queue);

// A Core Foundation value as JSON: strings, Booleans, arrays and dictionaries with string keys;
// anything else (a released object, say) as the string "<invalid>".
nlohmann::json toJson(CFTypeRef value);

}  // namespace talvorin::testing::fake_apple
