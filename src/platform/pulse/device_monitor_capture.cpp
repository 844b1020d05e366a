#include "platform/pulse/device_monitor_capture.hpp"

#include "platform/pulse/status_codes.hpp"

namespace talvorin::pulse {
namespace {

std::size_t framesPerCycle(const pa_sample_spec& format) {
  return format.rate >= 100 ? format.rate / 100 : 1;  // 10 ms
}

}  // namespace

DeviceMonitorCapture::DeviceMonitorCapture(PulseLoop& loop, SinkInfo sink, IOTarget target,
                                           std::function<void()> onDied)
    : loop_(loop),
      sink_(std::move(sink)),
      assembler_(sink_.sampleSpec.channels, framesPerCycle(sink_.sampleSpec)),
      delivery_(target, sink_.sampleSpec.channels),
      onDied_(std::move(onDied)) {}

DeviceMonitorCapture::~DeviceMonitorCapture() {
  stop();
}

OSStatus DeviceMonitorCapture::start() {
  if (stream_.isOpen()) return noErr;
  RecordStream::Handlers handlers;
  // A hole (null samples) becomes silence of its length, so the cycles keep time.
  handlers.chunk = [this](const float* samples, std::size_t frames) {
    assembler_.push(samples, frames, delivery_);
  };
  handlers.state = [this](pa_stream_state_t state) { onState(state); };
  if (stream_.open(loop_.context(), "Talvorin System Audio", sink_.sampleSpec.rate,
                   sink_.sampleSpec.channels, sink_.channelMap, sink_.monitorSource, std::nullopt,
                   std::move(handlers)) != noErr) {
    return kStreamFailed;
  }
  const OSStatus status = loop_.waitUntil([this] {
    const pa_stream_state_t state = stream_.state();
    return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
  });
  if (status != noErr || stream_.state() != PA_STREAM_READY) {
    stream_.release();
    return status != noErr ? status : kStreamFailed;
  }
  running_ = true;
  return noErr;
}

void DeviceMonitorCapture::stop() {
  running_ = false;
  stream_.release();
}

void DeviceMonitorCapture::onState(pa_stream_state_t state) {
  loop_.signal();
  // A start that fails is answered by start() itself; only a running stream can die.
  if (running_ && !PA_STREAM_IS_GOOD(state)) {
    running_ = false;
    if (onDied_) onDied_();
  }
}

}  // namespace talvorin::pulse
