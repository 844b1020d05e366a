// The two writer threads of a capture and what the IO thread hands them.
//
// The IO thread must never wait on a pipe: a parent that stops reading would stop the audio
// system's thread with it, and every cycle it misses is lost without a trace. So the IO
// thread only fills preallocated memory and, at most, makes one write that cannot wait:
// - a frame goes straight to standard output when nothing is waiting before it and the
//   system can write without waiting (Linux: pwritev2 with RWF_NOWAIT, on an anonymous pipe, a
//   socket or /dev/null; a named pipe refuses it). A frame of at most the pipe's atomic size
//   is then taken whole or not at all. This is the usual case with a parent that keeps up, and it spares a wake-up of the frame
//   thread a hundred times a second, which cost more than all the rest of the helper's work.
// - otherwise frames go through a FrameRing that holds a fixed span of audio; the frame thread
//   writes each with one writev. When the ring is full the IO thread drops the new frame whole
//   and counts its samples; the first frame after the gap carries the count, and the frame
//   thread has a "warning" "frames_dropped" line written before it writes that frame.
// - "chunk" statistics go through a small SpscQueue; the event thread formats and writes the
//   lines. While standard error does not drain the queue fills and further statistics are
//   dropped: they describe a moment that has passed.
// - every other line of the capture (device, tap, format, warnings, errors) is queued by the
//   thread that has it (never the IO thread) for the event thread, so that a standard error
//   that does not drain never holds up the following of the default output or a recovery.
//   Up to kLineSlots lines wait; beyond that, lines are dropped and counted, and one "warning"
//   "events_dropped" stands where they are missing.
// Two threads, so that a standard error that does not drain never holds up the frames, nor
// the other way round.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "output/events.hpp"
#include "pipeline/binary_frame_writer.hpp"
#include "pipeline/frame_ring.hpp"
#include "pipeline/spsc_queue.hpp"

namespace talvorin {

// The levels and counters of one "chunk" line, measured on the IO thread.
struct ChunkStatistics {
  std::int64_t chunks = 0;
  std::int64_t bytes = 0;
  double rms = 0.0;
  double peak = 0.0;
};

class OutputWriter {
 public:
  // Seconds of 16 kHz audio the frame ring holds for a parent that does not read, in frames
  // of 10 ms (a little more with longer frames, less with shorter ones).
  static constexpr std::size_t kBufferedSeconds = 30;
  static constexpr std::size_t kRingBytes =
      kBufferedSeconds * 100 * FrameRing::footprint(2 * 16000 / 100);
  // "chunk" lines waiting for standard error; at one line per 50 frames, a few seconds.
  static constexpr std::size_t kStatisticsSlots = 8;
  // Event lines other than statistics that wait for standard error.
  static constexpr std::size_t kLineSlots = 64;
  // How long the frame thread gives the event thread to write a "frames_dropped" line before
  // it writes the frame after the gap anyway (standard error may not be draining either).
  static constexpr int kDropReportWaitMilliseconds = 100;

  enum class Threads { own, none };

  // With Threads::own the two writer threads start here; with Threads::none nothing is
  // written until drain() is called (for tests that step a virtual clock).
  OutputWriter(int framesFd, int eventsFd, BinaryFrameWriter::FailureHandler onOutputClosed,
               Threads threads = Threads::own);
  ~OutputWriter();
  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;

  // The largest payload written straight from the IO thread: with its length, the atomic size
  // of a pipe on Linux.
  static constexpr std::size_t kDirectPayloadBytes = 4096 - BinaryFrameWriter::kHeaderBytes;

  // IO thread. Room for a payload of this many bytes, or null when the ring is full: the
  // frame is then dropped and its samples counted.
  std::uint8_t* beginFrame(std::size_t payloadBytes) noexcept;
  // IO thread. Writes the frame begun last, or publishes it and wakes the frame thread.
  void commitFrame(std::size_t payloadBytes) noexcept;
  // IO thread. Counts samples lost without a frame, reported with the next frame.
  void countDropped(std::uint64_t samples) noexcept { droppedSamples_ += samples; }
  // IO thread. Queues a "chunk" line; dropped when the queue is full.
  void postStatistics(const ChunkStatistics& statistics) noexcept;

  // Any thread but the IO thread. Queues the event's line for the event thread (with
  // Threads::none: writes it at once). Lines keep the order they were posted in.
  void postEvent(const Event& event);

  // Any thread but the IO thread. Returns once everything handed over before the call is on
  // its stream (with Threads::none: writes it on the calling thread).
  void drain();
  // The same, giving up after `limit`: false if something is still waiting then.
  bool drainFor(std::chrono::milliseconds limit);

 private:
  void frameLoop();
  void eventLoop();
  // One pass of each thread's work; true if there was any.
  bool writeFrames();
  bool writeEvents();
  void reportDrop(std::uint64_t samples);
  // IO thread. Puts the frame begun in direct_ out, or into the ring what did not go out.
  void commitDirect(std::size_t payloadBytes) noexcept;
  // A sequence number a writer thread sleeps on (a futex), and whether it does.
  struct Signal {
    std::atomic<std::uint32_t> sequence{0};
    std::atomic<bool> sleeping{false};
  };
  static void wake(Signal& signal) noexcept;
  static void sleep(Signal& signal, std::uint32_t seen) noexcept;

  const int eventsFd_;
  const Threads threads_;
  BinaryFrameWriter writer_;
  FrameRing ring_;
  SpscQueue<ChunkStatistics, kStatisticsSlots> statistics_;

  std::uint64_t droppedSamples_ = 0;  // IO thread only

  // IO thread only: whether frames may go straight out (false once the descriptor has said it
  // cannot write without waiting), whether the frame begun is in direct_, and its room there,
  // length first.
  bool directWrites_ = false;
  bool directBegun_ = false;
  std::array<std::uint8_t, BinaryFrameWriter::kHeaderBytes + kDirectPayloadBytes> direct_{};

  Signal frameSignal_;
  Signal eventSignal_;
  std::atomic<bool> stopping_{false};

  // Counters that let drain() know when the threads have caught up.
  std::atomic<std::uint64_t> framesCommitted_{0};
  std::atomic<std::uint64_t> framesDone_{0};
  std::atomic<std::uint64_t> statisticsPosted_{0};
  std::atomic<std::uint64_t> statisticsDone_{0};
  std::atomic<std::uint64_t> linesPosted_{0};
  std::atomic<std::uint64_t> linesDone_{0};

  // Lines for the event thread, and how many found the queue full since the last report.
  std::mutex linesLock_;
  std::deque<std::string> lines_;
  std::uint64_t linesDropped_ = 0;

  // From the frame thread to the event thread: samples to report, and how many reports
  // were asked for and have been written.
  std::atomic<std::uint64_t> pendingDropped_{0};
  std::atomic<std::uint64_t> dropReportsPosted_{0};
  std::atomic<std::uint64_t> dropReportsDone_{0};

  std::thread frameThread_;
  std::thread eventThread_;
};

}  // namespace talvorin
