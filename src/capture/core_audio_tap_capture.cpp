#include "capture/core_audio_tap_capture.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>
#include <vector>

#include "capture/property_queries.hpp"
#include "capture/stream_format.hpp"
#include "capture/uuid.hpp"
#include "discovery/target_processes.hpp"
#include "output/events.hpp"
#include "output/helper_error.hpp"
#include "pipeline/levels.hpp"
#include "pipeline/pcm_decoder.hpp"
#include "pipeline/pcm_encoder.hpp"

namespace talvorin {
namespace {

std::string queueLabel(std::string_view suffix) {
  std::string label(kProductPrefix);
  label += suffix;
  return label;
}

constexpr AudioObjectPropertyAddress kDefaultOutputAddress =
    propertyAddress(kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal);

struct LossText {
  const char* reason;
  const char* message;
};

LossText lossText(CaptureLoss loss) {
  switch (loss) {
    case CaptureLoss::deviceNotAlive:
      return {"device_not_alive",
              "The capture device stopped: it was unplugged, or the audio service dropped it."};
    case CaptureLoss::serviceRestarted:
      return {"service_restarted", "The audio service restarted; its devices and taps are gone."};
    case CaptureLoss::formatChanged:
      return {"format_changed", "The sample rate or format of the tapped audio changed."};
    case CaptureLoss::stalled:
      return {"stalled", "The capture delivered no audio for 2 s."};
  }
  return {"unknown", "The capture stopped."};
}

bool sameFormat(const AudioStreamBasicDescription& a, const AudioStreamBasicDescription& b) {
  return a.mSampleRate == b.mSampleRate && a.mFormatID == b.mFormatID &&
         a.mFormatFlags == b.mFormatFlags && a.mBytesPerFrame == b.mBytesPerFrame &&
         a.mChannelsPerFrame == b.mChannelsPerFrame && a.mBitsPerChannel == b.mBitsPerChannel;
}

// The textual form of whatever a top-level operation caught.
std::string describe(const std::exception& error) {
  if (const auto* helperError = dynamic_cast<const HelperError*>(&error)) {
    return helperError->description();
  }
  return error.what();
}

}  // namespace

CoreAudioTapCapture::CoreAudioTapCapture(AudioHardware& hardware, Dispatch& dispatch,
                                         Streams streams, std::function<void()> onOutputClosed,
                                         ResamplerKind resampler)
    : hardware_(hardware),
      streams_(streams),
      output_(std::make_unique<OutputWriter>(
          streams.frames, streams.events, std::move(onOutputClosed),
          streams.writerThreads ? OutputWriter::Threads::own : OutputWriter::Threads::none)),
      outputQueue_(dispatch.makeSerialQueue(queueLabel(".audio-helper.output"))),
      startQueue_(dispatch.makeSerialQueue(queueLabel(".audio-helper.start"))),
      resampler_(makeResampler(resampler)),
      streamDescription_(fallbackStreamDescription(48000.0)),
      deviceChangeQueue_(dispatch.makeSerialQueue(queueLabel(".audio-helper.device-change"))) {
  prepareForFormat(streamDescription_);
}

AudioObjectID CoreAudioTapCapture::tapID() const {
  std::lock_guard lock(buildMutex_);
  return tapID_;
}

AudioObjectID CoreAudioTapCapture::aggregateDeviceID() const {
  std::lock_guard lock(buildMutex_);
  return aggregateDeviceID_;
}

AudioDeviceIOProcID CoreAudioTapCapture::ioProcID() const {
  std::lock_guard lock(buildMutex_);
  return ioProcID_;
}

bool CoreAudioTapCapture::started() const {
  std::lock_guard lock(buildMutex_);
  return started_;
}

void CoreAudioTapCapture::createCapture() {
  buildCapture(true);
}

void CoreAudioTapCapture::buildCapture(bool requireEveryProcess) {
  const AudioObjectID outputDeviceID = defaultOutputDeviceID(hardware_);
  const std::string outputDeviceUID = deviceUID(hardware_, outputDeviceID);
  const std::string tapUUID = makeUUIDString();
  const TargetSelection selection = targetSelectionFromEnvironment();
  const std::vector<AudioObjectID> targetProcesses =
      selectedProcessObjects(hardware_, selection, requireEveryProcess);
  const bool processTap = selection.mode == TargetSelection::Mode::include;

  TapDescription tap;
  if (processTap) {
    tap.kind = TapDescription::Kind::monoMixdownOfProcesses;
    tap.processes = targetProcesses;
  } else {
    // Nothing excluded but what the parent named; the helper's own process plays nothing.
    tap.kind = TapDescription::Kind::deviceStream;
    tap.deviceUID = outputDeviceUID;
    tap.stream = 0;
    if (selection.mode == TargetSelection::Mode::exclude) {
      tap.excludedProcesses = targetProcesses;
      tap.excludesProcesses = true;
    }
  }
  tap.name = kTapName;
  tap.uuid = tapUUID;
  tap.isPrivate = true;
  tap.muteBehavior = 0;  // unmuted: the tapped audio still plays

  usesDeviceTap_ = !processTap;
  boundOutputDeviceUID_ = outputDeviceUID;
  boundOutputDeviceID_ = outputDeviceID;
  selection_ = selection;
  targetProcessObjects_ = targetProcesses;
  tapDescription_ = tap;

  emitBuildEvent(Event{
      {"type", "output.device"}, {"deviceID", outputDeviceID}, {"deviceUID", outputDeviceUID}});
  if (selection.mode != TargetSelection::Mode::everything) {
    emitBuildEvent(targetProcessesEvent());
  }

  AudioObjectID newTapID = kAudioObjectUnknown;
  checkOSStatus(hardware_.createProcessTap(tap, newTapID), "AudioHardwareCreateProcessTap");
  {
    std::lock_guard lock(buildMutex_);
    tapID_ = newTapID;
  }
  const std::string tapUID = readTapUID(hardware_, newTapID, eventSink()).value_or(tapUUID);
  emitBuildEvent(Event{
      {"type", "tap.created"}, {"tapID", newTapID}, {"tapUUID", tapUUID}, {"tapUID", tapUID}});

  AggregateDeviceDescription aggregate;
  aggregate.name = kAggregateDeviceName;
  // A fresh UID per build: a fixed one would collide with a device left behind by a crash.
  aggregate.uid = queueLabel(".audio-helper.aggregate.") + makeUUIDString();
  aggregate.isPrivate = true;
  aggregate.tapAutoStart = true;
  aggregate.taps = {AggregateSubTap{tapUID, true}};

  AudioObjectID newDeviceID = kAudioObjectUnknown;
  const OSStatus aggregateStatus = hardware_.createAggregateDevice(aggregate, newDeviceID);
  if (aggregateStatus != noErr) {
    {
      std::lock_guard lock(buildMutex_);
      if (tapID_ != kAudioObjectUnknown) {
        (void)hardware_.destroyProcessTap(tapID_);
        tapID_ = kAudioObjectUnknown;
      }
    }
    checkOSStatus(aggregateStatus, "AudioHardwareCreateAggregateDevice");
  }
  {
    std::lock_guard lock(buildMutex_);
    aggregateDeviceID_ = newDeviceID;
  }

  // No IO procedure of this capture is installed yet, so the IO thread is not reading it.
  streamDescription_ = readStreamDescription(hardware_, newDeviceID, eventSink());
  prepareForFormat(streamDescription_);
  emitFormatState(streamDescription_);

  AudioDeviceIOProcID newProcID = nullptr;
  const OSStatus procStatus = hardware_.createIOProcID(
      newDeviceID, &CoreAudioTapCapture::coreAudioTapIOProc, this, newProcID);
  if (procStatus != noErr) {
    teardownCapture();
    checkOSStatus(procStatus, "AudioDeviceCreateIOProcID");
  }
  std::uint64_t build = 0;
  {
    std::lock_guard lock(buildMutex_);
    ioProcID_ = newProcID;
    build = buildGeneration_;
  }
  if (newProcID == nullptr) {
    teardownCapture();
    throw HelperError("AudioDeviceCreateIOProcID did not return an IOProc ID.");
  }

  if (recoveryArmed_.load()) registerBuildListeners();

  startQueue_->async([weak = weak_from_this(), newProcID, build] {
    if (auto self = weak.lock()) self->runStartWork(newProcID, build);
  });
}

Event CoreAudioTapCapture::targetProcessesEvent() const {
  Event event{{"type", "target.processes"}, {"processObjects", targetProcessObjects_}};
  if (selection_.mode == TargetSelection::Mode::exclude) event["excluded"] = true;
  return event;
}

void CoreAudioTapCapture::emitBuildEvent(const Event& event) {
  if (heldBuildEvents_) {
    heldBuildEvents_->push_back(event);
  } else {
    emitLine(event);
  }
}

std::uint64_t CoreAudioTapCapture::currentBuild() const {
  std::lock_guard lock(buildMutex_);
  return buildGeneration_;
}

// On startQueue.
void CoreAudioTapCapture::runStartWork(AudioDeviceIOProcID procID, std::uint64_t build) {
  OSStatus status = noErr;
  AudioObjectID deviceID = kAudioObjectUnknown;
  {
    std::lock_guard lock(buildMutex_);
    // A rebind tore this build down before its start came up: starting now would start a
    // destroyed IO procedure, or the new build's device with the old procedure.
    if (build != buildGeneration_ || ioProcID_ != procID) return;
    deviceID = aggregateDeviceID_;
    status = hardware_.deviceStart(deviceID, procID);
    if (status == noErr) started_ = true;
  }
  if (status != noErr) {
    std::string message;
    try {
      checkOSStatus(status, "AudioDeviceStart");
    } catch (const HelperError& error) {
      message = error.description();
    }
    if (recoveryArmed_.load()) {
      // The recovery decides whether this line repeats what was said already, and retries.
      deviceChangeQueue_->async([weak = weak_from_this(), message, build] {
        if (auto self = weak.lock()) self->onStartFailed(message, build);
      });
    } else {
      emitLine(errorEvent("device_start_failed", message));
    }
    return;
  }
  if (recoveryArmed_.load()) {
    // A recovering capture holds its build's lines back until audio flows.
    deviceChangeQueue_->async([weak = weak_from_this(), deviceID, build] {
      auto self = weak.lock();
      if (self && self->currentBuild() == build) {
        self->emitBuildEvent(Event{{"type", "capture.started"}, {"aggregateDeviceID", deviceID}});
      }
    });
  } else {
    emitLine(Event{{"type", "capture.started"}, {"aggregateDeviceID", deviceID}});
  }
}

void CoreAudioTapCapture::teardownCapture() {
  // Notices about objects about to go away must not read as a loss of the next build.
  removeBuildListeners();
  std::lock_guard lock(buildMutex_);
  if (started_ && ioProcID_ != nullptr) {
    (void)hardware_.deviceStop(aggregateDeviceID_, ioProcID_);
    started_ = false;
  }
  if (ioProcID_ != nullptr) {
    (void)hardware_.destroyIOProcID(aggregateDeviceID_, ioProcID_);
    ioProcID_ = nullptr;
  }
  if (aggregateDeviceID_ != kAudioObjectUnknown) {
    (void)hardware_.destroyAggregateDevice(aggregateDeviceID_);
    aggregateDeviceID_ = kAudioObjectUnknown;
  }
  if (tapID_ != kAudioObjectUnknown) {
    (void)hardware_.destroyProcessTap(tapID_);
    tapID_ = kAudioObjectUnknown;
  }
  ++buildGeneration_;
}

void CoreAudioTapCapture::registerDefaultOutputListener() {
  PropertyListener listener = [weak = weak_from_this()](UInt32, const AudioObjectPropertyAddress*) {
    if (auto self = weak.lock()) self->scheduleRebindToDefaultOutput();
  };
  PropertyListenerID listenerID = 0;
  const OSStatus status = hardware_.addPropertyListener(
      kAudioObjectSystemObject, kDefaultOutputAddress, deviceChangeQueue_, listener, listenerID);
  if (status == noErr) {
    deviceListenerBlock_ = std::move(listener);
    return;
  }
  emitLine(Event{{"type", "warning"}, {"code", "device_listener_failed"}, {"status", status}});
}

// On deviceChangeQueue.
void CoreAudioTapCapture::scheduleRebindToDefaultOutput() {
  if (rebindWorkItem_) rebindWorkItem_->cancel();
  rebindWorkItem_ = std::make_shared<DispatchWorkItem>([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->rebindToDefaultOutput();
  });
  deviceChangeQueue_->asyncAfter(kRebindDelay, rebindWorkItem_);
}

// On deviceChangeQueue.
void CoreAudioTapCapture::rebindToDefaultOutput() {
  // While a lost capture is being rebuilt, a new default output is a reason to try now,
  // whatever device the lost capture was built for.
  if (recovering_) {
    attemptRecovery();
    return;
  }
  bool tornDown = false;
  try {
    const AudioObjectID outputDeviceID = defaultOutputDeviceID(hardware_);
    const std::string outputDeviceUID = deviceUID(hardware_, outputDeviceID);
    if (boundOutputDeviceUID_ == outputDeviceUID) return;
    emitLine(Event{{"type", "output.device.changed"}, {"deviceUID", outputDeviceUID}});
    teardownCapture();
    tornDown = true;
    createCapture();
  } catch (const std::exception& error) {
    const std::string message = describe(error);
    // A failed rebuild leaves nothing capturing: keep trying rather than stay silent for good
    // (a device that comes back a moment later, under the same UID, sends no notice).
    if (tornDown && recoveryArmed_.load()) {
      recovering_ = true;
      retryDelay_ = kFirstRetryDelay;
      lastRetryFailure_.reset();
      retryFailed("retap_failed", message);
    } else {
      emitLine(errorEvent("retap_failed", message));
    }
  }
}

void CoreAudioTapCapture::armRecovery() {
  recoveryArmed_.store(true);
  deviceChangeQueue_->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->armRecoveryOnQueue();
  });
}

