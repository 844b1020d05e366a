// What a capture records when the parent leaves processes out or names process trees, and how
// it follows those processes as they open and close their audio clients.
#include "capture_fixture.hpp"
#include "output/helper_error.hpp"
#include "support/buffer_lists.hpp"

namespace talvorin::testing {
namespace {

using nlohmann::json;

class ProcessSelectionTest : public CaptureTest {
 protected:
  // Builds, starts and arms the capture, as the driver does.
  void start() {
    capture->createCapture();
    if (capture->usesDeviceTap()) capture->registerDefaultOutputListener();
    capture->armRecovery();
    dispatch.runUntilIdle();
    ASSERT_TRUE(capture->started());
  }

  std::vector<json> lines() const {
    std::vector<json> result;
    for (const json& event : events.events()) {
      if (event.value("type", "") != "chunk") result.push_back(event);
    }
    return result;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> result;
    for (const json& event : lines()) result.push_back(event.value("type", ""));
    return result;
  }
};

TEST_F(ProcessSelectionTest, AnExcludeListTapsTheOutputDeviceWithoutThoseProcesses) {
  const AudioObjectID parent = host.addProcess(77);
  host.addProcess(4242);
  ::setenv(kExcludePIDVariable, "77, 999", 1);  // 999 has no audio client: nothing to leave out
  start();

  const TapDescription tap = host.createdTaps()[0];
  EXPECT_EQ(tap.kind, TapDescription::Kind::deviceStream);
  EXPECT_EQ(tap.deviceUID, "speakers-uid");
  EXPECT_EQ(tap.excludedProcesses, std::vector<AudioObjectID>{parent});
  EXPECT_TRUE(tap.excludesProcesses);
  EXPECT_TRUE(tap.processes.empty());
  EXPECT_TRUE(capture->usesDeviceTap());
  EXPECT_EQ(types(), (std::vector<std::string>{"output.device", "target.processes", "tap.created",
                                               "format", "capture.started"}));
  EXPECT_EQ(lines()[1],
            (json{{"type", "target.processes"}, {"processObjects", {parent}}, {"excluded", true}}));

  // It follows the default output, leaving the same processes out of the new device.
  events.clear();
  host.setDefaultOutputDevice(headphones);
  dispatch.advance(kRebindDelay + 0.1);
  ASSERT_EQ(host.createdTaps().size(), 2u);
  EXPECT_EQ(host.createdTaps()[1].deviceUID, "headphones-uid");
  EXPECT_EQ(host.createdTaps()[1].excludedProcesses, std::vector<AudioObjectID>{parent});
  EXPECT_EQ(types().front(), "output.device.changed");
}

// A process that opens its first audio client later changes the live tap; the aggregate device
// and its IO procedure stay, so not one cycle is lost.
TEST_F(ProcessSelectionTest, MembershipChangesInPlaceWithoutAGapInEveryMode) {
  struct Case {
    const char* name;
    const char* variable;
    bool tree;
    // The list the tap holds for the new process
    std::vector<AudioObjectID> TapDescription::*list;
  };
  const std::vector<Case> cases = {
      {"exclude list", kExcludePIDVariable, false, &TapDescription::excludedProcesses},
      {"excluded tree", kExcludePIDVariable, true, &TapDescription::excludedProcesses},
      {"included tree", kIncludePIDVariable, true, &TapDescription::processes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedHost world;
    world.setDefaultOutputDevice(world.addOutputDevice("speakers-uid"));
    const AudioObjectID root = world.addProcess(500);
    world.setParentProcessID(501, 500);  // a shell without an audio client
    world.setParentProcessID(502, 501);
    VirtualDispatch queues;
    CapturedOutput out;
    CapturedOutput lines;
    auto subject = std::make_shared<CoreAudioTapCapture>(
        world, queues, CoreAudioTapCapture::Streams{out.fd(), lines.fd(), false});
    clearSelection();
    ::setenv(c.variable, c.tree ? "500" : "500,502", 1);
    if (c.tree) ::setenv(kProcessTreeVariable, "1", 1);
    subject->createCapture();
    subject->armRecovery();
    queues.runUntilIdle();
    ASSERT_TRUE(subject->started());
    const AudioObjectID tap = subject->tapID();
    const AudioObjectID device = subject->aggregateDeviceID();
    const auto before = lines.eventsOfType("target.processes");
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0]["processObjects"], json::array({root}));

    const AudioObjectID player = world.addProcess(502);
    queues.runUntilIdle();
    EXPECT_EQ(subject->tapID(), tap);
    EXPECT_EQ(subject->aggregateDeviceID(), device);
    EXPECT_EQ(world.createdTaps().size(), 1u);
    EXPECT_EQ((*world.tapDescription(tap)).*c.list, (std::vector<AudioObjectID>{root, player}));
    const auto after = lines.eventsOfType("target.processes");
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1]["processObjects"], json::array({root, player}));
    EXPECT_EQ(after[1].contains("excluded"), c.variable == kExcludePIDVariable);
    EXPECT_TRUE(lines.eventsOfType("warning").empty());
    const BufferList cycle = BufferList::interleaved(std::vector<float>(960, 0.25F));
    EXPECT_EQ(world.deliverCycle(cycle.list()), noErr);

