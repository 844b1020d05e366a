#include "platform/pulse/device_monitor_capture.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/pulse/status_codes.hpp"

namespace talvorin::pulse {
namespace {

double secondsNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::size_t framesPerCycle(const pa_sample_spec& format) {
  return format.rate >= 100 ? format.rate / 100 : 1;  // 10 ms
}

}  // namespace

DeviceMonitorCapture::DeviceMonitorCapture(PulseLoop& loop, SinkInfo sink)
    : loop_(loop),
      sink_(std::move(sink)),
      assembler_(sink_.sampleSpec.channels, framesPerCycle(sink_.sampleSpec)),
      holdFrom_(0) {}

DeviceMonitorCapture::~DeviceMonitorCapture() {
  stop();
}

OSStatus DeviceMonitorCapture::open() {
  if (stream_.isOpen()) return noErr;
  RecordStream::Handlers handlers;
  handlers.chunk = [this](const float* samples, std::size_t frames) { onChunk(samples, frames); };
  handlers.state = [this](pa_stream_state_t state) { onState(state); };
  return stream_.open(loop_.context(), "Talvorin System Audio", sink_.sampleSpec.rate,
                      sink_.sampleSpec.channels, sink_.channelMap, sink_.monitorSource,
                      std::nullopt, std::move(handlers));
}

void DeviceMonitorCapture::attach(IOTarget target, std::function<void()> onDied) {
  delivery_.emplace(target, sink_.sampleSpec.channels);
  onDied_ = std::move(onDied);
  // What was held goes out with the next chunk, on the mainloop thread like every cycle.
  resumeWithNextChunk_ = true;
}

OSStatus DeviceMonitorCapture::start() {
  if (open() != noErr) return kStreamFailed;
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
  held_.clear();
}

void DeviceMonitorCapture::holdFromNow() {
  // Everything not yet handed over may have been played after the switch; what of it belongs
  // before the new sink's first sound is decided when the new tap starts (spliceAfter).
  if (!holdFrom_) holdFrom_ = framesRecorded_;
}

std::optional<DeviceMonitorCapture::HeldAudio> DeviceMonitorCapture::takeHeld() {
  if (!holdFrom_ || !playedNowAt_ || overflowed_) return std::nullopt;
  HeldAudio audio{std::move(held_), playedAt(*holdFrom_), sink_.sampleSpec};
  held_.clear();
  return audio;
}

void DeviceMonitorCapture::spliceAfter(const HeldAudio& before) {
  const std::size_t channels = sink_.sampleSpec.channels;
  if (delivery_ || !playedNowAt_ || !pa_sample_spec_equal(&before.format, &sink_.sampleSpec)) {
    return;
  }
  // This sink's audio counts from its first sound: a stream's first moments may be silence
  // the server padded it with before it linked it. Until then the old sink's audio serves, as
  // far as it reaches.
  const std::size_t soundFrom = firstSound_.value_or(framesRecorded_);
  const double seconds = playedAt(soundFrom) - before.firstPlayedAt;
  const std::size_t available = before.samples.size() / channels;
  const auto taken = static_cast<std::size_t>(
      std::clamp(seconds * sink_.sampleSpec.rate, 0.0, static_cast<double>(available)));
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(soundFrom * channels));
  held_.insert(held_.begin(), before.samples.begin(),
               before.samples.begin() + static_cast<std::ptrdiff_t>(taken * channels));
}

double DeviceMonitorCapture::playedAt(std::size_t frame) const {
  return playedNowAt_->first +
         (static_cast<double>(frame) - playedNowAt_->second) / sink_.sampleSpec.rate;
}

void DeviceMonitorCapture::resume() {
  if (!holdFrom_ || !delivery_) return;
  holdFrom_.reset();
  const std::size_t channels = sink_.sampleSpec.channels;
  std::vector<float> held;
  held.swap(held_);
  deliver(held.data(), held.size() / channels);
}

bool DeviceMonitorCapture::usable() const {
  return !overflowed_ && PA_STREAM_IS_GOOD(stream_.state());
}

void DeviceMonitorCapture::onChunk(const float* samples, std::size_t frames) {
  if (overflowed_) return;
  if (std::exchange(resumeWithNextChunk_, false)) resume();
  const std::size_t channels = sink_.sampleSpec.channels;
  std::size_t delivered = frames;
  if (holdFrom_) {
    delivered = *holdFrom_ > framesRecorded_ ? std::min(frames, *holdFrom_ - framesRecorded_) : 0;
  }
  if (!firstSound_ && samples != nullptr) {
    const float* end = samples + frames * channels;
    const float* sound = std::find_if(samples, end, [](float sample) { return sample != 0.0F; });
    if (sound != end) {
      firstSound_ = framesRecorded_ + static_cast<std::size_t>(sound - samples) / channels;
    }
  }
  // The frame played now is the one the stream hands over after what is still in flight,
  // counted from this chunk's start: the server counts it read once it is dropped.
  const double latency = static_cast<double>(stream_.latency().value_or(0)) / 1e6;
  playedNowAt_.emplace(secondsNow(),
                       static_cast<double>(framesRecorded_) + latency * sink_.sampleSpec.rate);
  framesRecorded_ += frames;
  if (delivered > 0) deliver(samples, delivered);
  if (delivered == frames) return;
  // A hole (null samples) is held as silence of its length.
  if (samples != nullptr) {
    held_.insert(held_.end(), samples + delivered * channels, samples + frames * channels);
  } else {
    held_.resize(held_.size() + (frames - delivered) * channels, 0.0F);
  }
  const double seconds = delivery_ ? kMaxHeldSeconds : kMaxWaitingSeconds;
  const auto limit = static_cast<std::size_t>(seconds * sink_.sampleSpec.rate) * channels;
  if (held_.size() <= limit) return;
  if (delivery_) {
    resume();  // no rebuild came for the switch: this sink's audio is all there is
  } else {
    overflowed_ = true;  // the backend closes it; not from inside the stream's own handler
    held_.clear();
  }
}

void DeviceMonitorCapture::deliver(const float* samples, std::size_t frames) {
  if (delivery_ && frames > 0) assembler_.push(samples, frames, *delivery_);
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