// On deviceChangeQueue.
void CoreAudioTapCapture::armRecoveryOnQueue() {
  addSystemListener(kAudioHardwarePropertyServiceRestarted,
                    &CoreAudioTapCapture::onServiceRestarted);
  if (selection_.mode != TargetSelection::Mode::everything) {
    addSystemListener(kAudioHardwarePropertyProcessObjectList,
                      &CoreAudioTapCapture::onProcessListChanged);
    // A process that opened its audio client after the first build but before the listener
    // was there has sent its notice already.
    onProcessListChanged();
  }
  // The first build was made before recovery was armed.
  if (buildListeners_.empty() && aggregateDeviceID() != kAudioObjectUnknown)
    registerBuildListeners();
  watchedCycles_ = ioCycles_.load(std::memory_order_relaxed);
  scheduleWatchdog();
}

// On deviceChangeQueue. A listener that cannot be registered leaves that kind of loss to the
// stall watchdog, which notices every loss that stops the audio, only later.
void CoreAudioTapCapture::addSystemListener(AudioObjectPropertySelector selector,
                                            void (CoreAudioTapCapture::*handler)()) {
  PropertyListenerID id = 0;
  const OSStatus status = hardware_.addPropertyListener(
      kAudioObjectSystemObject, propertyAddress(selector, kAudioObjectPropertyScopeGlobal),
      deviceChangeQueue_,
      [weak = weak_from_this(), handler](UInt32, const AudioObjectPropertyAddress*) {
        if (auto self = weak.lock()) ((*self).*handler)();
      },
      id);
  if (status == noErr) systemListeners_.push_back(id);
}

