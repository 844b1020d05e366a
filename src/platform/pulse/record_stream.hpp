// One record stream as both capture engines use it: float32 in a given layout, fragments of
// about 10 ms with PA_STREAM_ADJUST_LATENCY, PA_STREAM_DONT_MOVE (a stream whose sink goes away
// ends rather than moving to a microphone), and every chunk the server hands over passed on
// through a peek/drop loop. Mainloop lock held for every call; the handlers run on the
// mainloop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <pulse/stream.h>

#include "platform/core_audio_types.hpp"

namespace talvorin::pulse {

class RecordStream {
 public:
  struct Handlers {
    // Interleaved frames; null samples for a hole (no data for that long).
    std::function<void(const float* samples, std::size_t frames)> chunk;
    std::function<void(pa_stream_state_t state)> state;
    std::function<void()> moved;  // may be empty
  };

  RecordStream() = default;
  ~RecordStream() { release(); }
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  // Connects to `source`, limited to one sink input when `sinkInput` is given. The map is
  // used when it fits the channel count, the default layout otherwise. kStreamFailed when the
  // server cannot even be asked; the stream's state tells the rest.
  OSStatus open(pa_context* context, const char* name, std::uint32_t rate, std::uint8_t channels,
                const pa_channel_map& map, const std::string& source,
                std::optional<std::uint32_t> sinkInput, Handlers handlers);
  // Clears the handlers, disconnects and drops the stream. Safe to repeat; not from inside
  // one of its own handlers.
  void release();

  bool isOpen() const noexcept { return stream_ != nullptr; }
  pa_stream_state_t state() const;
  // How long ago the newest sample the server has captured for this stream was played, and
  // is not yet read; nothing until the server has told (0 when a monitor runs ahead).
  std::optional<pa_usec_t> latency() const;

 private:
  static void onRead(pa_stream* stream, std::size_t bytes, void* userdata);
  static void onState(pa_stream* stream, void* userdata);
  static void onMoved(pa_stream* stream, void* userdata);

  pa_stream* stream_ = nullptr;
  std::size_t frameBytes_ = 0;
  Handlers handlers_;
};

}  // namespace talvorin::pulse
