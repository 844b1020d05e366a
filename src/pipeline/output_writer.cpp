#include "pipeline/output_writer.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "output/events.hpp"
#include "output/fd_write.hpp"

namespace talvorin {
namespace {

// The futex calls themselves: the standard library's atomic wait spins and yields the
// processor a few dozen times before it sleeps, which at a hundred wake-ups a second costs more
// than the work it waits for.
void sleepWhile(std::atomic<std::uint32_t>& signal, std::uint32_t seen) {
#if defined(__linux__)
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&signal), FUTEX_WAIT_PRIVATE, seen,
                  nullptr, nullptr, 0);
#else
  signal.wait(seen);
#endif
}

void wakeSleeper(std::atomic<std::uint32_t>& signal) {
#if defined(__linux__)
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&signal), FUTEX_WAKE_PRIVATE, 1,
                  nullptr, nullptr, 0);
#else
  signal.notify_one();
#endif
}

void sleepBriefly() {
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void emitDropWarning(std::uint64_t samples, int fd) {
  emitEvent(Event{{"type", "warning"},
                  {"code", "frames_dropped"},
                  {"message", "Standard output was not read in time; audio was dropped."},
                  {"samples", samples}},
            fd);
}

std::string droppedLinesReport(std::uint64_t count) {
  return formatEventLine(
             Event{{"type", "warning"},
                   {"code", "events_dropped"},
                   {"message", "Standard error was not read in time; event lines were dropped."},
                   {"count", count}})
      .value_or(std::string());
}

}  // namespace

OutputWriter::OutputWriter(int framesFd, int eventsFd,
                           BinaryFrameWriter::FailureHandler onOutputClosed, Threads threads)
    : eventsFd_(eventsFd),
      threads_(threads),
      writer_(framesFd, std::move(onOutputClosed)),
      ring_(kRingBytes),
      directWrites_(threads == Threads::own && kWritesWithoutWaiting) {
  if (threads_ == Threads::own) {
    frameThread_ = std::thread([this] { frameLoop(); });
    eventThread_ = std::thread([this] { eventLoop(); });
  }
}

// Stops the threads without writing what is left: a pipe that does not drain would hold the
// destructor for good. The helper never destroys its capture; tests drain first.
OutputWriter::~OutputWriter() {
  stopping_.store(true);
  wake(frameSignal_);
  wake(eventSignal_);
  if (frameThread_.joinable()) frameThread_.join();
  if (eventThread_.joinable()) eventThread_.join();
}

// The sleeper announces itself before it sleeps and the waker bumps the signal before it
// looks (both sequentially consistent): either the sleeper sees the new signal and does not
// sleep, or the waker sees the sleeper and wakes it. A wake-up costs a system call only when
// the thread really sleeps; the call never blocks.
void OutputWriter::wake(Signal& signal) noexcept {
  signal.sequence.fetch_add(1);
  if (signal.sleeping.load()) wakeSleeper(signal.sequence);
}

void OutputWriter::sleep(Signal& signal, std::uint32_t seen) noexcept {
  signal.sleeping.store(true);
  if (signal.sequence.load() == seen) sleepWhile(signal.sequence, seen);
  signal.sleeping.store(false);
}

std::uint8_t* OutputWriter::beginFrame(std::size_t payloadBytes) noexcept {
  // Straight out only when the ring is empty: the frame thread has then written (and
  // released) every frame before this one, and does not touch standard output until the ring
  // holds another. A gap to report goes through the ring, whose thread writes its line first.
  directBegun_ = directWrites_ && droppedSamples_ == 0 && payloadBytes > 0 &&
                 payloadBytes <= kDirectPayloadBytes && ring_.empty() && !writer_.broken();
  if (directBegun_) return direct_.data() + BinaryFrameWriter::kHeaderBytes;
  std::uint8_t* room = ring_.reserve(payloadBytes);
  if (room == nullptr) droppedSamples_ += payloadBytes / 2;
  return room;
}

void OutputWriter::commitFrame(std::size_t payloadBytes) noexcept {
  if (directBegun_) {
    directBegun_ = false;
    commitDirect(payloadBytes);
    return;
  }
  ring_.commit(payloadBytes, std::exchange(droppedSamples_, 0));
  framesCommitted_.fetch_add(1, std::memory_order_relaxed);
  wake(frameSignal_);
}

void OutputWriter::commitDirect(std::size_t payloadBytes) noexcept {
  const std::size_t total = BinaryFrameWriter::kHeaderBytes + payloadBytes;
  BinaryFrameWriter::putHeader(direct_.data(), static_cast<std::uint32_t>(payloadBytes));
  const long written = writeWithoutWaiting(writer_.fd(), direct_.data(), total);
  if (written == static_cast<long>(total)) return;
  if (written == -EOPNOTSUPP || written == -EINVAL || written == -ENOSYS || written == -ESPIPE) {
    directWrites_ = false;
  }
  // The ring is empty, so it has room. What the descriptor did not take (all of it after
  // EAGAIN or an error, which the frame thread then meets itself) goes to the frame thread.
  if (written > 0) {
    const auto sent = static_cast<std::size_t>(written);
    std::uint8_t* room = ring_.reserve(total - sent);
    if (room == nullptr) return;
    std::memcpy(room, direct_.data() + sent, total - sent);
    ring_.commit(total - sent, 0, true);
  } else {
    std::uint8_t* room = ring_.reserve(payloadBytes);
    if (room == nullptr) return;
    std::memcpy(room, direct_.data() + BinaryFrameWriter::kHeaderBytes, payloadBytes);
    ring_.commit(payloadBytes, 0);
  }
  framesCommitted_.fetch_add(1, std::memory_order_relaxed);
  wake(frameSignal_);
}