void CoreAudioTapCapture::addBuildListener(AudioObjectID object,
                                           AudioObjectPropertySelector selector,
                                           AudioObjectPropertyScope scope,
                                           void (CoreAudioTapCapture::*handler)()) {
  if (object == kAudioObjectUnknown) return;
  const AudioObjectPropertyAddress address = propertyAddress(selector, scope);
  PropertyListenerID id = 0;
  // A notice that was already queued when its build was torn down must not count.
  const OSStatus status = hardware_.addPropertyListener(
      object, address, deviceChangeQueue_,
      [weak = weak_from_this(), handler, build = currentBuild()](
          UInt32, const AudioObjectPropertyAddress*) {
        auto self = weak.lock();
        if (self && self->currentBuild() == build) ((*self).*handler)();
      },
      id);
  if (status == noErr) buildListeners_.push_back(BuildListener{object, address, id});
}

// On deviceChangeQueue, once a build exists.
void CoreAudioTapCapture::registerBuildListeners() {
  const AudioObjectID aggregate = aggregateDeviceID();
  const AudioObjectID tap = tapID();
  addBuildListener(aggregate, kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal,
                   &CoreAudioTapCapture::onDeviceAliveChanged);
  addBuildListener(tap, kAudioTapPropertyFormat, kAudioObjectPropertyScopeGlobal,
                   &CoreAudioTapCapture::onFormatChanged);
  if (usesDeviceTap_) {
    addBuildListener(boundOutputDeviceID_, kAudioDevicePropertyDeviceIsAlive,
                     kAudioObjectPropertyScopeGlobal, &CoreAudioTapCapture::onDeviceAliveChanged);
    addBuildListener(boundOutputDeviceID_, kAudioDevicePropertyNominalSampleRate,
                     kAudioObjectPropertyScopeGlobal, &CoreAudioTapCapture::onFormatChanged);
  }
  formatSnapshot_ = readFormatSnapshot();
  warnedTargetsExited_ = false;
}

