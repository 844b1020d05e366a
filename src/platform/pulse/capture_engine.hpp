// What runs behind a started aggregate device: record streams that feed its IO procedure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>

#include <pulse/subscribe.h>

#include "platform/core_audio_types.hpp"

namespace talvorin::pulse {

// The IO procedure registered on an aggregate device, and the device it reports.
struct IOTarget {
  AudioObjectID device = kAudioObjectUnknown;
  AudioDeviceIOProc proc = nullptr;
  void* clientData = nullptr;
};

// Calls the IO procedure once per cycle with one interleaved float32 buffer, stamping the
// cycles with a running sample time. Mainloop thread, lock held.
class CycleDelivery {
 public:
  CycleDelivery(IOTarget target, UInt32 channels) : target_(target), channels_(channels) {}

  void operator()(const float* samples, std::size_t frames);

 private:
  IOTarget target_;
  UInt32 channels_;
  Float64 sampleTime_ = 0.0;
};

class CaptureEngine {
 public:
  virtual ~CaptureEngine() = default;

  // Lock held, caller's thread. noErr once audio will flow.
  virtual OSStatus start() = 0;
  // Lock held. Once it returns, the IO procedure is not running and will not be called again.
  virtual void stop() = 0;
  // Lock held, not on the mainloop thread: record these processes (or leave them out) from
  // now on, without stopping. An engine that records a whole device cannot.
  virtual OSStatus setProcesses(const std::set<std::int32_t>& /*processIDs*/) {
    return kAudioHardwareUnsupportedOperationError;
  }
  // Mainloop thread: the connection this engine records through is gone. From now on it
  // delivers nothing, even if a new connection comes up before it is stopped.
  virtual void onConnectionLost() {}
  // Mainloop thread: a sink input appeared, changed or went away.
  virtual void onSinkInputEvent(pa_subscription_event_type_t /*operation*/,
                                std::uint32_t /*index*/) {}
};

}  // namespace talvorin::pulse
