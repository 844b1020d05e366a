#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace talvorin {

// Frames of any payload size passed from one producer thread (the IO thread) to one consumer
// thread (the frame writer) through one block of memory allocated at construction. Neither
// side locks, allocates or makes a system call.
//
// Each frame occupies a 16-byte header (payload size, samples dropped just before it) and its
// payload, rounded up to 16 bytes, contiguous in the block: the producer encodes straight
// into the block, and the consumer writes straight out of it. A frame that would cross the
// end of the block starts again at its beginning; the bytes left at the end are skipped.
class FrameRing {
 public:
  static constexpr std::size_t kHeaderBytes = 16;

  // A ring of `capacityBytes` (rounded up to 16).
  explicit FrameRing(std::size_t capacityBytes);
  FrameRing(const FrameRing&) = delete;
  FrameRing& operator=(const FrameRing&) = delete;

  std::size_t capacityBytes() const noexcept { return capacity_; }

  // The bytes a frame of this payload takes, header and rounding included.
  static constexpr std::size_t footprint(std::size_t payloadBytes) noexcept {
    return kHeaderBytes + (payloadBytes + kHeaderBytes - 1) / kHeaderBytes * kHeaderBytes;
  }

  // Producer. Room for a payload of `payloadBytes` that the caller fills, or null when the
  // ring cannot take it now (nothing is reserved then). Reserving again before commit starts
  // over.
  std::uint8_t* reserve(std::size_t payloadBytes) noexcept;
  // Producer. Publishes the frame last reserved, with the number of samples dropped between
  // it and the frame before. A `rest` is the end of a frame whose first bytes the producer has
  // already written out itself: the consumer writes it as it stands, with no length before it.
  void commit(std::size_t payloadBytes, std::uint64_t droppedBefore, bool rest = false) noexcept;

  struct Frame {
    std::span<const std::uint8_t> payload;
    std::uint64_t droppedBefore = 0;
    bool rest = false;
  };
  // Consumer. The oldest frame, left in place until release(); false when there is none.
  bool peek(Frame& frame) noexcept;
  // Consumer. Frees the frame that peek() returned.
  void release() noexcept;
  // Consumer, once the ring is first used: makes every page of the block resident, so that the
  // producer does not fault pages in as it goes. Does nothing after the first call.
  void prefault() noexcept;

  // Either side; exact only when the other side is idle.
  bool empty() const noexcept {
    return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire);
  }

 private:
  enum class Kind : std::uint32_t { frame, rest, wrap };  // wrap: skip to the block's start
  struct Header {
    std::uint32_t payloadBytes;
    Kind kind;
    std::uint64_t droppedBefore;
  };

  std::size_t offsetOf(std::uint64_t position) const noexcept { return position % capacity_; }

  const std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> block_;
  // Positions grow without wrapping (a 64-bit count of bytes never overflows in practice).
  alignas(64) std::atomic<std::uint64_t> head_{0};
  alignas(64) std::atomic<std::uint64_t> tail_{0};
  // Producer only: where the reserved frame's header goes, and the skip before it.
  std::uint64_t reservedAt_ = 0;
  // Consumer only: the bytes peek() returned, skip included; whether prefault() has run.
  std::uint64_t peekedEnd_ = 0;
  bool prefaulted_ = false;
};

}  // namespace talvorin