void CoreAudioTapCapture::removeBuildListeners() {
  for (const BuildListener& listener : buildListeners_) {
    (void)hardware_.removePropertyListener(listener.object, listener.address, listener.id);
  }
  buildListeners_.clear();
}

CoreAudioTapCapture::FormatSnapshot CoreAudioTapCapture::readFormatSnapshot() const {
  FormatSnapshot snapshot;
  if (usesDeviceTap_ && boundOutputDeviceID_ != kAudioObjectUnknown) {
    Float64 rate = 0.0;
    UInt32 size = sizeof rate;
    if (hardware_.getPropertyData(
            boundOutputDeviceID_,
            propertyAddress(kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal),
            0, nullptr, size, &rate) == noErr &&
        size == sizeof rate) {
      snapshot.deviceRate = rate;
    }
  }
  if (const AudioObjectID tap = tapID(); tap != kAudioObjectUnknown) {
    AudioStreamBasicDescription format{};
    UInt32 size = sizeof format;
    if (hardware_.getPropertyData(
            tap, propertyAddress(kAudioTapPropertyFormat, kAudioObjectPropertyScopeGlobal), 0,
            nullptr, size, &format) == noErr &&
        size == sizeof format) {
      snapshot.tapFormat = format;
    }
  }
  return snapshot;
}

