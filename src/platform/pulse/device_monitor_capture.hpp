// A device tap at work: one record stream on the sink's monitor source, its chunks gathered
// into IO cycles of about 10 ms of the sink's own format.
//
// It can also record before it has an IO procedure to feed, and stop feeding one for a while
// without losing what it records: when the default sink changes, the backend opens one on the
// new sink at once, and the tap the rebuild makes for that sink starts from what it has held,
// while the old sink's tap holds back everything recorded after the switch.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "platform/pulse/capture_engine.hpp"
#include "platform/pulse/cycle_assembler.hpp"
#include "platform/pulse/record_stream.hpp"
#include "platform/pulse/server_queries.hpp"

namespace talvorin::pulse {

class DeviceMonitorCapture final : public CaptureEngine {
 public:
  // Records nothing until opened; holds what it records until attached.
  DeviceMonitorCapture(PulseLoop& loop, SinkInfo sink);
  ~DeviceMonitorCapture() override;

  const SinkInfo& sink() const noexcept { return sink_; }

  // Connects the record stream without waiting for it: on the mainloop thread too.
  OSStatus open();
  // From now on every cycle goes to `target`, beginning with what was held. `onDied` runs on
  // the mainloop thread when the record stream fails or is killed after start() succeeded.
  void attach(IOTarget target, std::function<void()> onDied = {});
  // Opens if need be and waits until the stream records.
  OSStatus start() override;
  void stop() override;

  // What a held tap recorded from the switch on, and when its first frame was played.
  struct HeldAudio {
    std::vector<float> samples;
    double firstPlayedAt = 0.0;  // seconds of the steady clock
    pa_sample_spec format{};
  };

  // What is not yet delivered is held from now on: the switch may lie before it.
  void holdFromNow();
  // The held audio, if holding; the tap delivers nothing more of it.
  std::optional<HeldAudio> takeHeld();
  // Before attach: the old sink's held audio, as far as this sink has no sound yet, goes
  // first, in place of this sink's audio of that time. Skipped in another format.
  void spliceAfter(const HeldAudio& before);
  // Delivers what was held, and every cycle after it again.
  void resume();
  bool holding() const noexcept { return holdFrom_.has_value(); }
  // False once its stream failed, or it held more than it may (see kMaxHeldSeconds).
  bool usable() const;

  // Held audio beyond these is a switch that no rebuild took up: a held tap resumes, and a
  // tap waiting for its rebuild gives up first, so that the two never overlap.
  static constexpr double kMaxHeldSeconds = 1.0;
  static constexpr double kMaxWaitingSeconds = 0.8;

 private:
  void onChunk(const float* samples, std::size_t frames);
  void onState(pa_stream_state_t state);
  void deliver(const float* samples, std::size_t frames);
  // When a frame of this stream was played, by the latest word of the server's latency.
  double playedAt(std::size_t frame) const;

  PulseLoop& loop_;
  SinkInfo sink_;
  CycleAssembler assembler_;
  std::optional<CycleDelivery> delivery_;
  RecordStream stream_;
  std::function<void()> onDied_;
  bool running_ = false;
  bool overflowed_ = false;
  bool resumeWithNextChunk_ = false;
  std::size_t framesRecorded_ = 0;
  // Delivery stops at this frame of the stream until resume(); nothing while attached and
  // delivering.
  std::optional<std::size_t> holdFrom_;
  std::vector<float> held_;
  std::optional<std::size_t> firstSound_;  // the first frame that is not exact silence
  // When the frame of that (fractional) index was played.
  std::optional<std::pair<double, double>> playedNowAt_;
};

}  // namespace talvorin::pulse
