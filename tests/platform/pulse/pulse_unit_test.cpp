// The backend's parts that need no server: cycle assembly, the mono mix, and the behaviour
// when no server can be reached.
#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "platform/pulse/cycle_assembler.hpp"
#include "platform/pulse/mono_mixer.hpp"
#include "platform/pulse/process_parents.hpp"
#include "platform/pulse/pulse_audio_hardware.hpp"
#include "platform/pulse/server_queries.hpp"
#include "platform/pulse/status_codes.hpp"

namespace talvorin::pulse {
namespace {

// Frames numbered 0, 1, 2, ... on channel 0, and their negatives on channel 1.
std::vector<float> numberedFrames(std::size_t first, std::size_t count) {
  // Interleaved as channel 0 then channel 1 for each frame, so numberedFrames(5, 2) is {5, -5, 6,
  // -6}. Each value is the frame's position in the whole stream, which lets the assembler test
  // compare what was delivered with what was sent.
  std::vector<float> samples;
  for (std::size_t frame = first; frame < first + count; ++frame) {
    samples.push_back(static_cast<float>(frame));
    samples.push_back(-static_cast<float>(frame));
  }
  return samples;
}

TEST(ProcessParents, TheParentFollowsTheCommandNameWhateverItHolds) {
  struct Case {
    const char* stat;
    std::optional<std::int32_t> parent;
  };
  // The expected parent is the field after the state letter that follows the parenthesised command
  // name. The third case gives 99 only when the name is taken to end at its last closing
  // parenthesis. A parent of 0, a missing or non-numeric field, or a line without parentheses all
  // give nullopt.
  const std::vector<Case> cases = {
      {"4242 (pacat) S 4100 4242 4100 34816 4242 4194304 120 0 0 0\n", 4100},
      {"4242 (my player) R 17 4242", 17},
      {"4242 (a) b) (c) S 99 1 1", 99},            // a name with parentheses and spaces
      {"1 (systemd) S 0 1 1 0 -1", std::nullopt},  // no parent
      {"2 (kthreadd) S 0 0 0", std::nullopt},
      {"4242 (pacat) S", std::nullopt},  // cut short
      {"4242 (pacat) S x1 2", std::nullopt},
      {"4242 pacat S 4100", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stat);
    EXPECT_EQ(parentProcessIDFromStat(c.stat), c.parent);
  }
}

TEST(ProcessParents, ReadsProcOfALiveChildAndNothingOfAGoneOne) {
  // The child sleeps in pause until the SIGKILL below, so its /proc entry exists for the first two
  // reads.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_EQ(parentProcessIDFromProc(child), ::getpid());
  // The hardware object's member gives the same parent as the free function.
  EXPECT_EQ(PulseAudioHardware().parentProcessID(child), ::getpid());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // After waitpid the child is reaped and its /proc entry is gone, so there is nothing to read.
  EXPECT_EQ(parentProcessIDFromProc(child), std::nullopt);
  EXPECT_EQ(parentProcessIDFromProc(-1), std::nullopt);
  // Another root reads that tree instead.
  char root[] = "/tmp/talvorin-proc-XXXXXX";
  ASSERT_NE(::mkdtemp(root), nullptr);
  const std::string dir = std::string(root) + "/300";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  { std::ofstream(dir + "/stat") << "300 (sh) S 200 300 300 0"; }
  // The second argument replaces /proc as the root, so the stat file written under root/300 yields
  // its parent, 200.
  EXPECT_EQ(parentProcessIDFromProc(300, root), 200);
  std::filesystem::remove_all(root);
}

// What a server names as its default sink when it has no real one reads as none.
TEST(DefaultSink, PlaceholdersAndTheDummySinkAreNoOutputDevice) {
  EXPECT_EQ(realDefaultSink(nullptr), std::nullopt);
  EXPECT_EQ(realDefaultSink(""), std::nullopt);
  EXPECT_EQ(realDefaultSink("@DEFAULT_SINK@"), std::nullopt);
  // Only the exact name auto_null is the placeholder; auto_null_2 below is kept as a real sink.
  EXPECT_EQ(realDefaultSink("auto_null"), std::nullopt);
  EXPECT_EQ(realDefaultSink("alsa_output.pci-0000_00_1f.3.analog-stereo"),
            "alsa_output.pci-0000_00_1f.3.analog-stereo");
  EXPECT_EQ(realDefaultSink("auto_null_2"), "auto_null_2");
}

TEST(CycleAssembler, CutsAnyChunkingIntoWholeCyclesInOrder) {
  struct Case {
    const char* name;
    std::vector<std::size_t> chunks;
  };
  const std::vector<Case> cases = {
      {"one frame at a time", std::vector<std::size_t>(1000, 1)},
      {"exact cycles", {480, 480}},
      {"uneven chunks across cycle edges", {7, 473, 1, 959, 13, 100}},
      {"one chunk of several cycles", {1500}},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    // Two channels, 480-frame cycles, started fresh for each case.
    CycleAssembler assembler(2, 480);
    std::vector<float> delivered;
    std::size_t cycles = 0;
    bool steady = true;
    std::size_t sent = 0;
    for (const std::size_t chunk : entry.chunks) {
      const auto samples = numberedFrames(sent, chunk);
      assembler.push(samples.data(), chunk, [&](const float* cycle, std::size_t frames) {
        // Any delivery shorter or longer than a whole cycle clears steady for good.
        steady = steady && frames == 480;
        delivered.insert(delivered.end(), cycle, cycle + frames * 2);
        ++cycles;
      });
      sent += chunk;
    }
    EXPECT_TRUE(steady);
    // For {7, 473, 1, 959, 13, 100}, the 1553 frames sent make 3 cycles and leave 113 pending;
    // {1500} makes 3 and leaves 60; 1000 single frames make 2 and leave 40.
    EXPECT_EQ(cycles, sent / 480);
    EXPECT_EQ(assembler.pendingFrames(), sent % 480);
    // The delivered audio is exactly the stream from frame 0, so no frame is lost, repeated or
    // reordered across chunk edges.
    EXPECT_EQ(delivered, numberedFrames(0, cycles * 480));
  }
}

TEST(CycleAssembler, AHoleBecomesSilenceOfItsLength) {
  CycleAssembler assembler(1, 4);
  std::vector<float> delivered;
  auto deliver = [&](const float* cycle, std::size_t frames) {
    delivered.insert(delivered.end(), cycle, cycle + frames);
  };
  const std::vector<float> ones(3, 1.0F);
  assembler.push(ones.data(), 3, deliver);
  // A null pointer stands for a 2-frame gap that becomes zeros, so 3 + 2 + 3 frames fill exactly
  // two 4-frame cycles.
  assembler.push(nullptr, 2, deliver);
  assembler.push(ones.data(), 3, deliver);
  EXPECT_EQ(delivered, (std::vector<float>{1, 1, 1, 0, 0, 1, 1, 1}));
}

TEST(MonoMixer, AveragesChannelsAndSumsReadySources) {
  MonoMixer mixer(2, 2, 100);
  mixer.addSource(1);
  mixer.addSource(2);
  const std::vector<float> stereo = {1.0F, 0.0F, 0.5F, 0.5F};  // two frames
  const std::vector<float> mono = {0.25F, 0.25F};
  mixer.push(1, stereo.data(), 2, 2);
  mixer.push(2, mono.data(), 2, 1);
  std::vector<float> cycle(2);
  mixer.mixCycle(cycle.data());
  // Source 1's stereo frames average to (1 + 0) / 2 and (0.5 + 0.5) / 2, both 0.5, and source 2's
  // mono 0.25 is added, giving 0.75 for each frame.
  EXPECT_EQ(cycle, (std::vector<float>{0.75F, 0.75F}));
  // Both ran dry: silence, not the old audio again.
  mixer.mixCycle(cycle.data());
  EXPECT_EQ(cycle, (std::vector<float>{0.0F, 0.0F}));
}

TEST(MonoMixer, ASourceWaitsUntilPrimedAndNeverHoldsMoreThanItsLimit) {
  MonoMixer mixer(2, 4, 6);
  mixer.addSource(7);
  std::vector<float> cycle(2);
  const std::vector<float> samples = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

  // The cycles here are 2 frames; with 3 frames buffered and a priming level of 4, the source
  // stays silent but keeps its frames.
  mixer.push(7, samples.data(), 3, 1);  // below the priming level: not heard yet
  mixer.mixCycle(cycle.data());
  EXPECT_EQ(cycle, (std::vector<float>{0, 0}));
  EXPECT_EQ(mixer.bufferedFrames(7), 3U);

  // 3 + 7 = 10 frames exceed the limit of 6, so values 1 to 4 go and 5 to 10 remain for the next
  // cycles.
  mixer.push(7, samples.data() + 3, 7, 1);  // 10 buffered, the oldest 4 dropped
  EXPECT_EQ(mixer.bufferedFrames(7), 6U);
  mixer.mixCycle(cycle.data());
  EXPECT_EQ(cycle, (std::vector<float>{5, 6}));

  mixer.mixCycle(cycle.data());
  EXPECT_EQ(cycle, (std::vector<float>{7, 8}));
  // One frame left, less than a cycle: it is kept for later, not played with a gap.
  mixer.push(7, samples.data(), 1, 1);
  EXPECT_EQ(mixer.bufferedFrames(7), 3U);
  // Once a source has played, a whole cycle is enough: its 3 frames, below the priming level,
  // still play 9 and 10.
  mixer.mixCycle(cycle.data());
  EXPECT_EQ(cycle, (std::vector<float>{9, 10}));
  mixer.mixCycle(cycle.data());
  EXPECT_EQ(cycle, (std::vector<float>{0, 0}));
  EXPECT_EQ(mixer.bufferedFrames(7), 1U);

  mixer.removeSource(7);
  mixer.push(7, samples.data(), 4, 1);  // ignored once removed
  EXPECT_FALSE(mixer.hasSource(7));
  mixer.mixCycle(cycle.data());
  // The removed source adds nothing, so the cycle is silence.
  EXPECT_EQ(cycle, (std::vector<float>{0, 0}));
}

TEST(PulseAudioHardware, EveryCallAnswersUnreachableWhenNoServerListens) {
  const char* previous = std::getenv("PULSE_SERVER");
  const std::optional<std::string> saved =
      previous != nullptr ? std::optional<std::string>(previous) : std::nullopt;
  // The unreachable address is in place only while the hardware is made, and the test's own
  // environment is back before any call below.
  setenv("PULSE_SERVER", "unix:/nonexistent/talvorin-test/native", 1);
  auto hardware = makePulseAudioHardware();
  if (saved) {
    setenv("PULSE_SERVER", saved->c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }

  const auto defaultOutput =
      propertyAddress(kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal);
  AudioObjectID device = 7;
  UInt32 size = sizeof device;
  EXPECT_EQ(
      hardware->getPropertyData(kAudioObjectSystemObject, defaultOutput, 0, nullptr, size, &device),
      kServerUnreachable);
  EXPECT_EQ(hardware->getPropertyDataSize(kAudioObjectSystemObject,
                                          propertyAddress(kAudioHardwarePropertyProcessObjectList,
                                                          kAudioObjectPropertyScopeGlobal),
                                          0, nullptr, size),
            kServerUnreachable);
  std::string uid;
  EXPECT_EQ(hardware->getPropertyString(2, defaultOutput, uid), kServerUnreachable);
  TapDescription tap;
  tap.deviceUID = "any";
  AudioObjectID tapID = 0;
  EXPECT_EQ(hardware->createProcessTap(tap, tapID), kServerUnreachable);
  // A failed tap creation sets the id to kAudioObjectUnknown rather than leaving the 0 it started
  // at.
  EXPECT_EQ(tapID, kAudioObjectUnknown);
  PropertyListenerID listenerID = 0;
  EXPECT_EQ(hardware->addPropertyListener(kAudioObjectSystemObject, defaultOutput, nullptr, nullptr,
                                          listenerID),
            kServerUnreachable);
  // The executable name needs no server.
  EXPECT_EQ(hardware->runningApplicationBundleID(getpid()).has_value(), true);
  // A negative pid gives no identifier.
  EXPECT_EQ(hardware->runningApplicationBundleID(-1), std::nullopt);
}

}  // namespace
}  // namespace talvorin::pulse