// On deviceChangeQueue.
void CoreAudioTapCapture::onDeviceAliveChanged() {
  // Both the aggregate device and the output device report here; either one gone is a loss.
  for (const BuildListener& listener : buildListeners_) {
    if (listener.address.mSelector != kAudioDevicePropertyDeviceIsAlive) continue;
    UInt32 alive = 0;
    UInt32 size = sizeof alive;
    const OSStatus status =
        hardware_.getPropertyData(listener.object, listener.address, 0, nullptr, size, &alive);
    if (status != noErr || alive == 0) {
      reportCaptureLoss(CaptureLoss::deviceNotAlive);
      return;
    }
  }
}

// On deviceChangeQueue. Core Audio also notifies when a rate is set to what it was; only a
// real change of what is tapped needs a rebuild.
void CoreAudioTapCapture::onFormatChanged() {
  const FormatSnapshot now = readFormatSnapshot();
  const bool rateChanged = now.deviceRate != formatSnapshot_.deviceRate;
  const bool tapChanged =
      now.tapFormat.has_value() != formatSnapshot_.tapFormat.has_value() ||
      (now.tapFormat && !sameFormat(*now.tapFormat, *formatSnapshot_.tapFormat));
  if (rateChanged || tapChanged) reportCaptureLoss(CaptureLoss::formatChanged);
}