    // A process outside the tree changes nothing.
    world.setParentProcessID(600, 1);
    world.addProcess(600);
    queues.runUntilIdle();
    EXPECT_EQ(lines.eventsOfType("target.processes").size(), 2u);

    // The player closes its client: it leaves the list again.
    world.removeProcess(player);
    queues.runUntilIdle();
    EXPECT_EQ((*world.tapDescription(tap)).*c.list, std::vector<AudioObjectID>{root});
    EXPECT_EQ(lines.eventsOfType("target.processes").size(), 3u);
    subject->teardownCapture();
  }
}

TEST_F(ProcessSelectionTest, AnIncludedTreeThatPlaysNothingYetStartsAndJoinsLater) {
  host.setParentProcessID(801, 800);
  ::setenv(kIncludePIDVariable, "800", 1);
  ::setenv(kProcessTreeVariable, "1", 1);
  start();
  EXPECT_EQ(host.createdTaps()[0].kind, TapDescription::Kind::monoMixdownOfProcesses);
  EXPECT_TRUE(host.createdTaps()[0].processes.empty());
  EXPECT_EQ(events.eventsOfType("target.processes")[0]["processObjects"], json::array());
  // Silence keeps the clock: cycles go on, and nobody is told the targets are gone.
  runWithAudio(3.0);
  EXPECT_GT(capture->chunkCount(), 25);
  EXPECT_TRUE(events.eventsOfType("warning").empty());

  const AudioObjectID child = host.addProcess(801);
  runWithAudio(0.5);
  EXPECT_EQ(host.tapDescription(capture->tapID())->processes, std::vector<AudioObjectID>{child});
  EXPECT_EQ(host.createdTaps().size(), 1u);
}

// Between the first build and the listener there is a moment in which a notice goes unheard.
TEST_F(ProcessSelectionTest, AProcessThatArrivesBeforeTheListenerIsCaughtUpWith) {
  ::setenv(kExcludePIDVariable, "77", 1);
  capture->createCapture();
  const AudioObjectID parent = host.addProcess(77);
  capture->armRecovery();
  dispatch.runUntilIdle();
  EXPECT_EQ(host.tapDescription(capture->tapID())->excludedProcesses,
            std::vector<AudioObjectID>{parent});
  EXPECT_EQ(events.eventsOfType("target.processes").back()["processObjects"],
            json::array({parent}));
}

// Without the tree switch an include list still needs its processes' audio clients at start.
TEST_F(ProcessSelectionTest, AnIncludedProcessWithoutAudioClientStillFailsWithoutTheTree) {
  ::setenv(kIncludePIDVariable, "800", 1);
  EXPECT_THROW(capture->createCapture(), HelperError);
  ::setenv(kProcessTreeVariable, "1", 1);
  EXPECT_NO_THROW(capture->createCapture());
}

// A tap that will not take a new description is built anew: a change of members, not a loss.
TEST_F(ProcessSelectionTest, ATapThatRefusesANewDescriptionIsRebuilt) {
  ::setenv(kExcludePIDVariable, "77", 1);
  start();
  events.clear();
  host.setStatus(SimulatedHost::Operation::setProcessTapDescription,
                 kAudioHardwareUnsupportedOperationError);
  const AudioObjectID parent = host.addProcess(77);
  runWithAudio(1.0);
  ASSERT_EQ(host.createdTaps().size(), 2u);
  EXPECT_EQ(host.createdTaps()[1].excludedProcesses, std::vector<AudioObjectID>{parent});
  EXPECT_EQ(host.liveTaps().size(), 1u);
  EXPECT_EQ(types(), (std::vector<std::string>{"output.device", "target.processes", "tap.created",
                                               "format", "capture.started"}));
  EXPECT_EQ(lines()[1]["processObjects"], json::array({parent}));
  EXPECT_TRUE(capture->started());
}

}  // namespace
}  // namespace talvorin::testing