void OutputWriter::postStatistics(const ChunkStatistics& statistics) noexcept {
  if (!statistics_.tryPush(statistics)) return;
  statisticsPosted_.fetch_add(1, std::memory_order_relaxed);
  wake(eventSignal_);
}

void OutputWriter::postEvent(const Event& event) {
  if (threads_ == Threads::none) {
    emitEvent(event, eventsFd_);
    return;
  }
  std::optional<std::string> line = formatEventLine(event);
  if (!line) return;
  {
    std::lock_guard guard(linesLock_);
    // After a gap the report of it goes first, where the lines are missing.
    const std::size_t needed = linesDropped_ > 0 ? 2 : 1;
    if (lines_.size() + needed > kLineSlots) {
      // The report of the gap is a line to come, which drain() waits for.
      if (linesDropped_++ == 0) linesPosted_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (linesDropped_ > 0) lines_.push_back(droppedLinesReport(std::exchange(linesDropped_, 0)));
    lines_.push_back(std::move(*line));
    linesPosted_.fetch_add(1, std::memory_order_relaxed);
  }
  wake(eventSignal_);
}

void OutputWriter::reportDrop(std::uint64_t samples) {
  if (threads_ == Threads::none) {
    emitDropWarning(samples, eventsFd_);
    return;
  }
  pendingDropped_.fetch_add(samples);
  const std::uint64_t report = dropReportsPosted_.fetch_add(1) + 1;
  wake(eventSignal_);
  // The line should come first; but a standard error that does not drain must not hold up
  // the frames for long.
  for (int waited = 0; waited < kDropReportWaitMilliseconds; ++waited) {
    if (dropReportsDone_.load() >= report || stopping_.load()) return;
    sleepBriefly();
  }
}

// Frame thread (or the caller of drain()).
bool OutputWriter::writeFrames() {
  bool any = false;
  FrameRing::Frame frame;
  while (!stopping_.load(std::memory_order_relaxed) && ring_.peek(frame)) {
    if (!any) ring_.prefault();
    any = true;
    if (frame.droppedBefore > 0) reportDrop(frame.droppedBefore);
    // A broken writer returns at once: the frames are then discarded as they come.
    if (frame.rest) {
      writer_.writeRest(frame.payload.data(), frame.payload.size());
    } else {
      writer_.writeFrame(frame.payload.data(), frame.payload.size());
    }
    ring_.release();
    framesDone_.fetch_add(1, std::memory_order_release);
  }
  return any;
}

// Event thread (or the caller of drain()).
bool OutputWriter::writeEvents() {
  bool any = false;
  ChunkStatistics statistics;
  while (statistics_.tryPop(statistics)) {
    any = true;
    // A level that is not a number makes the line invalid, and emitEvent drops it.
    emitEvent(Event{{"type", "chunk"},
                    {"chunks", statistics.chunks},
                    {"bytes", statistics.bytes},
                    {"rms", statistics.rms},
                    {"peak", statistics.peak}},
              eventsFd_);
    statisticsDone_.fetch_add(1, std::memory_order_release);
  }
  for (;;) {
    std::string line;
    {
      std::lock_guard guard(linesLock_);
      if (!lines_.empty()) {
        line = std::move(lines_.front());
        lines_.pop_front();
      } else if (linesDropped_ > 0) {
        // No line came after the gap: report it now.
        line = droppedLinesReport(std::exchange(linesDropped_, 0));
      }
    }
    if (line.empty()) break;
    any = true;
    (void)writeAll(eventsFd_, line.data(), line.size());
    linesDone_.fetch_add(1, std::memory_order_release);
  }
  const std::uint64_t reports = dropReportsPosted_.load();
  if (reports != dropReportsDone_.load()) {
    any = true;
    const std::uint64_t samples = pendingDropped_.exchange(0);
    if (samples > 0) emitDropWarning(samples, eventsFd_);
    dropReportsDone_.store(reports);
  }
  return any;
}

void OutputWriter::frameLoop() {
  while (!stopping_.load()) {
    // Read before looking at the ring: a frame committed after the look changes it, and the
    // wait below then returns at once.
    const std::uint32_t seen = frameSignal_.sequence.load(std::memory_order_acquire);
    if (!writeFrames()) sleep(frameSignal_, seen);
  }
}

void OutputWriter::eventLoop() {
  while (!stopping_.load()) {
    const std::uint32_t seen = eventSignal_.sequence.load(std::memory_order_acquire);
    if (!writeEvents()) sleep(eventSignal_, seen);
  }
}

void OutputWriter::drain() {
  (void)drainFor(std::chrono::milliseconds::max());
}

bool OutputWriter::drainFor(std::chrono::milliseconds limit) {
  if (threads_ == Threads::none) {
    writeFrames();
    writeEvents();
    return true;
  }
  const bool bounded = limit != std::chrono::milliseconds::max();
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t frames = framesCommitted_.load(std::memory_order_relaxed);
  const std::uint64_t statistics = statisticsPosted_.load(std::memory_order_relaxed);
  const std::uint64_t lines = linesPosted_.load(std::memory_order_relaxed);
  while (framesDone_.load(std::memory_order_acquire) < frames ||
         statisticsDone_.load(std::memory_order_acquire) < statistics ||
         linesDone_.load(std::memory_order_acquire) < lines ||
         dropReportsDone_.load() < dropReportsPosted_.load()) {
    if (bounded && std::chrono::steady_clock::now() - start >= limit) return false;
    sleepBriefly();
  }
  return true;
}

}  // namespace talvorin
