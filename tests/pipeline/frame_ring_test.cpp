// The lock-free rings between the IO thread and the writer threads: what they hold, where
// they wrap, when they refuse, and a producer and a consumer racing through them (run under
// ThreadSanitizer in the concurrency pass).
#include "pipeline/frame_ring.hpp"

#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/spsc_queue.hpp"

namespace talvorin {
namespace {

std::uint8_t patternByte(std::uint64_t frame, std::size_t index) {
  return static_cast<std::uint8_t>(frame * 31 + index * 7);
}

bool push(FrameRing& ring, std::uint64_t frame, std::size_t size, std::uint64_t dropped = 0,
          bool rest = false) {
  std::uint8_t* room = ring.reserve(size);
  if (room == nullptr) return false;
  for (std::size_t i = 0; i < size; ++i) room[i] = patternByte(frame, i);
  ring.commit(size, dropped, rest);
  return true;
}

// Pops one frame and checks it is frame `frame` of `size` bytes.
void expectPop(FrameRing& ring, std::uint64_t frame, std::size_t size, std::uint64_t dropped = 0,
               bool rest = false) {
  FrameRing::Frame popped;
  ASSERT_TRUE(ring.peek(popped));
  ASSERT_EQ(popped.payload.size(), size);
  EXPECT_EQ(popped.droppedBefore, dropped);
  EXPECT_EQ(popped.rest, rest);
  for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(popped.payload[i], patternByte(frame, i)) << i;
  ring.release();
}

TEST(FrameRing, RefusesWhatDoesNotFitAndTakesItOnceTheConsumerHasReleased) {
  FrameRing ring(256);
  EXPECT_EQ(FrameRing::footprint(100), 128U);  // a 16-byte header, the payload rounded to 16
  EXPECT_EQ(ring.reserve(241), nullptr) << "larger than the whole ring";
  ASSERT_TRUE(push(ring, 1, 100));
  ASSERT_TRUE(push(ring, 2, 100));
  EXPECT_FALSE(push(ring, 3, 1)) << "full";
  FrameRing::Frame peeked;
  ASSERT_TRUE(ring.peek(peeked));
  EXPECT_FALSE(push(ring, 3, 1)) << "a peeked frame is still held";
  ring.release();
  ASSERT_TRUE(push(ring, 3, 100, 42, true));
  expectPop(ring, 2, 100);
  expectPop(ring, 3, 100, 42, true);
  EXPECT_TRUE(ring.empty());
  EXPECT_FALSE(ring.peek(peeked));
}

TEST(FrameRing, AFrameThatWouldCrossTheEndStartsAgainAtTheBeginning) {
  // Offsets 0, 48, 96 of 160: the third frame (48 bytes) fits at 96 exactly up to 144; the
  // fourth would cross the end and must wait for the start of the block to be free.
  FrameRing ring(160);
  ASSERT_TRUE(push(ring, 1, 32));
  ASSERT_TRUE(push(ring, 2, 32));
  ASSERT_TRUE(push(ring, 3, 32));
  expectPop(ring, 1, 32);
  EXPECT_FALSE(push(ring, 4, 40)) << "16 bytes at the end and 48 at the start: not one piece";
  expectPop(ring, 2, 32);
  ASSERT_TRUE(push(ring, 4, 40));
  expectPop(ring, 3, 32);
  expectPop(ring, 4, 40);
  EXPECT_TRUE(ring.empty());
}

TEST(FrameRing, FramesOfEverySizeCrossFromOneThreadToAnotherIntactAndInOrder) {
  FrameRing ring(4096);
  constexpr std::uint64_t kFrames = 20000;
  std::thread producer([&] {
    for (std::uint64_t frame = 0; frame < kFrames; ++frame) {
      const std::size_t size = 1 + (frame * 13) % 700;
      while (!push(ring, frame, size, frame)) std::this_thread::yield();
    }
  });
  for (std::uint64_t frame = 0; frame < kFrames; ++frame) {
    FrameRing::Frame popped;
    while (!ring.peek(popped)) std::this_thread::yield();
    const std::size_t size = 1 + (frame * 13) % 700;
    ASSERT_EQ(popped.payload.size(), size) << frame;
    ASSERT_EQ(popped.droppedBefore, frame);
    for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(popped.payload[i], patternByte(frame, i));
    ring.release();
  }
  producer.join();
  EXPECT_TRUE(ring.empty());
}

TEST(SpscQueue, HoldsItsCapacityAndPassesValuesBetweenThreadsInOrder) {
  SpscQueue<std::uint64_t, 4> queue;
  for (std::uint64_t value = 0; value < 4; ++value) EXPECT_TRUE(queue.tryPush(value));
  EXPECT_FALSE(queue.tryPush(4));
  std::uint64_t value = 0;
  for (std::uint64_t expected = 0; expected < 4; ++expected) {
    ASSERT_TRUE(queue.tryPop(value));
    EXPECT_EQ(value, expected);
  }
  EXPECT_FALSE(queue.tryPop(value));

  constexpr std::uint64_t kValues = 100000;
  std::thread producer([&] {
    for (std::uint64_t next = 0; next < kValues; ++next) {
      while (!queue.tryPush(next)) std::this_thread::yield();
    }
  });
  for (std::uint64_t expected = 0; expected < kValues; ++expected) {
    while (!queue.tryPop(value)) std::this_thread::yield();
    ASSERT_EQ(value, expected);
  }
  producer.join();
  EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace talvorin
