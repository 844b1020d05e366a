// The audio hardware boundary. Its operations have the shape of the Core Audio calls the
// helper makes, so that the logic around each call (sizes, statuses, the texts thrown) stays
// in the helper's own code, identical on every platform, and each backend is a thin
// translation: Core Audio on macOS, PulseAudio on Linux, the simulated host in tests.
//
// Every Core Audio-shaped operation returns an OSStatus, 0 for success. Backends never throw.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core_audio_types.hpp"

namespace talvorin {

// Interleaved, packed 32-bit float linear PCM of `channels` channels: what the Linux backend's
// and the simulated host's devices deliver, and what decoding assumes of a device that will
// not say.
inline AudioStreamBasicDescription float32InterleavedFormat(Float64 sampleRate, UInt32 channels) {
  AudioStreamBasicDescription format{};
  format.mSampleRate = sampleRate;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  format.mBytesPerPacket = 4 * channels;
  format.mFramesPerPacket = 1;
  format.mBytesPerFrame = 4 * channels;
  format.mChannelsPerFrame = channels;
  format.mBitsPerChannel = 32;
  return format;
}

class DispatchQueue;

// Called with the number of changed addresses and the addresses, on the queue given at
// registration.
using PropertyListener =
    std::function<void(UInt32 addressCount, const AudioObjectPropertyAddress* addresses)>;

// Names one listener registration so that it can be removed again; 0 names none.
using PropertyListenerID = std::uint64_t;

// What a process tap records: the portable form of a CATapDescription.
struct TapDescription {
  enum class Kind {
    // Every process in `processes` mixed down to one channel.
    monoMixdownOfProcesses,
    // Stream `stream` of the output device `deviceUID`, with `excludedProcesses` left out.
    deviceStream,
  };

  Kind kind = Kind::deviceStream;
  std::vector<AudioObjectID> processes;
  std::vector<AudioObjectID> excludedProcesses;
  // A device tap whose `excludedProcesses` may change while it lives (setProcessTapDescription),
  // even when it leaves nothing out yet: a backend that records a device one way and a device
  // without some of its processes another picks the second way from the start.
  bool excludesProcesses = false;
  std::string deviceUID;
  std::int64_t stream = 0;

  std::string name;
  std::string uuid;  // canonical upper-case text
  bool isPrivate = false;
  int muteBehavior = 0;  // 0 unmuted, 1 muted, 2 muted when tapped
};

// One entry of the aggregate device's tap list ("uid", "drift").
struct AggregateSubTap {
  std::string uid;
  bool driftCompensation = false;
};

// The aggregate-device dictionary, key for key: "name", "uid", "private", "tapautostart",
// "taps". Nothing else is ever put in it.
struct AggregateDeviceDescription {
  std::string name;
  std::string uid;
  bool isPrivate = false;
  bool tapAutoStart = false;
  std::vector<AggregateSubTap> taps;
};

class AudioHardware {
 public:
  virtual ~AudioHardware() = default;

  // AudioObjectGetPropertyDataSize.
  virtual OSStatus getPropertyDataSize(AudioObjectID object,
                                       const AudioObjectPropertyAddress& address,
                                       UInt32 qualifierSize, const void* qualifier,
                                       UInt32& outDataSize) = 0;

  // AudioObjectGetPropertyData for plain values. ioDataSize is the buffer's size on entry
  // and the size written on return.
  virtual OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   UInt32 qualifierSize, const void* qualifier, UInt32& ioDataSize,
                                   void* outData) = 0;

  // AudioObjectGetPropertyData for a string-valued property (a CFString on macOS). The
  // backend releases the platform's string on every path; a null string reads as "".
  virtual OSStatus getPropertyString(AudioObjectID object,
                                     const AudioObjectPropertyAddress& address,
                                     std::string& outValue) = 0;

  // AudioObjectAddPropertyListenerBlock: on success the listener runs on `queue` after every
  // change of the property, and outListenerID names the registration. The backend keeps the
  // queue alive as long as the listener.
  virtual OSStatus addPropertyListener(AudioObjectID object,
                                       const AudioObjectPropertyAddress& address,
                                       std::shared_ptr<DispatchQueue> queue,
                                       PropertyListener listener,
                                       PropertyListenerID& outListenerID) = 0;

  // AudioObjectRemovePropertyListenerBlock, for a registration that addPropertyListener made
  // with this object and address. No notification is queued after it returns; one already on
  // the queue may still run, so a listener must tolerate a late call.
  virtual OSStatus removePropertyListener(AudioObjectID object,
                                          const AudioObjectPropertyAddress& address,
                                          PropertyListenerID listenerID) = 0;

  // AudioHardwareCreateProcessTap / AudioHardwareDestroyProcessTap.
  virtual OSStatus createProcessTap(const TapDescription& description, AudioObjectID& outTapID) = 0;
  virtual OSStatus destroyProcessTap(AudioObjectID tapID) = 0;

  // AudioObjectSetPropertyData of a live tap's description ('tdsc'): the processes it records
  // or leaves out change without a new tap, so its aggregate device and IO procedure go on
  // running. The description is one createProcessTap made, with other process lists; a change
  // of kind, device or stream is the backend's to refuse.
  virtual OSStatus setProcessTapDescription(AudioObjectID tapID,
                                            const TapDescription& description) = 0;

  // AudioHardwareCreateAggregateDevice / AudioHardwareDestroyAggregateDevice.
  virtual OSStatus createAggregateDevice(const AggregateDeviceDescription& description,
                                         AudioObjectID& outDeviceID) = 0;
  virtual OSStatus destroyAggregateDevice(AudioObjectID deviceID) = 0;

  // AudioDeviceCreateIOProcID / AudioDeviceDestroyIOProcID / AudioDeviceStart /
  // AudioDeviceStop. Once started, the backend calls `proc` once per IO cycle, on its IO
  // thread, with `clientData` and the cycle's input buffers.
  virtual OSStatus createIOProcID(AudioObjectID deviceID, AudioDeviceIOProc proc, void* clientData,
                                  AudioDeviceIOProcID& outProcID) = 0;
  virtual OSStatus destroyIOProcID(AudioObjectID deviceID, AudioDeviceIOProcID procID) = 0;
  virtual OSStatus deviceStart(AudioObjectID deviceID, AudioDeviceIOProcID procID) = 0;
  virtual OSStatus deviceStop(AudioObjectID deviceID, AudioDeviceIOProcID procID) = 0;

  // The bundle identifier of the running application with this process ID (AppKit's
  // NSRunningApplication on macOS); nothing when there is no such application or it has no
  // identifier.
  virtual std::optional<std::string> runningApplicationBundleID(std::int32_t pid) = 0;

  // The process ID of the process's parent, as the system has it now (sysctl on macOS, /proc
  // on Linux); nothing when the process does not exist or the system will not say. Not a Core
  // Audio call: process objects stand only for processes with an audio client, and a tree's
  // inner processes often have none.
  virtual std::optional<std::int32_t> parentProcessID(std::int32_t pid) = 0;
};

}  // namespace talvorin
