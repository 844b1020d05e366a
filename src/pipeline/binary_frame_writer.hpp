#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace talvorin {

// Writes frames, each a 4-byte little-endian payload length and the payload, to one file
// descriptor (standard output in the helper).
//
// Runs on the frame writer's thread. A frame's header and payload go out in one writev, so a
// frame no longer than the pipe's atomic size (4096 bytes on Linux, 512 at least anywhere) is
// never split, not even by a signal that ends the process mid-write; the lock keeps a longer
// frame's pieces adjacent whichever thread writes. Once a write fails (the reader closed the pipe),
// the stream may end inside a frame, so the writer stops for good: no later byte could be read in
// step. The failure handler, if any, is called once, outside the lock.
class BinaryFrameWriter {
 public:
  using FailureHandler = std::function<void()>;

  static constexpr std::size_t kMaximumPayloadBytes = 0xFFFFFFFFu;

  explicit BinaryFrameWriter(int fd, FailureHandler onFailure = {});
  BinaryFrameWriter(const BinaryFrameWriter&) = delete;
  BinaryFrameWriter& operator=(const BinaryFrameWriter&) = delete;

  // Writes one frame. An empty payload writes nothing and takes no lock; a payload too long
  // for its 32-bit length is refused whole.
  void writeFrame(const std::vector<std::uint8_t>& payload);
  void writeFrame(const std::uint8_t* payload, std::size_t size);

  // The end of a frame whose first bytes went out some other way; nothing may have been
  // written in between.
  void writeRest(const std::uint8_t* bytes, std::size_t size);

  // Whether a write has failed and the writer has stopped. Takes no lock.
  bool broken() const noexcept { return broken_.load(std::memory_order_acquire); }

  int fd() const noexcept { return fd_; }

  static constexpr std::size_t kHeaderBytes = 4;
  // The frame's length as it precedes the payload (little-endian).
  static void putHeader(std::uint8_t* at, std::uint32_t payloadBytes) noexcept {
    for (std::size_t i = 0; i < kHeaderBytes; ++i) {
      at[i] = static_cast<std::uint8_t>((payloadBytes >> (8 * i)) & 0xFFu);
    }
  }

  // Whether a payload of this many bytes can be framed: non-empty and its length fits the
  // header.
  static bool framable(std::size_t payloadBytes) {
    return payloadBytes > 0 && payloadBytes <= kMaximumPayloadBytes;
  }

 private:
  const int fd_;
  const FailureHandler onFailure_;
  std::mutex lock_;
  std::atomic<bool> broken_{false};
};

}  // namespace talvorin
