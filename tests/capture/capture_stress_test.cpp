// IO cycles delivered without pause from one thread while the device-change queue rebuilds
// the capture again and again: the frame stream and the event lines must come out whole.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "capture/core_audio_tap_capture.hpp"
#include "mono_cycle.hpp"
#include "platform/threads/thread_dispatch.hpp"
#include "support/captured_output.hpp"
#include "support/simulated_host.hpp"

namespace talvorin::testing {
namespace {

// Runs a task on the queue and waits until it has run.
void runOn(DispatchQueue& queue, const std::function<void()>& task) {
  std::promise<void> done;
  queue.async([&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

TEST(CaptureStress, RebuildsWhileCyclesFlowKeepBothStreamsWellFormed) {
  SimulatedHost host;
  const AudioObjectID speakers = host.addOutputDevice("speakers-uid");
  const AudioObjectID headphones = host.addOutputDevice("headphones-uid");
  host.setDefaultOutputDevice(speakers);
  host.setAggregateFormat(monoFloatFormat(48000.0));

  auto dispatch = makeThreadDispatch();
  CapturedOutput frames;
  CapturedOutput events;
  auto capture = std::make_shared<CoreAudioTapCapture>(
      host, *dispatch, CoreAudioTapCapture::Streams{frames.fd(), events.fd()});
  capture->createCapture();
  capture->registerDefaultOutputListener();

  std::atomic<bool> stop{false};
  std::atomic<int> delivered{0};
  std::thread io([&] {
    std::vector<float> samples(480);
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<float>(i % 97) / 97.0f;
    MonoCycle cycle(samples);
    while (!stop.load()) {
      if (host.deliverCycle(cycle.list()) == noErr) delivered.fetch_add(1);
    }
  });

  constexpr int kRebuilds = 40;
  for (int round = 0; round < kRebuilds; ++round) {
    host.setDefaultOutputDevice(round % 2 == 0 ? headphones : speakers);
    runOn(*capture->deviceChangeQueue(), [&] { capture->rebindToDefaultOutput(); });
    // Every other round the next rebind races the start of this build; otherwise the new
    // build starts and takes a few cycles first.
    if (round % 2 == 1) continue;
    runOn(*capture->startQueue(), [] {});
    ASSERT_TRUE(capture->started());
    const int before = delivered.load();
    while (delivered.load() < before + 5) std::this_thread::yield();
  }
  stop = true;
  io.join();
  runOn(*capture->startQueue(), [] {});
  runOn(*capture->outputQueue(), [] {});

  const ParsedFrames parsed = parseFrames(frames.contents());
  EXPECT_TRUE(parsed.wellFormed);
  EXPECT_GT(parsed.frames.size(), 0u);
  EXPECT_EQ(parsed.payloadBytes, static_cast<std::size_t>(capture->byteCount()));

  const auto lines = events.lines();
  std::size_t changes = 0;
  for (const auto& line : lines) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(event.is_object()) << line;
    changes += event["type"] == "output.device.changed";
    EXPECT_NE(event["type"], "error") << line;
  }
  EXPECT_EQ(changes, static_cast<std::size_t>(kRebuilds));
  EXPECT_EQ(host.liveAggregateDevices().size(), 1u);
}

// Losses of every kind while cycles flow from another thread: each one is rebuilt by the
// recovery on its own queues, and the streams stay whole.
TEST(CaptureStress, LossesWhileCyclesFlowEndInARunningCapture) {
  SimulatedHost host;
  const AudioObjectID speakers = host.addOutputDevice("speakers-uid");
  host.setDefaultOutputDevice(speakers);
  host.setAggregateFormat(monoFloatFormat(48000.0));

  auto dispatch = makeThreadDispatch();
  CapturedOutput frames;
  CapturedOutput events;
  auto capture = std::make_shared<CoreAudioTapCapture>(
      host, *dispatch, CoreAudioTapCapture::Streams{frames.fd(), events.fd()});
  capture->createCapture();
  capture->registerDefaultOutputListener();
  capture->armRecovery();

  std::atomic<bool> stop{false};
  std::thread io([&] {
    MonoCycle cycle(std::vector<float>(480, 0.25F));
    while (!stop.load()) {
      if (host.deliverCycle(cycle.list()) != noErr) std::this_thread::yield();
    }
  });
  const auto recovered = [&] {
    for (int wait = 0; wait < 500; ++wait) {
      bool done = false;
      runOn(*capture->deviceChangeQueue(), [&] { done = !capture->recovering(); });
      if (done && capture->started()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  ASSERT_TRUE(recovered());

  constexpr int kLosses = 6;
  for (int round = 0; round < kLosses; ++round) {
    switch (round % 3) {
      case 0:
        host.setDeviceAlive(capture->aggregateDeviceID(), false);
        break;
      case 1:
        host.restartService();
        break;
      default:
        host.setNominalSampleRate(speakers, round % 2 == 0 ? 44100.0 : 48000.0);
        break;
    }
    // The notice is on its way; wait until the queue has taken it, then for the rebuild.
    runOn(*capture->deviceChangeQueue(), [] {});
    ASSERT_TRUE(recovered()) << "round " << round;
  }
  stop = true;
  io.join();
  runOn(*capture->startQueue(), [] {});
  runOn(*capture->deviceChangeQueue(), [] {});
  runOn(*capture->outputQueue(), [] {});

  const ParsedFrames parsed = parseFrames(frames.contents());
  EXPECT_TRUE(parsed.wellFormed);
  EXPECT_EQ(parsed.payloadBytes, static_cast<std::size_t>(capture->byteCount()));
  std::size_t interruptions = 0;
  for (const auto& line : events.lines()) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(event.is_object()) << line;
    interruptions += event.value("code", "") == "capture_interrupted";
    EXPECT_NE(event["type"], "error") << line;
  }
  EXPECT_EQ(interruptions, static_cast<std::size_t>(kLosses));
  EXPECT_EQ(host.liveAggregateDevices().size(), 1u);
}

}  // namespace
}  // namespace talvorin::testing
