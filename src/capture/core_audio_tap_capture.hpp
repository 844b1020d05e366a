// The live capture: one object per process, holding the process tap, the private aggregate
// device that reads it and the IO procedure on that device, the queues its work runs on, the
// conversion state of every IO cycle, and what it needs to follow the default output device.
//
// Threads meet here. The fields are not locked, with one exception:
// - the main thread constructs the object, runs the first createCapture and registers the
//   default-output listener;
// - afterwards createCapture and teardownCapture run only on deviceChangeQueue, one rebind
//   at a time;
// - the backend's IO thread runs coreAudioTapIOProc and handleInput, which read
//   streamDescription and the conversion buffers (written, by createCapture, only while no IO
//   procedure of this capture is installed) and alone touch the resampler and the counters.
//   It does bounded work only: no allocation, no lock, no system call that can block. What
//   it produces goes to the output writer's threads through lock-free rings (OutputWriter);
//   they write standard output and the "chunk" lines on standard error;
// - startQueue runs the start work. It races with a rebind that tears the capture down, so
//   the Core Audio handles (tapID, aggregateDeviceID, ioProcID, started) are read and written
//   under buildMutex_ wherever those two queues meet. The IO thread never takes that lock.
// - recovery (loss listeners, the stall watchdog, retries) runs on deviceChangeQueue too, so
//   its state needs no lock; the IO thread only bumps an atomic cycle count for the watchdog.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "discovery/target_processes.hpp"
#include "output/events.hpp"
#include "pipeline/output_writer.hpp"
#include "pipeline/resampler.hpp"
#include "platform/audio_hardware.hpp"
#include "platform/dispatch.hpp"

namespace talvorin {

// The product's reverse-DNS prefix: it begins the queue labels and the aggregate UID.
inline constexpr std::string_view kProductPrefix = "com.talvorin";

inline constexpr std::string_view kTapName = "Talvorin System Audio";
inline constexpr std::string_view kAggregateDeviceName = "Talvorin System Audio Capture";

// Seconds between the last default-output notification and the rebind it leads to.
inline constexpr double kRebindDelay = 0.4;

// A "chunk" statistics event is written for the first frame and every this many frames.
inline constexpr std::int64_t kStatisticsInterval = 50;

// Recovery of a lost capture. The first rebuild waits as long as a rebind, so that a burst of
// notices (a sink unloaded and loaded again) ends in one rebuild; failed rebuilds are retried
// after a delay that doubles up to a ceiling, so an hour-long outage costs little.
inline constexpr double kFirstRetryDelay = 0.5;
inline constexpr double kMaxRetryDelay = 5.0;
// A running capture that delivers no IO cycle for this long has stalled.
inline constexpr double kStallTimeout = 2.0;
inline constexpr double kWatchdogInterval = 0.25;

// Why a capture was lost: the "reason" of the "capture_interrupted" warning.
enum class CaptureLoss { deviceNotAlive, serviceRestarted, formatChanged, stalled };

// Decoding buffers are sized for IO cycles of at least this many frames, and of a quarter of
// a second at the device's rate. A larger cycle is dropped (and reported as dropped).
inline constexpr std::size_t kMinimumCycleCapacity = 8192;

// Where a capture writes: standard output and standard error, or what a test points them at.
struct CaptureStreams {
  int frames = STDOUT_FILENO;  // binary frames
  int events = STDERR_FILENO;  // event lines
  // Whether frames and "chunk" lines are written by the writer's own threads; without them
  // nothing reaches those streams until drainOutput() (tests on a virtual clock).
  bool writerThreads = true;
};

class CoreAudioTapCapture : public std::enable_shared_from_this<CoreAudioTapCapture> {
 public:
  using Streams = CaptureStreams;

  // Makes no hardware call and cannot fail. `onOutputClosed` runs once if the frame stream
  // can no longer be written (the reader went away). `resampler` converts every IO cycle to
  // 16 kHz for the capture's whole life.
  CoreAudioTapCapture(AudioHardware& hardware, Dispatch& dispatch, Streams streams = {},
                      std::function<void()> onOutputClosed = {},
                      ResamplerKind resampler = ResamplerKind::linear);

  CoreAudioTapCapture(const CoreAudioTapCapture&) = delete;
  CoreAudioTapCapture& operator=(const CoreAudioTapCapture&) = delete;

