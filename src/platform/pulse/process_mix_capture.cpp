#include "platform/pulse/process_mix_capture.hpp"

#include <pulse/rtclock.h>

#include "platform/pulse/status_codes.hpp"

namespace talvorin::pulse {
namespace {

constexpr pa_usec_t kCycleUsec = 10'000;
// A stream contributes once it holds four cycles (the server hands a monitor's audio over in
// bursts of 10-25 ms), and never holds more than 20.
constexpr std::size_t kPrimeFrames = 4 * ProcessMixCapture::kFramesPerCycle;
constexpr std::size_t kMaxFrames = 20 * ProcessMixCapture::kFramesPerCycle;
// After a stall of the mainloop thread, no more than this many cycles are caught up.
constexpr std::uint64_t kMaxCatchUpCycles = 5;

}  // namespace

// A lookup in flight holds the capture weakly: it may be stopped and gone before the answer.
struct ProcessMixCapture::PendingLookup {
  std::weak_ptr<ProcessMixCapture> owner;
  SinkInputInfo input;
};

ProcessMixCapture::ProcessMixCapture(PulseLoop& loop, Selection selection, IOTarget target)
    : loop_(loop),
      selection_(std::move(selection)),
      mixer_(kFramesPerCycle, kPrimeFrames, kMaxFrames),
      delivery_(target, 1),
      cycle_(kFramesPerCycle) {}

ProcessMixCapture::~ProcessMixCapture() {
  stop();
}

OSStatus ProcessMixCapture::start() {
  if (running_) return noErr;
  std::vector<SinkInputInfo> inputs;
  if (const OSStatus status = querySinkInputs(loop_, inputs); status != noErr) return status;
  running_ = true;
  for (const SinkInputInfo& input : inputs) consider(input);
  startedAt_ = pa_rtclock_now();
  cyclesDelivered_ = 0;
  timer_ = pa_context_rttime_new(loop_.context(), startedAt_ + kCycleUsec,
                                 &ProcessMixCapture::onTimer, this);
  if (timer_ == nullptr) {
    stop();
    return kStreamFailed;
  }
  return noErr;
}

OSStatus ProcessMixCapture::setProcesses(const std::set<std::int32_t>& processIDs) {
  selection_.processIDs = processIDs;
  if (!running_) return noErr;
  std::vector<std::uint32_t> leftOut;
  for (const auto& [index, monitor] : monitors_) {
    if (!wanted(monitor->input)) leftOut.push_back(index);
  }
  for (const std::uint32_t index : leftOut) close(index);
  // The streams of newly named processes may already play: their events have passed.
  std::vector<SinkInputInfo> inputs;
  if (const OSStatus status = querySinkInputs(loop_, inputs); status != noErr) return status;
  if (!running_) return noErr;  // stopped while the query waited
  for (const SinkInputInfo& input : inputs) {
    if (!pending_.contains(input.index)) consider(input);
  }
  return noErr;
}

void ProcessMixCapture::stop() {
  running_ = false;
  if (timer_ != nullptr) {
    loop_.api()->time_free(timer_);
    timer_ = nullptr;
  }
  while (!monitors_.empty()) close(monitors_.begin()->first);
  pending_.clear();
}

// Its timer would go on mixing silence from streams that no longer exist: stop the clock, so
// that a lost server shows as a device that delivers nothing.
void ProcessMixCapture::onConnectionLost() {
  running_ = false;
  if (timer_ != nullptr) {
    loop_.api()->time_free(timer_);
    timer_ = nullptr;
  }
}

void ProcessMixCapture::onSinkInputEvent(pa_subscription_event_type_t operation,
                                         std::uint32_t index) {
  if (!running_) return;
  if (operation == PA_SUBSCRIPTION_EVENT_REMOVE) {
    close(index);
    return;
  }
  if (monitors_.contains(index) || pending_.contains(index)) return;
  // Mainloop thread: no waiting here, the answer comes back as a callback.
  auto* lookup = new PendingLookup{weak_from_this(), SinkInputInfo{}};
  lookup->input.index = index;
  pa_operation* request = pa_context_get_sink_input_info(
      loop_.context(), index, &ProcessMixCapture::onSinkInputInfo, lookup);
  if (request == nullptr) {
    delete lookup;
    return;
  }
  pending_.insert(index);
  pa_operation_unref(request);
}

bool ProcessMixCapture::wanted(const SinkInputInfo& input) const {
  const bool named = input.processID > 0 && selection_.processIDs.contains(input.processID);
  if (!selection_.exclude) return named;
  return input.sink == selection_.sink && !named;
}

void ProcessMixCapture::consider(const SinkInputInfo& input) {
  if (monitors_.contains(input.index)) return;
  // A stream on another sink is never part of a device without some processes, whoever
  // plays it: no need to ask for its process.
  if (selection_.exclude && input.sink != selection_.sink) return;
  if (input.processID == 0 && input.client != PA_INVALID_INDEX) {
    // A native PipeWire player names its process on its client only, as the watcher reads it.
    auto* lookup = new PendingLookup{weak_from_this(), input};
    pa_operation* request = pa_context_get_client_info(loop_.context(), input.client,
                                                       &ProcessMixCapture::onClientInfo, lookup);
    if (request == nullptr) {
      delete lookup;
      return;
    }
    pending_.insert(input.index);
    pa_operation_unref(request);
    return;
  }
  if (!wanted(input)) return;
  auto* lookup = new PendingLookup{weak_from_this(), input};
  pa_operation* request = pa_context_get_sink_info_by_index(loop_.context(), input.sink,
                                                            &ProcessMixCapture::onSinkInfo, lookup);
  if (request == nullptr) {
    delete lookup;
    return;
  }
  pending_.insert(input.index);
  pa_operation_unref(request);
}

void ProcessMixCapture::onSinkInputInfo(pa_context*, const pa_sink_input_info* info, int eol,
                                        void* data) {
  auto* lookup = static_cast<PendingLookup*>(data);
  if (eol == 0 && info != nullptr) {
    lookup->input = sinkInputInfoOf(*info);
    return;  // the end of the list follows
  }
  if (auto owner = lookup->owner.lock(); owner && owner->running_) {
    owner->pending_.erase(lookup->input.index);
    if (lookup->input.sink != PA_INVALID_INDEX) owner->consider(lookup->input);
  }
  delete lookup;
}

void ProcessMixCapture::onClientInfo(pa_context*, const pa_client_info* info, int eol, void* data) {
  auto* lookup = static_cast<PendingLookup*>(data);
  if (eol == 0 && info != nullptr) {
    lookup->input.processID = processIDOf(info->proplist);
    return;  // the end of the list follows
  }
  if (auto owner = lookup->owner.lock(); owner && owner->running_) {
    owner->pending_.erase(lookup->input.index);
    // Asked once: a client without a process ID names no process, and the stream belongs to
    // none of the named ones.
    lookup->input.client = PA_INVALID_INDEX;
    owner->consider(lookup->input);
  }
  delete lookup;
}

void ProcessMixCapture::onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* data) {
  auto* lookup = static_cast<PendingLookup*>(data);
  if (eol == 0 && info != nullptr) {
    if (auto owner = lookup->owner.lock(); owner && owner->running_) {
      owner->pending_.erase(lookup->input.index);
      // The processes may have changed while the sink was looked up.
      if (info->monitor_source_name != nullptr && owner->wanted(lookup->input)) {
        owner->open(lookup->input, info->monitor_source_name);
      }
    }
    return;
  }
  if (auto owner = lookup->owner.lock()) owner->pending_.erase(lookup->input.index);
  delete lookup;
}

