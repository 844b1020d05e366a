/*
 * Opens a float32 record stream on a libpulse context and forwards what the server sends to the
 * caller's Handlers. Static callbacks recover the RecordStream from userdata and pass on reads,
 * state changes and moves. open() first calls release(), so reopening replaces the old stream.
 * release() detaches the callbacks before it disconnects, so no handler runs on a stream that is
 * being dropped.
 */
#include "platform/pulse/record_stream.hpp"

#include "platform/pulse/status_codes.hpp"

namespace talvorin::pulse {
namespace {

// This is turned into bytes for fragsize. At 48000 Hz stereo float32 it is 480 frames × 8 bytes =
// 3840 bytes per fragment.
constexpr pa_usec_t kFragmentUsec = 10'000;

}  // namespace

OSStatus RecordStream::open(pa_context* context, const char* name, std::uint32_t rate,
                            std::uint8_t channels, const pa_channel_map& map,
                            const std::string& source, std::optional<std::uint32_t> sinkInput,
                            Handlers handlers) {
  // Any earlier stream and its handlers are dropped first, so a second open() does not leave the
  // old stream connected.
  release();
  const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, rate, channels};
  pa_channel_map layout = map;
  // A map that is invalid or names another channel count than the sample spec is replaced. For
  // example, a stereo map given for 6 channels becomes libpulse's default 6-channel layout.
  if (!pa_channel_map_valid(&layout) || layout.channels != channels) {
    pa_channel_map_init_auto(&layout, channels, PA_CHANNEL_MAP_DEFAULT);
  }
  stream_ = pa_stream_new(context, name, &format, &layout);
  if (stream_ == nullptr) return kStreamFailed;
  // These are the bytes per interleaved frame, which onRead uses to turn byte counts into frame
  // counts.
  frameBytes_ = sizeof(float) * channels;
  handlers_ = std::move(handlers);
  // Each callback gets `this` as userdata, so the object must not move or die while the stream is
  // set up.
  pa_stream_set_read_callback(stream_, &RecordStream::onRead, this);
  pa_stream_set_state_callback(stream_, &RecordStream::onState, this);
  pa_stream_set_moved_callback(stream_, &RecordStream::onMoved, this);
  // This is set before connecting, so the stream records only that one sink input from the source.
  if (sinkInput) pa_stream_set_monitor_stream(stream_, *sinkInput);

  pa_buffer_attr attributes{};
  // A value of (uint32_t)-1 lets the server choose. Only fragsize, the record-side chunk size, is
  // given.
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.tlength = static_cast<std::uint32_t>(-1);
  attributes.prebuf = static_cast<std::uint32_t>(-1);
  attributes.minreq = static_cast<std::uint32_t>(-1);
  attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &format));
  // Timing kept current (and interpolated between the server's answers), so that latency()
  // can place a sample in time.
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                     PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
  // A failed connect leaves nothing half-open: the stream is unreferenced and its handlers are
  // cleared.
  if (pa_stream_connect_record(stream_, source.c_str(), &attributes, flags) < 0) {
    release();
    return kStreamFailed;
  }
  return noErr;
}

void RecordStream::release() {
  if (stream_ == nullptr) return;
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_moved_callback(stream_, nullptr, nullptr);
  // Only a stream that is creating or ready is disconnected; a failed or terminated one is just
  // unreferenced.
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
  handlers_ = Handlers{};
}

pa_stream_state_t RecordStream::state() const {
  return stream_ != nullptr ? pa_stream_get_state(stream_) : PA_STREAM_TERMINATED;
}

std::optional<pa_usec_t> RecordStream::latency() const {
  pa_usec_t usec = 0;
  int negative = 0;
  if (stream_ == nullptr || pa_stream_get_latency(stream_, &usec, &negative) < 0) {
    return std::nullopt;
  }
  // pa_usec_t is unsigned, so a negative latency is reported as 0. A failing
  // pa_stream_get_latency, such as before any timing answer, gives nothing.
  return negative != 0 ? 0 : usec;
}

void RecordStream::onRead(pa_stream* stream, std::size_t, void* userdata) {
  auto* self = static_cast<RecordStream*>(userdata);
  // The loop drains everything readable in one callback. A peek with bytes > 0 but null data is a
  // hole; it reaches chunk with null samples and must still be dropped. Zero bytes means nothing
  // is buffered, and nothing must be dropped then.
  while (pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    // For example, 3840 bytes of stereo float are 480 frames.
    self->handlers_.chunk(static_cast<const float*>(data), bytes / self->frameBytes_);
    pa_stream_drop(stream);
  }
}

void RecordStream::onState(pa_stream* stream, void* userdata) {
  auto* self = static_cast<RecordStream*>(userdata);
  if (self->handlers_.state) self->handlers_.state(pa_stream_get_state(stream));
}

void RecordStream::onMoved(pa_stream*, void* userdata) {
  auto* self = static_cast<RecordStream*>(userdata);
  if (self->handlers_.moved) self->handlers_.moved();
}

}  // namespace talvorin::pulse
