#include "pipeline/binary_frame_writer.hpp"

#include <array>

#include "output/fd_write.hpp"

namespace talvorin {

BinaryFrameWriter::BinaryFrameWriter(int fd, FailureHandler onFailure)
    : fd_(fd), onFailure_(std::move(onFailure)) {}

void BinaryFrameWriter::writeFrame(const std::vector<std::uint8_t>& payload) {
  writeFrame(payload.data(), payload.size());
}

// On the frame writer's thread (or any thread): blocks while the reader is slow.
void BinaryFrameWriter::writeFrame(const std::uint8_t* payload, std::size_t size) {
  if (!framable(size)) return;
  std::array<std::uint8_t, kHeaderBytes> header{};
  putHeader(header.data(), static_cast<std::uint32_t>(size));
  {
    std::lock_guard guard(lock_);
    if (broken()) return;
    if (writeAll(fd_, header.data(), header.size(), payload, size)) return;
    broken_.store(true, std::memory_order_release);
  }
  // Only the write that broke the stream gets here, so the handler runs once; outside the
  // lock, so a handler that ends the process does not hold up other writers' threads.
  if (onFailure_) onFailure_();
}

void BinaryFrameWriter::writeRest(const std::uint8_t* bytes, std::size_t size) {
  {
    std::lock_guard guard(lock_);
    if (broken()) return;
    if (writeAll(fd_, bytes, size)) return;
    broken_.store(true, std::memory_order_release);
  }
  if (onFailure_) onFailure_();
}

}  // namespace talvorin