  // Builds the tap, the aggregate device and the IO procedure, and queues the device start
  // on startQueue. Throws HelperError after undoing what this call built. The object must be
  // owned by a shared_ptr: the queued work refers to it weakly.
  void createCapture();

  // Stops and destroys whatever Core Audio objects the capture holds, in order: device
  // stop, IO procedure, aggregate device, tap. Statuses are ignored; every handle is reset.
  void teardownCapture();

  // Follows the default output device: notifications on deviceChangeQueue, each pushing the
  // rebind 0.4 s further out.
  void registerDefaultOutputListener();
  void scheduleRebindToDefaultOutput();
  void rebindToDefaultOutput();

  // Arms what brings a lost capture back by itself: a listener on the audio service's
  // restart, listeners on each build's device, tap and format, the stall watchdog, and in
  // process mode a listener on the process list. Call once, after the first createCapture;
  // the work itself is done on deviceChangeQueue.
  void armRecovery();

  // On deviceChangeQueue: the capture lost its audio. Writes one "capture_interrupted"
  // warning and rebuilds, retrying with backoff until audio flows again. Does nothing while a
  // recovery is under way.
  void reportCaptureLoss(CaptureLoss loss);

  // One IO cycle, on the backend's IO thread: decode, resample to 16 kHz and encode into the
  // frame ring, count, and measure levels for the "chunk" line.
  void handleInput(const AudioBufferList* bufferList);

  // Sizes the conversion buffers and readies the resampler for IO cycles of this format;
  // never shrinks the buffers. Called while no IO procedure of this capture is installed.
  void prepareForFormat(const AudioStreamBasicDescription& format);

  // Returns once every frame and event line handed over so far is on its stream; without
  // writer threads, writes them on the calling thread. Not on the IO thread.
  void drainOutput() { output_->drain(); }
  // The same, giving up after `limit` (standard error may not be draining): false then.
  bool drainOutputFor(std::chrono::milliseconds limit) { return output_->drainFor(limit); }

  // An event line of the capture, queued for the event writer so that a standard error that
  // does not drain never holds up the thread that has it. Not on the IO thread.
  void emitLine(const Event& event) { output_->postEvent(event); }
  EventSink eventSink() {
    return [this](const Event& event) { emitLine(event); };
  }

  // Writes the "format" event and remembers that a format was reported.
  void emitFormatState(const AudioStreamBasicDescription& format);

  // The IO procedure registered on the aggregate device; its client data is a non-owning
  // pointer to the capture, which lives as long as the process.
  static OSStatus coreAudioTapIOProc(AudioObjectID device, const AudioTimeStamp* now,
                                     const AudioBufferList* inputData,
                                     const AudioTimeStamp* inputTime, AudioBufferList* outputData,
                                     const AudioTimeStamp* outputTime, void* clientData);

  // Read-only views for the driver and for tests.
  AudioObjectID tapID() const;
  AudioObjectID aggregateDeviceID() const;
  AudioDeviceIOProcID ioProcID() const;
  bool started() const;
  const AudioStreamBasicDescription& streamDescription() const { return streamDescription_; }
  bool loggedFormat() const { return loggedFormat_; }
  std::int64_t chunkCount() const { return chunkCount_; }
  std::int64_t byteCount() const { return byteCount_; }
  const std::optional<std::string>& boundOutputDeviceUID() const { return boundOutputDeviceUID_; }
  bool usesDeviceTap() const { return usesDeviceTap_; }
  const Resampler& resampler() const { return *resampler_; }
  bool hasDeviceListener() const { return deviceListenerBlock_.has_value(); }
  const std::shared_ptr<DispatchQueue>& outputQueue() const { return outputQueue_; }
  const std::shared_ptr<DispatchQueue>& startQueue() const { return startQueue_; }
  const std::shared_ptr<DispatchQueue>& deviceChangeQueue() const { return deviceChangeQueue_; }
  // On deviceChangeQueue (or when nothing else runs): true from a loss until audio flows.
  bool recovering() const { return recovering_; }
  std::uint64_t ioCycleCount() const { return ioCycles_.load(std::memory_order_relaxed); }

 private:
  struct BuildListener {
    AudioObjectID object = kAudioObjectUnknown;
    AudioObjectPropertyAddress address{};
    PropertyListenerID id = 0;
  };

