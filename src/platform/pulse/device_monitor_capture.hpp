// A device tap at work: one record stream on the sink's monitor source, its chunks gathered
// into IO cycles of about 10 ms of the sink's own format.
#pragma once

#include <functional>
#include <optional>

#include "platform/pulse/capture_engine.hpp"
#include "platform/pulse/cycle_assembler.hpp"
#include "platform/pulse/record_stream.hpp"
#include "platform/pulse/server_queries.hpp"

namespace talvorin::pulse {

class DeviceMonitorCapture final : public CaptureEngine {
 public:
  // `onDied` runs on the mainloop thread when the record stream fails or is killed after it
  // started (the sink went away, the stream was killed from outside).
  DeviceMonitorCapture(PulseLoop& loop, SinkInfo sink, IOTarget target,
                       std::function<void()> onDied = {});
  ~DeviceMonitorCapture() override;

  OSStatus start() override;
  void stop() override;

 private:
  void onState(pa_stream_state_t state);

  PulseLoop& loop_;
  SinkInfo sink_;
  CycleAssembler assembler_;
  CycleDelivery delivery_;
  RecordStream stream_;
  std::function<void()> onDied_;
  bool running_ = false;
};

}  // namespace talvorin::pulse
