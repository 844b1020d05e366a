// A capture object on the simulated host and the virtual clock, with both of its output
// streams captured.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/core_audio_tap_capture.hpp"
#include "discovery/target_processes.hpp"
#include "pipeline/streaming_resampler.hpp"
#include "support/buffer_lists.hpp"
#include "support/captured_output.hpp"
#include "support/simulated_host.hpp"
#include "support/virtual_dispatch.hpp"

namespace talvorin::testing {

// The read position of a capture's resampler, which is the linear one unless chosen otherwise.
inline double linearSourcePosition(const CoreAudioTapCapture& capture) {
  return dynamic_cast<const StreamingResampler&>(capture.resampler()).sourcePosition();
}

class CaptureTest : public ::testing::Test {
 protected:
  CaptureTest() {
    clearSelection();
    speakers = host.addOutputDevice("speakers-uid");
    headphones = host.addOutputDevice("headphones-uid");
    host.setDefaultOutputDevice(speakers);
    host.clearCalls();
  }
  ~CaptureTest() override { clearSelection(); }

  static void clearSelection() {
    for (const char* name : {kIncludePIDVariable, kExcludePIDVariable, kProcessTreeVariable}) {
      ::unsetenv(name);
    }
  }

  // One IO cycle of 10 ms of 48 kHz stereo, as the device would deliver it.
  OSStatus deliver() {
    static const BufferList cycle = BufferList::interleaved(std::vector<float>(960, 0.25F));
    return host.deliverCycle(cycle.list());
  }

  // Advances the clock in 0.1 s steps, delivering a cycle at each step while a device runs.
  void runWithAudio(double seconds) {
    for (double elapsed = 0.0; elapsed < seconds - 1e-9; elapsed += 0.1) {
      (void)deliver();
      dispatch.advance(0.1);
    }
  }

  // The "type" of every event line written so far, in order.
  std::vector<std::string> eventTypes() const {
    std::vector<std::string> types;
    for (const auto& event : events.events()) types.push_back(event.value("type", ""));
    return types;
  }

  SimulatedHost host;
  VirtualDispatch dispatch;
  CapturedOutput frames;
  CapturedOutput events;
  std::shared_ptr<CoreAudioTapCapture> capture = std::make_shared<CoreAudioTapCapture>(
      host, dispatch, CoreAudioTapCapture::Streams{frames.fd(), events.fd(), false});
  AudioObjectID speakers = 0;
  AudioObjectID headphones = 0;
};

}  // namespace talvorin::testing
