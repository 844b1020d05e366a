#include "pipeline/frame_ring.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <limits>

namespace talvorin {
namespace {

constexpr std::size_t kAlignment = FrameRing::kHeaderBytes;

constexpr std::size_t roundUp(std::size_t bytes) noexcept {
  return (bytes + kAlignment - 1) / kAlignment * kAlignment;
}

}  // namespace

FrameRing::FrameRing(std::size_t capacityBytes)
    : capacity_(roundUp(capacityBytes < kAlignment ? kAlignment : capacityBytes)),
      block_(new std::uint8_t[capacity_]) {
  static_assert(sizeof(Header) == kAlignment);
#if !defined(MADV_POPULATE_WRITE)
  // Touch every page now, so that the first pass through the ring never faults a page in on
  // the IO thread.
  std::memset(block_.get(), 0, capacity_);
#endif
}

// Where the system can fill in page tables without writing (Linux 5.14 and later), the block
// stays untouched until a parent first falls behind: with one that keeps up, frames never
// pass through the ring, and the helper's memory is a megabyte smaller.
void FrameRing::prefault() noexcept {
  if (prefaulted_) return;
  prefaulted_ = true;
#if defined(MADV_POPULATE_WRITE)
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(block_.get());
  const std::uintptr_t first = (start + page - 1) / page * page;
  const std::uintptr_t end = (start + capacity_) / page * page;
  // Leaves the bytes as they are, so the producer may be writing into the block meanwhile.
  if (end > first)
    (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#endif
}

std::uint8_t* FrameRing::reserve(std::size_t payloadBytes) noexcept {
  const std::size_t size = footprint(payloadBytes);
  if (payloadBytes > std::numeric_limits<std::uint32_t>::max() || size > capacity_) return nullptr;
  const std::uint64_t head = head_.load(std::memory_order_relaxed);
  const std::uint64_t tail = tail_.load(std::memory_order_acquire);
  const std::size_t free = capacity_ - static_cast<std::size_t>(head - tail);
  const std::size_t toEnd = capacity_ - offsetOf(head);
  // Every offset is a multiple of 16, so a frame that does not fit before the end leaves at
  // least a header's room there for the marker.
  const std::size_t skip = size > toEnd ? toEnd : 0;
  if (skip + size > free) return nullptr;
  if (skip > 0) {
    const Header wrap{0, Kind::wrap, 0};
    std::memcpy(block_.get() + offsetOf(head), &wrap, sizeof wrap);
  }
  reservedAt_ = head + skip;
  return block_.get() + offsetOf(reservedAt_) + sizeof(Header);
}

void FrameRing::commit(std::size_t payloadBytes, std::uint64_t droppedBefore, bool rest) noexcept {
  const Header header{static_cast<std::uint32_t>(payloadBytes), rest ? Kind::rest : Kind::frame,
                      droppedBefore};
  std::memcpy(block_.get() + offsetOf(reservedAt_), &header, sizeof header);
  head_.store(reservedAt_ + footprint(payloadBytes), std::memory_order_release);
}

bool FrameRing::peek(Frame& frame) noexcept {
  std::uint64_t tail = tail_.load(std::memory_order_relaxed);
  const std::uint64_t head = head_.load(std::memory_order_acquire);
  if (tail == head) return false;
  Header header;
  std::memcpy(&header, block_.get() + offsetOf(tail), sizeof header);
  if (header.kind == Kind::wrap) {
    // A marker is only ever published together with the frame after it.
    tail += capacity_ - offsetOf(tail);
    std::memcpy(&header, block_.get() + offsetOf(tail), sizeof header);
  }
  const std::uint8_t* payload = block_.get() + offsetOf(tail) + sizeof(Header);
  frame.payload = std::span<const std::uint8_t>(payload, header.payloadBytes);
  frame.droppedBefore = header.droppedBefore;
  frame.rest = header.kind == Kind::rest;
  peekedEnd_ = tail + footprint(header.payloadBytes);
  return true;
}

void FrameRing::release() noexcept {
  tail_.store(peekedEnd_, std::memory_order_release);
}

}  // namespace talvorin