// On deviceChangeQueue.
void CoreAudioTapCapture::onServiceRestarted() {
  if (recovering_) {
    // The service is back: the next attempt may well succeed, so make it now.
    attemptRecovery();
    return;
  }
  reportCaptureLoss(CaptureLoss::serviceRestarted);
}

// On deviceChangeQueue: a process opened or closed its first or last audio client. The
// processes the capture records (or leaves out) follow, in place where the tap allows it.
void CoreAudioTapCapture::onProcessListChanged() {
  if (recovering_ || selection_.mode == TargetSelection::Mode::everything) return;
  std::vector<AudioObjectID> members;
  try {
    members = selectedProcessObjects(hardware_, selection_, false);
  } catch (const std::exception&) {
    return;  // the list could not be read; the next change tries again
  }
  const bool exactInclude =
      selection_.mode == TargetSelection::Mode::include && !selection_.processTree;
  if (exactInclude && members.empty()) {
    // The named processes are gone for good; their objects stay in the tap, and the silence
    // it records keeps the frames coming.
    if (warnedTargetsExited_ || targetProcessObjects_.empty()) return;
    warnedTargetsExited_ = true;
    emitLine(Event{
        {"type", "warning"},
        {"code", "target_processes_exited"},
        {"message", "Every target process has exited; the capture goes on, delivering silence."},
        {"processObjects", targetProcessObjects_}});
    return;
  }
  if (members == targetProcessObjects_) return;
  warnedTargetsExited_ = false;
  updateMembership(members);
}

// On deviceChangeQueue. Setting the live tap's description keeps its aggregate device and IO
// procedure running, so the frames go on without a gap; a tap that will not take it is built
// anew, as after a switch of the default output.
void CoreAudioTapCapture::updateMembership(const std::vector<AudioObjectID>& members) {
  TapDescription description = tapDescription_;
  if (description.kind == TapDescription::Kind::monoMixdownOfProcesses) {
    description.processes = members;
  } else {
    description.excludedProcesses = members;
  }
  const AudioObjectID tap = tapID();
  if (tap != kAudioObjectUnknown && hardware_.setProcessTapDescription(tap, description) == noErr) {
    tapDescription_ = std::move(description);
    targetProcessObjects_ = members;
    emitLine(targetProcessesEvent());
    return;
  }
  teardownCapture();
  try {
    buildCapture(false);
  } catch (const std::exception& error) {
    // Nothing records now: retry as a lost capture does.
    if (recoveryArmed_.load()) {
      recovering_ = true;
      retryDelay_ = kFirstRetryDelay;
      lastRetryFailure_.reset();
      retryFailed("retap_failed", describe(error));
    } else {
      emitLine(errorEvent("retap_failed", describe(error)));
    }
  }
}

// On deviceChangeQueue.
void CoreAudioTapCapture::reportCaptureLoss(CaptureLoss loss) {
  if (recovering_) return;
  const LossText text = lossText(loss);
  emitLine(Event{{"type", "warning"},
                 {"code", "capture_interrupted"},
                 {"reason", text.reason},
                 {"message", text.message}});
  recovering_ = true;
  attemptBuilt_ = false;
  retryDelay_ = kFirstRetryDelay;
  lastRetryFailure_.reset();
  scheduleRecoveryAttempt(kRebindDelay);
}

