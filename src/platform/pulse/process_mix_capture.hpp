// A process tap at work: one record stream per playback stream (sink input) of the target
// processes, each limited to its sink input with pa_stream_set_monitor_stream, downmixed and
// mixed in the client, and delivered as mono IO cycles on a 10 ms timer, so that silence keeps
// flowing while the targets play nothing. Sink inputs that appear later are picked up from
// the server's SINK_INPUT events. The same mix, of every sink input on one sink but those of
// some processes, records a device without them.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "platform/pulse/capture_engine.hpp"
#include "platform/pulse/mono_mixer.hpp"
#include "platform/pulse/record_stream.hpp"
#include "platform/pulse/server_queries.hpp"

namespace talvorin::pulse {

class ProcessMixCapture final : public CaptureEngine,
                                public std::enable_shared_from_this<ProcessMixCapture> {
 public:
  static constexpr std::uint32_t kSampleRate = 48'000;
  static constexpr std::size_t kFramesPerCycle = kSampleRate / 100;

  // Which sink inputs are mixed. A stream's process is its own `application.process.id`, or
  // its client's when it names none (a native PipeWire player); a stream whose process is
  // unknown belongs to no named process.
  struct Selection {
    // Every sink input on `sink` except those of `processIDs`; otherwise only those, on any
    // sink.
    bool exclude = false;
    std::set<std::int32_t> processIDs;
    std::uint32_t sink = PA_INVALID_INDEX;
  };

  ProcessMixCapture(PulseLoop& loop, Selection selection, IOTarget target);
  ~ProcessMixCapture() override;

  OSStatus start() override;
  // Lock held, not on the mainloop thread: streams the new selection leaves out close, the
  // ones it adds open; the cycles go on meanwhile.
  OSStatus setProcesses(const std::set<std::int32_t>& processIDs) override;
  void stop() override;
  void onSinkInputEvent(pa_subscription_event_type_t operation, std::uint32_t index) override;
  void onConnectionLost() override;

 private:
  // One sink input's record stream. Ended once the server failed or moved it; closed on the
  // next tick, never inside its own callbacks.
  struct Monitor {
    RecordStream stream;
    SinkInputInfo input;  // its process resolved
    bool ended = false;
  };
  struct PendingLookup;

  bool wanted(const SinkInputInfo& input) const;
  void consider(const SinkInputInfo& input);
  void open(const SinkInputInfo& input, const std::string& monitorSource);
  void close(std::uint32_t sinkInput);
  void closeEnded();
  void tick();

  static void onSinkInputInfo(pa_context*, const pa_sink_input_info* info, int eol, void* data);
  static void onClientInfo(pa_context*, const pa_client_info* info, int eol, void* data);
  static void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* data);
  static void onTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata);

  PulseLoop& loop_;
  Selection selection_;
  MonoMixer mixer_;
  CycleDelivery delivery_;
  std::vector<float> cycle_;
  std::map<std::uint32_t, std::unique_ptr<Monitor>> monitors_;
  // Sink inputs whose lookup is under way, so that a burst of events opens one stream.
  std::set<std::uint32_t> pending_;
  pa_time_event* timer_ = nullptr;
  pa_usec_t startedAt_ = 0;
  std::uint64_t cyclesDelivered_ = 0;
  bool running_ = false;
};

}  // namespace talvorin::pulse