  // createCapture, or a rebuild that leaves out named processes without a process object.
  void buildCapture(bool requireEveryProcess);
  // The "target.processes" line for the processes the capture records or leaves out now.
  Event targetProcessesEvent() const;
  void updateMembership(const std::vector<AudioObjectID>& members);
  void runStartWork(AudioDeviceIOProcID procID, std::uint64_t build);
  // Writes one line of a build: straight out, or held back while a retry may still fail.
  void emitBuildEvent(const Event& event);
  std::uint64_t currentBuild() const;

  // All on deviceChangeQueue.
  void armRecoveryOnQueue();
  void addSystemListener(AudioObjectPropertySelector selector,
                         void (CoreAudioTapCapture::*handler)());
  void registerBuildListeners();
  void removeBuildListeners();
  void addBuildListener(AudioObjectID object, AudioObjectPropertySelector selector,
                        AudioObjectPropertyScope scope, void (CoreAudioTapCapture::*handler)());
  void onDeviceAliveChanged();
  void onFormatChanged();
  void onServiceRestarted();
  void onProcessListChanged();
  void onStartFailed(std::string message, std::uint64_t build);
  void scheduleRecoveryAttempt(double delay);
  void attemptRecovery();
  void retryFailed(std::string_view code, const std::string& message);
  void watchdogTick();
  void scheduleWatchdog();
  // What the build's format listeners compare a notice against.
  struct FormatSnapshot {
    std::optional<Float64> deviceRate;
    std::optional<AudioStreamBasicDescription> tapFormat;
  };
  FormatSnapshot readFormatSnapshot() const;

  AudioHardware& hardware_;
  Streams streams_;

  std::unique_ptr<OutputWriter> output_;
  // Frames no longer pass through a dispatch queue (a queue's submission locks and
  // allocates); the queue stays for work off the IO thread that must not wait behind a
  // rebuild.
  std::shared_ptr<DispatchQueue> outputQueue_;
  std::shared_ptr<DispatchQueue> startQueue_;
  std::unique_ptr<Resampler> resampler_;

  mutable std::mutex buildMutex_;
  AudioObjectID tapID_ = kAudioObjectUnknown;
  AudioObjectID aggregateDeviceID_ = kAudioObjectUnknown;
  AudioDeviceIOProcID ioProcID_ = nullptr;
  bool started_ = false;
  // Counts teardowns, so that a start queued for a build that has since been torn down
  // (a rebind overtook it) knows to do nothing.
  std::uint64_t buildGeneration_ = 0;

  AudioStreamBasicDescription streamDescription_;
  bool loggedFormat_ = false;
  std::int64_t chunkCount_ = 0;
  std::int64_t byteCount_ = 0;
  // The IO thread's working memory: one cycle decoded to mono, and resampled.
  std::vector<float> decoded_;
  std::vector<float> resampled_;
  std::optional<std::string> boundOutputDeviceUID_;
  bool usesDeviceTap_ = false;

  std::shared_ptr<DispatchQueue> deviceChangeQueue_;
  std::optional<PropertyListener> deviceListenerBlock_;
  std::shared_ptr<DispatchWorkItem> rebindWorkItem_;

  // Recovery. Only ioCycles_ is touched by the IO thread; recoveryArmed_ is read by the start
  // work; the rest lives on deviceChangeQueue.
  std::atomic<std::uint64_t> ioCycles_{0};
  std::atomic<bool> recoveryArmed_{false};
  bool recovering_ = false;
  // Whether the latest recovery attempt built a capture, whose audio would end the recovery.
  bool attemptBuilt_ = false;
  double retryDelay_ = kFirstRetryDelay;
  std::optional<std::string> lastRetryFailure_;
  std::shared_ptr<DispatchWorkItem> recoveryWorkItem_;
  std::vector<BuildListener> buildListeners_;
  std::vector<PropertyListenerID> systemListeners_;
  AudioObjectID boundOutputDeviceID_ = kAudioObjectUnknown;
  // What the environment chose, and the processes the tap records (include mode) or leaves
  // out (exclude mode) now; on deviceChangeQueue once recovery is armed.
  TargetSelection selection_;
  std::vector<AudioObjectID> targetProcessObjects_;
  TapDescription tapDescription_;
  bool warnedTargetsExited_ = false;
  FormatSnapshot formatSnapshot_;
  std::uint64_t watchedCycles_ = 0;
  double silentSeconds_ = 0.0;
  // While a retry runs, the lines of its build wait here: they go out if it succeeds.
  std::optional<std::vector<Event>> heldBuildEvents_;
};

}  // namespace talvorin