// On deviceChangeQueue.
void CoreAudioTapCapture::onStartFailed(std::string message, std::uint64_t build) {
  if (build != currentBuild()) return;  // a rebuild has replaced that capture already
  if (recovering_) {
    retryFailed("device_start_failed", message);
    return;
  }
  recovering_ = true;
  retryDelay_ = kFirstRetryDelay;
  lastRetryFailure_.reset();
  retryFailed("device_start_failed", message);
}

void CoreAudioTapCapture::scheduleRecoveryAttempt(double delay) {
  if (recoveryWorkItem_) recoveryWorkItem_->cancel();
  recoveryWorkItem_ = std::make_shared<DispatchWorkItem>([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->attemptRecovery();
  });
  deviceChangeQueue_->asyncAfter(delay, recoveryWorkItem_);
}

// On deviceChangeQueue: one rebuild, whatever device the lost capture was built for.
void CoreAudioTapCapture::attemptRecovery() {
  if (recoveryWorkItem_) recoveryWorkItem_->cancel();
  attemptBuilt_ = false;
  teardownCapture();
  // The build's lines wait until audio flows, so that an attempt that fails later (no start,
  // no audio) writes no more than its one line of failure.
  heldBuildEvents_.emplace();
  try {
    createCapture();
  } catch (const std::exception& error) {
    retryFailed("retap_failed", describe(error));
    return;
  }
  // Recovered once audio flows: the watchdog sees the cycles and ends the recovery, or sees
  // none and counts this attempt as failed.
  attemptBuilt_ = true;
  silentSeconds_ = 0.0;
  watchedCycles_ = ioCycles_.load(std::memory_order_relaxed);
}

// On deviceChangeQueue: schedules the next attempt; says so only when this failure differs
// from the one before, so an outage writes a line per change, not per attempt.
void CoreAudioTapCapture::retryFailed(std::string_view code, const std::string& message) {
  // A failed attempt leaves nothing running: its device would only be judged again.
  attemptBuilt_ = false;
  teardownCapture();
  heldBuildEvents_.reset();
  if (lastRetryFailure_ != message) {
    lastRetryFailure_ = message;
    emitLine(Event{{"type", "error"},
                   {"code", code},
                   {"message", message},
                   {"retrying", true},
                   {"retryInSeconds", retryDelay_}});
  }
  scheduleRecoveryAttempt(retryDelay_);
  retryDelay_ = std::min(retryDelay_ * 2, kMaxRetryDelay);
}

void CoreAudioTapCapture::scheduleWatchdog() {
  deviceChangeQueue_->asyncAfter(kWatchdogInterval,
                                 std::make_shared<DispatchWorkItem>([weak = weak_from_this()] {
                                   if (auto self = weak.lock()) self->watchdogTick();
                                 }));
}

// On deviceChangeQueue, every kWatchdogInterval.
void CoreAudioTapCapture::watchdogTick() {
  scheduleWatchdog();
  const std::uint64_t cycles = ioCycles_.load(std::memory_order_relaxed);
  if (cycles != watchedCycles_) {
    watchedCycles_ = cycles;
    silentSeconds_ = 0.0;
    // Only cycles of a rebuilt capture end a recovery: the lost one may still have delivered
    // a few after the last tick.
    if (recovering_ && attemptBuilt_) {
      recovering_ = false;
      retryDelay_ = kFirstRetryDelay;
      lastRetryFailure_.reset();
      if (heldBuildEvents_) {
        const std::vector<Event> lines = std::move(*heldBuildEvents_);
        heldBuildEvents_.reset();
        for (const Event& line : lines) emitLine(line);
      }
    }
    return;
  }
  // Only a started device is expected to deliver; a start that failed is handled where it
  // fails, and a capture between attempts is not running at all.
  if (!started()) {
    silentSeconds_ = 0.0;
    return;
  }
  silentSeconds_ += kWatchdogInterval;
  if (silentSeconds_ < kStallTimeout) return;
  silentSeconds_ = 0.0;
  if (recovering_) {
    retryFailed("retap_failed", "The rebuilt capture delivered no audio for 2 s.");
  } else {
    reportCaptureLoss(CaptureLoss::stalled);
  }
}