void ProcessMixCapture::open(const SinkInputInfo& input, const std::string& monitorSource) {
  if (monitors_.contains(input.index)) return;
  const std::uint8_t channels =
      input.sampleSpec.channels > 0 && input.sampleSpec.channels <= PA_CHANNELS_MAX
          ? input.sampleSpec.channels
          : 2;
  auto monitor = std::make_unique<Monitor>();
  monitor->input = input;
  Monitor* self = monitor.get();
  const std::uint32_t key = input.index;
  RecordStream::Handlers handlers;
  handlers.chunk = [this, self, key, channels](const float* samples, std::size_t frames) {
    // An ended stream may already record something else (the whole sink, after a move).
    if (!self->ended) mixer_.push(key, samples, frames, channels);
  };
  // The sink input ended: PulseAudio fails the stream ("Entity killed").
  handlers.state = [self](pa_stream_state_t state) {
    if (!PA_STREAM_IS_GOOD(state)) self->ended = true;
  };
  // PipeWire moves a stream whose sink input ended; it would then record the whole sink.
  handlers.moved = [self] { self->ended = true; };
  // The stream's own layout, so the server does not remix: the downmix is done here, the same
  // on every server.
  if (monitor->stream.open(loop_.context(), "Talvorin process audio", kSampleRate, channels,
                           input.channelMap, monitorSource, input.index,
                           std::move(handlers)) != noErr) {
    return;
  }
  mixer_.addSource(input.index);
  monitors_.emplace(input.index, std::move(monitor));
}

void ProcessMixCapture::close(std::uint32_t sinkInput) {
  const auto found = monitors_.find(sinkInput);
  if (found == monitors_.end()) return;
  found->second->stream.release();
  mixer_.removeSource(sinkInput);
  monitors_.erase(found);
}

// Streams are never released inside their own callbacks; the next tick closes them.
void ProcessMixCapture::closeEnded() {
  std::vector<std::uint32_t> ended;
  for (const auto& [index, monitor] : monitors_) {
    if (monitor->ended) ended.push_back(index);
  }
  for (const std::uint32_t index : ended) {
    close(index);
    // A sink input that moved to another sink is still playing: look it up again. One that
    // ended is gone, and the lookup finds nothing.
    onSinkInputEvent(PA_SUBSCRIPTION_EVENT_CHANGE, index);
  }
}

void ProcessMixCapture::tick() {
  closeEnded();
  const pa_usec_t now = pa_rtclock_now();
  const std::uint64_t due = (now - startedAt_) / kCycleUsec;
  if (due > cyclesDelivered_ + kMaxCatchUpCycles) cyclesDelivered_ = due - kMaxCatchUpCycles;
  while (running_ && cyclesDelivered_ < due) {
    mixer_.mixCycle(cycle_.data());
    delivery_(cycle_.data(), kFramesPerCycle);
    ++cyclesDelivered_;
  }
  if (running_ && timer_ != nullptr) {
    pa_context_rttime_restart(loop_.context(), timer_,
                              startedAt_ + (cyclesDelivered_ + 1) * kCycleUsec);
  }
}

void ProcessMixCapture::onTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*,
                                void* userdata) {
  static_cast<ProcessMixCapture*>(userdata)->tick();
}

}  // namespace talvorin::pulse
