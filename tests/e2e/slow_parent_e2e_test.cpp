// The built helper with a parent that stops reading one of its streams: the audio keeps its
// real-time pace on the other, memory stays bounded, and what reaches the parent is whole
// frames and whole lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.hpp"
#include "frame_reader.hpp"
#include "helper_run.hpp"

namespace talvorin::testing {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

#define REQUIRE_SERVER() \
  if (!pulseServerConfigured()) GTEST_SKIP() << "needs PULSE_SERVER (tests/e2e/run)"

constexpr int kSmallPipe = 4096;  // one page: the smallest a pipe can be

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Reads whatever `fd` holds within `milliseconds` into the reader; false at end of stream.
bool pump(int fd, FrameReader& reader, int milliseconds) {
  pollfd descriptor{fd, POLLIN, 0};
  if (::poll(&descriptor, 1, milliseconds) <= 0) return true;
  std::uint8_t buffer[65536];
  const ssize_t count = ::read(fd, buffer, sizeof buffer);
  if (count <= 0) return false;
  reader.feed(buffer, static_cast<std::size_t>(count));
  return true;
}

// Everything the descriptor holds until the writer's end is closed.
std::string readToEnd(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(count));
  }
}

long residentKilobytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::vector<std::string> helperCommand() {
  return {helperPath()};
}

TEST(SlowParent, StandardErrorThatIsNeverReadDoesNotHoldUpTheFrames) {
  REQUIRE_SERVER();
  const auto player = playTone(440.0, 0.5);
  Subprocess helper(helperCommand(), {});
  // A one-page standard error fills with the start-up lines and about 25 s of "chunk" lines;
  // from then on a helper that writes its lines on the audio path stops producing audio.
  ASSERT_EQ(::fcntl(helper.stderrFd(), F_SETPIPE_SZ, kSmallPipe), kSmallPipe);

  FrameReader reader;
  const auto start = Clock::now();
  constexpr double kSeconds = 40.0;
  double slowest = 0.0;  // the largest lag of the audio behind the clock, after start-up
  while (secondsSince(start) < kSeconds) {
    ASSERT_TRUE(pump(helper.stdoutFd(), reader, 100)) << "standard output ended";
    const double elapsed = secondsSince(start);
    if (elapsed < 3.0) continue;
    const double audio = static_cast<double>(reader.samples().size()) / 16000.0;
    slowest = std::max(slowest, elapsed - audio);
  }
  EXPECT_FALSE(reader.broken());
  EXPECT_EQ(reader.pendingBytes() % 2, 0U);
  // Start-up takes well under 2 s; a stall of standard output shows as a lag that grows
  // without bound.
  EXPECT_LT(slowest, 3.0) << "audio fell behind the clock";

  // Once read, standard error holds whole lines only.
  helper.signal(SIGTERM);
  ASSERT_TRUE(helper.waitForExit(std::chrono::seconds(5)).has_value());
  const std::string lines = readToEnd(helper.stderrFd());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), '\n');
  std::size_t begin = 0;
  while (begin < lines.size()) {
    const std::size_t end = lines.find('\n', begin);
    EXPECT_TRUE(json::parse(lines.substr(begin, end - begin), nullptr, false).is_object());
    begin = end + 1;
  }
}

TEST(SlowParent, StalledStandardOutputKeepsMemoryBoundedThenResumesWithWholeFrames) {
  REQUIRE_SERVER();
  // What is under test is the helper's own buffering, the same on either server; on PipeWire
  // the server's stream buffers, which differ, add to its resident memory as it runs.
  if (onPipeWire()) {
    GTEST_SKIP() << "the helper's memory is measured against PulseAudio";
  }
  const auto player = playTone(440.0, 0.5);
  HelperRun helper(HelperOptions().withoutReadingStdout());
  ASSERT_EQ(::fcntl(helper.process().stdoutFd(), F_SETPIPE_SZ, kSmallPipe), kSmallPipe);
  ASSERT_TRUE(helper.waitUntil([&] { return helper.countOf("chunk") > 0; }, 10.0));
  const auto start = Clock::now();

  // The helper holds 30 s of audio; past that it drops frames instead of growing.
  std::this_thread::sleep_for(std::chrono::seconds(35));
  const long before = residentKilobytes(helper.pid());
  ASSERT_GT(before, 0);
  // A helper that queued every frame grows by 45 kB every second, 680 kB in these 15 s. A
  // single step up, which a run shows now and then, is not growth without bound: the largest
  // second is left out of the sum, and bounded on its own.
  std::vector<long> growth;
  long previous = before;
  for (int second = 0; second < 15; ++second) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long now = residentKilobytes(helper.pid());
    growth.push_back(now - previous);
    previous = now;
  }
  const long largest = *std::max_element(growth.begin(), growth.end());
  EXPECT_LT(previous - before - largest, 250)
      << "resident memory grew from " << before << " to " << previous << " kB";
  EXPECT_LT(largest, 2048) << "resident memory grew by " << largest << " kB in one second";
  const double stalled = secondsSince(start);

  helper.releaseStdout();
  ASSERT_TRUE(helper.waitUntil(
      [&] {
        const auto events = helper.events();
        return std::any_of(events.begin(), events.end(), [](const json& event) {
          return event.value("code", "") == "frames_dropped";
        });
      },
      10.0));
  // What was held comes out whole, then the stream goes on after the gap.
  const std::size_t heldSamples = helper.sampleCount();
  ASSERT_TRUE(helper.waitUntil([&] { return helper.sampleCount() > heldSamples + 16000; }, 10.0));
  EXPECT_FALSE(helper.framesBroken());

  std::uint64_t dropped = 0;
  std::size_t warnings = 0;
  for (const auto& event : helper.events()) {
    if (!event.is_object() || event.value("code", "") != "frames_dropped") continue;
    ++warnings;
    EXPECT_EQ(event.value("type", ""), "warning");
    dropped += event.at("samples").get<std::uint64_t>();
  }
  EXPECT_EQ(warnings, 1U) << "one gap, one line";
  // About the stall less the 30 s held (and a few frames in the pipe), give or take start-up
  // and the second the parent took to come back.
  const double droppedSeconds = static_cast<double>(dropped) / 16000.0;
  EXPECT_GT(droppedSeconds, stalled - 30.0 - 4.0);
  EXPECT_LT(droppedSeconds, stalled - 30.0 + 2.0);
}

TEST(SlowParent, TerminationWhileStandardOutputIsFullLeavesNoPartialFrame) {
  REQUIRE_SERVER();
  const auto player = playTone(440.0, 0.5);
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Subprocess helper(helperCommand(), {});
    ASSERT_EQ(::fcntl(helper.stdoutFd(), F_SETPIPE_SZ, kSmallPipe), kSmallPipe);
    // Standard error must keep moving, or it could be what the helper waits on.
    std::thread events([&] { (void)readToEnd(helper.stderrFd()); });
    // A page holds about a dozen 10 ms frames: full well within this.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500 + 100 * run));
    helper.signal(SIGTERM);
    const auto status = helper.waitForExit(std::chrono::seconds(5));
    events.join();
    ASSERT_TRUE(status.has_value());

    FrameReader reader;
    const std::string stream = readToEnd(helper.stdoutFd());
    reader.feed(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size());
    EXPECT_GT(reader.payloadSizes().size(), 0U);
    EXPECT_FALSE(reader.broken());
    EXPECT_EQ(reader.pendingBytes(), 0U) << "a frame was cut off";
  }
}

}  // namespace
}  // namespace talvorin::testing