void CoreAudioTapCapture::prepareForFormat(const AudioStreamBasicDescription& format) {
  double quarterSecond = format.mSampleRate / 4.0;
  if (!(quarterSecond < 1e6)) quarterSecond = 0.0;  // not a number, or no real device's
  const std::size_t frames =
      std::max(kMinimumCycleCapacity, static_cast<std::size_t>(std::ceil(quarterSecond)));
  // Whatever a new source rate costs the resampler (filter tables), paid here as well.
  resampler_->prepare(format.mSampleRate, frames);
  const std::size_t outputs = resampler_->maxOutputFrames(frames, format.mSampleRate);
  if (decoded_.size() < frames) decoded_.resize(frames);
  if (resampled_.size() < outputs) resampled_.resize(outputs);
}

// On the backend's IO thread: bounded work only. The buffers were sized off this thread; the
// frame is encoded into memory the output writer owns, which either writes it with one call
// that cannot wait or hands it to its frame thread without a lock.
void CoreAudioTapCapture::handleInput(const AudioBufferList* bufferList) {
  if (bufferList == nullptr) return;
  const double rate = streamDescription_.mSampleRate;
  const std::size_t decoded = readMonoFloatSamples(*bufferList, streamDescription_, decoded_);
  if (decoded == 0) return;  // nothing, or a format we cannot decode: drop the cycle
  if (decoded > decoded_.size()) {
    // Far larger than any device's cycle; growing here would allocate on this thread.
    output_->countDropped(
        static_cast<std::uint64_t>(static_cast<double>(decoded) * Resampler::kTargetRate / rate));
    return;
  }
  const std::span<const float> samples(decoded_.data(), decoded);

  const std::size_t resampled =
      resampler_->resample(samples.data(), decoded, rate, resampled_.data(), resampled_.size());
  if (resampled == 0) return;

  const std::size_t payloadBytes = 2 * resampled;
  std::uint8_t* payload = output_->beginFrame(payloadBytes);
  if (payload == nullptr) return;  // the parent is not reading: dropped whole, and counted
  encodePCM16(std::span<const float>(resampled_.data(), resampled), payload);

  ++chunkCount_;
  byteCount_ += static_cast<std::int64_t>(payloadBytes);

  if (chunkCount_ == 1 || chunkCount_ % kStatisticsInterval == 0) {
    // Levels of what the device delivered, before resampling drops samples.
    const SignalLevels levels = measureLevels(samples);
    output_->postStatistics(ChunkStatistics{chunkCount_, byteCount_, levels.rms, levels.peak});
  }
  output_->commitFrame(payloadBytes);
}

void CoreAudioTapCapture::emitFormatState(const AudioStreamBasicDescription& format) {
  loggedFormat_ = true;
  emitBuildEvent(formatEvent(format));
}

OSStatus CoreAudioTapCapture::coreAudioTapIOProc(AudioObjectID, const AudioTimeStamp*,
                                                 const AudioBufferList* inputData,
                                                 const AudioTimeStamp*, AudioBufferList*,
                                                 const AudioTimeStamp*, void* clientData) {
  if (clientData == nullptr) return noErr;
  auto* capture = static_cast<CoreAudioTapCapture*>(clientData);
  // Counted before any decoding: a cycle that arrives proves the device alive.
  capture->ioCycles_.fetch_add(1, std::memory_order_relaxed);
  try {
    capture->handleInput(inputData);
  } catch (...) {
    // Nothing may unwind into the audio system's thread; the cycle is lost.
  }
  return noErr;
}

}  // namespace talvorin
