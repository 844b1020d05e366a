// The writer threads behind the IO thread: frames dropped whole when the ring is full and the
// gap reported before the frame after it, "chunk" lines that never hold up the frames.
#include "pipeline/output_writer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/captured_output.hpp"

namespace talvorin {
namespace {

using testing::CapturedOutput;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPayload = 320;  // one 10 ms frame

// Hands one frame whose samples all hold `value` to the writer, as the IO thread does; false
// when it was dropped.
bool produce(OutputWriter& output, std::uint8_t value, std::size_t bytes = kPayload) {
  std::uint8_t* room = output.beginFrame(bytes);
  if (room == nullptr) return false;
  std::fill_n(room, bytes, value);
  output.commitFrame(bytes);
  return true;
}

// The stream as frames and lines, when frames and lines share one descriptor: a line starts
// with '{', which no frame length this test writes begins with.
struct Item {
  bool line = false;
  std::string text;                   // a line
  std::vector<std::uint8_t> payload;  // a frame
};

std::vector<Item> split(const std::string& stream) {
  std::vector<Item> items;
  std::size_t at = 0;
  while (at < stream.size()) {
    if (stream[at] == '{') {
      const std::size_t end = stream.find('\n', at);
      EXPECT_NE(end, std::string::npos);
      if (end == std::string::npos) break;
      items.push_back(Item{true, stream.substr(at, end - at), {}});
      at = end + 1;
      continue;
    }
    EXPECT_GE(stream.size() - at, 4U);
    if (stream.size() - at < 4) break;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(stream.data() + at);
    const std::uint32_t length = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) |
                                 (static_cast<std::uint32_t>(bytes[3]) << 24);
    EXPECT_LE(at + 4 + length, stream.size());
    if (at + 4 + length > stream.size()) break;
    items.push_back(Item{false, {}, {bytes + 4, bytes + 4 + length}});
    at += 4 + length;
  }
  return items;
}

TEST(OutputWriter, AFullRingDropsWholeFramesAndReportsTheGapBeforeTheNextFrame) {
  CapturedOutput stream;  // frames and lines in one, so that their order shows
  OutputWriter output(stream.fd(), stream.fd(), {}, OutputWriter::Threads::none);
  std::size_t held = 0;
  while (produce(output, 1)) ++held;
  // Thirty seconds of 10 ms frames, and then no more.
  EXPECT_EQ(held, OutputWriter::kBufferedSeconds * 100);
  EXPECT_FALSE(produce(output, 2));
  EXPECT_FALSE(produce(output, 2, 100));
  output.drain();
  ASSERT_TRUE(produce(output, 3));
  ASSERT_TRUE(produce(output, 4));
  output.drain();

  const std::vector<Item> items = split(stream.contents());
  ASSERT_EQ(items.size(), held + 3);
  for (std::size_t i = 0; i < held; ++i) {
    ASSERT_FALSE(items[i].line) << i;
    ASSERT_EQ(items[i].payload, std::vector<std::uint8_t>(kPayload, 1)) << i;
  }
  ASSERT_TRUE(items[held].line);
  const auto warning = nlohmann::json::parse(items[held].text);
  EXPECT_EQ(warning["type"], "warning");
  EXPECT_EQ(warning["code"], "frames_dropped");
  // The frame that found the ring full, and the two after it.
  EXPECT_EQ(warning["samples"], (2 * kPayload + 100) / 2);
  EXPECT_EQ(items[held + 1].payload, std::vector<std::uint8_t>(kPayload, 3));
  EXPECT_EQ(items[held + 2].payload, std::vector<std::uint8_t>(kPayload, 4));
}

TEST(OutputWriter, StatisticsThatCannotBeWrittenAreDroppedWithoutHoldingUpTheFrames) {
  int events[2];
  ASSERT_EQ(::pipe(events), 0);
  ASSERT_EQ(::fcntl(events[1], F_SETPIPE_SZ, 4096), 4096);
  CapturedOutput frames;
  constexpr int kFrames = 3000;
  std::string lines;
  std::thread reader;
  {
    OutputWriter output(frames.fd(), events[1], {});
    // Every frame with a line of statistics: far more than a page of standard error holds.
    for (int i = 1; i <= kFrames; ++i) {
      ASSERT_TRUE(produce(output, static_cast<std::uint8_t>(i)));
      output.postStatistics(ChunkStatistics{i, i * 320, 0.25, 0.5});
      if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (frames.contents().size() < kFrames * (4 + kPayload) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(frames.contents().size(), kFrames * (4 + kPayload))
        << "the frames waited on standard error";

    // Reading standard error lets the event thread finish.
    reader = std::thread([&] {
      char buffer[4096];
      ssize_t count = 0;
      while ((count = ::read(events[0], buffer, sizeof buffer)) > 0) lines.append(buffer, count);
    });
    output.drain();
  }
  ::close(events[1]);
  reader.join();
  // Only whole lines arrive, and only some of them.
  std::size_t count = 0;
  std::size_t at = 0;
  while (at < lines.size()) {
    const std::size_t end = lines.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "a cut line";
    const auto line = nlohmann::json::parse(lines.substr(at, end - at));
    EXPECT_EQ(line["type"], "chunk");
    ++count;
    at = end + 1;
  }
  EXPECT_GT(count, 0U);
  EXPECT_LT(count, static_cast<std::size_t>(kFrames));
  ::close(events[0]);
}

TEST(OutputWriter, WriterThreadsCarryFramesAndTheDropReportAcrossAStalledReader) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  ASSERT_EQ(::fcntl(pipeFds[1], F_SETPIPE_SZ, 4096), 4096);
  CapturedOutput events;
  std::uint64_t droppedSamples = 0;
  std::size_t produced = 0;
  std::string stream;
  {
    OutputWriter output(pipeFds[1], events.fd(), {});
    // Nobody reads: a page of pipe and the ring fill, then frames are dropped.
    for (std::size_t i = 0; i < OutputWriter::kBufferedSeconds * 100 + 500; ++i) {
      if (produce(output, static_cast<std::uint8_t>(i))) {
        ++produced;
      } else {
        droppedSamples += kPayload / 2;
      }
    }
    EXPECT_GT(droppedSamples, 0U);
    std::thread reader([&] {
      char buffer[65536];
      ssize_t count = 0;
      while ((count = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) stream.append(buffer, count);
    });
    // The frame after the gap (an attempt before the writer has made room is a drop too).
    while (!produce(output, 0xAB)) {
      droppedSamples += kPayload / 2;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ++produced;
    output.drain();
    ::close(pipeFds[1]);
    reader.join();
  }
  ::close(pipeFds[0]);

  const std::vector<Item> items = split(stream);
  ASSERT_EQ(items.size(), produced);
  EXPECT_EQ(items.back().payload, std::vector<std::uint8_t>(kPayload, 0xAB));
  const auto warnings = events.eventsOfType("warning");
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_EQ(warnings[0]["code"], "frames_dropped");
  EXPECT_EQ(warnings[0]["samples"], droppedSamples);
}

TEST(OutputWriter, EventLinesWaitInABoundedQueueWhileStandardErrorDoesNotDrain) {
  int events[2];
  ASSERT_EQ(::pipe(events), 0);
  ASSERT_EQ(::fcntl(events[1], F_SETPIPE_SZ, 4096), 4096);
  CapturedOutput frames;
  constexpr int kPosted = 500;
  std::string lines;
  {
    OutputWriter output(frames.fd(), events[1], {});
    // The thread that has the lines (the device-change queue in the helper) never waits on
    // standard error: all of them are handed over while nobody reads.
    const auto start = Clock::now();
    for (int i = 0; i < kPosted; ++i) {
      output.postEvent(Event{{"type", "warning"}, {"code", "test"}, {"sequence", i}});
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "posting waited on the pipe";
    std::thread reader([&] {
      char buffer[4096];
      ssize_t count = 0;
      while ((count = ::read(events[0], buffer, sizeof buffer)) > 0) lines.append(buffer, count);
    });
    output.drain();
    ::close(events[1]);
    reader.join();
  }
  ::close(events[0]);

  // Lines arrive whole and in order; where some had to be dropped, one warning in their place
  // counts them. Every line is accounted for, and far from all of them were dropped.
  std::size_t at = 0;
  std::uint64_t next = 0;
  std::size_t delivered = 0;
  std::size_t reports = 0;
  while (at < lines.size()) {
    const std::size_t end = lines.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "a cut line";
    const auto line = nlohmann::json::parse(lines.substr(at, end - at));
    at = end + 1;
    if (line["code"] == "events_dropped") {
      ++reports;
      next += line["count"].get<std::uint64_t>();
      continue;
    }
    ASSERT_EQ(line["sequence"], next);
    ++next;
    ++delivered;
  }
  EXPECT_EQ(next, static_cast<std::uint64_t>(kPosted));
  EXPECT_GE(reports, 1U);
  EXPECT_GE(delivered, OutputWriter::kLineSlots);
}

// A connected loopback TCP pair with small buffers: unlike a pipe or a local socket, it takes
// part of a frame when only part fits (while it gathers small writes into segments), which
// the IO thread's own writes must then finish in order through the frame thread.
struct TcpPair {
  int writer = -1;
  int reader = -1;
  TcpPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const int small = 4096;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::listen(listener, 1) != 0) {
      return;
    }
    writer = ::socket(AF_INET, SOCK_STREAM, 0);
    ::setsockopt(writer, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    if (::connect(writer, reinterpret_cast<sockaddr*>(&address), length) == 0) {
      reader = ::accept(listener, nullptr, nullptr);
      ::setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    ::close(listener);
  }
  ~TcpPair() {
    if (writer >= 0) ::close(writer);
    if (reader >= 0) ::close(reader);
  }
};

TEST(OutputWriter, FramesStayWholeAndInOrderWhenTheDescriptorTakesPartOfOne) {
  TcpPair pair;
  ASSERT_GE(pair.reader, 0);
  CapturedOutput events;
  constexpr std::size_t kBytes = 1000;
  std::vector<std::uint8_t> written;  // the value of each frame that was not dropped
  std::string stream;
  {
    OutputWriter output(pair.writer, events.fd(), {});
    // Nobody reads at first: the socket fills (taking part of a frame at its edge), then the
    // ring takes the rest.
    for (int i = 0; i < 200; ++i) {
      if (produce(output, static_cast<std::uint8_t>(i), kBytes)) {
        written.push_back(static_cast<std::uint8_t>(i));
      }
    }
    std::thread reader([&] {
      char buffer[65536];
      ssize_t count = 0;
      while ((count = ::read(pair.reader, buffer, sizeof buffer)) > 0) stream.append(buffer, count);
    });
    // And once it is read again, frames go straight out again (sent at once: waiting to
    // gather them would only make the test slow).
    const int on = 1;
    ::setsockopt(pair.writer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    for (int i = 200; i < 400; ++i) {
      if (produce(output, static_cast<std::uint8_t>(i), kBytes)) {
        written.push_back(static_cast<std::uint8_t>(i));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    output.drain();
    ::shutdown(pair.writer, SHUT_WR);
    reader.join();
  }
  const std::vector<Item> items = split(stream);
  ASSERT_EQ(items.size(), written.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    ASSERT_EQ(items[i].payload, std::vector<std::uint8_t>(kBytes, written[i])) << i;
  }
  EXPECT_TRUE(events.eventsOfType("warning").empty()) << "nothing was dropped";
}

}  // namespace
}  // namespace talvorin
