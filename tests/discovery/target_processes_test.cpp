/*
 * Checks how process IDs named in text become Core Audio process objects. parseProcessIDList
 * splits a comma list into valid PIDs, parseTargetSelection picks a mode from the include, exclude
 * and tree texts, and selectedProcessObjects maps the chosen PIDs to objects through a
 * SimulatedHost, following parent PIDs when the tree switch is on.
 * targetProcessObjectsFromEnvironment takes the list from the include variable and stops at the
 * first PID without an object. Failures reach the caller as HelperError.
 */
#include "discovery/target_processes.hpp"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "output/helper_error.hpp"
#include "support/simulated_host.hpp"

namespace talvorin {
namespace {

using testing::SimulatedHost;

// Pieces are split at commas and trimmed of white space; a piece counts only if all of it is a
// positive decimal within int32, with an optional plus sign, and bad pieces drop out alone.
TEST(ParseProcessIDList, FollowsTheVariablesRules) {
  struct Case {
    std::string text;
    std::vector<std::int32_t> expected;
  };
  // "0,-5,2147483648,2147483647" keeps only 2147483647: zero, negatives and one past the top are
  // all dropped. Order and duplicates are kept, and leading zeros never count against the range.
  const std::vector<Case> cases = {
      {"", {}},
      {",, ,\t,\n", {}},
      {" 101 , 202 ,, 303\n", {101, 202, 303}},
      {"101;202", {}},  // one piece that does not parse
      {"101 202", {}},
      {"+42", {42}},
      {"007", {7}},
      {"0,-5,2147483648,2147483647", {2147483647}},
      {"-2147483648,-2147483649", {}},
      {"12,abc,34", {12, 34}},
      {"5,5", {5, 5}},
      {"+,-,++1,+-1,1+,0x10,1.5,1e3", {}},
      {"\xC2\xA0"
       "77\xE2\x80\x83",
       {77}},  // no-break space and em space are trimmed
      {"7\xC2\xA0"
       "8",
       {}},  // but not inside a piece
      {"00000000000000000000042", {42}},
      {"99999999999999999999999", {}},
      {"\xFF"
       "1",
       {}},  // malformed UTF-8 is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(parseProcessIDList(c.text), c.expected) << c.text;
}

// A valid include list decides the mode and sets the last field when it overrides a valid exclude
// list; the tree switch is on only for exactly "1" after trimming.
TEST(ParseTargetSelection, TheIncludeListWinsAndTheTreeSwitchIsOneAlone) {
  using Mode = TargetSelection::Mode;
  struct Case {
    const char* include;
    const char* exclude;
    const char* tree;
    TargetSelection expected;
  };
  const std::vector<Case> cases = {
      {"", "", "", {}},
      {"", " , x,0,-3", "1", {Mode::everything, {}, true, false}},  // no valid PID: everything
      {"", "77, 78", "", {Mode::exclude, {77, 78}, false, false}},
      {"12", "", " 1\n", {Mode::include, {12}, true, false}},
      {"12", "77", "", {Mode::include, {12}, false, true}},
      {"x", "77", "0", {Mode::exclude, {77}, false, false}},
      {"", "77", "true", {Mode::exclude, {77}, false, false}},
      {"", "77", "11", {Mode::exclude, {77}, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.include) + " | " + c.exclude + " | " + c.tree);
    EXPECT_EQ(parseTargetSelection(c.include, c.exclude, c.tree), c.expected);
  }
}

// A small world: 100 (a launcher with an audio client) started 200 (a shell without one),
// which started 300 and 301 (players); 400 plays on its own.
class ProcessTreeTest : public ::testing::Test {
 protected:
  // 200 has a parent but no process object, so a walk must pass through it without an audio
  // client; 1 stands for the root.
  ProcessTreeTest() {
    launcher = host.addProcess(100);
    player = host.addProcess(300);
    stranger = host.addProcess(400);
    second = host.addProcess(301);
    host.setParentProcessID(100, 1);
    host.setParentProcessID(200, 100);
    host.setParentProcessID(300, 200);
    host.setParentProcessID(301, 200);
    host.setParentProcessID(400, 1);
  }

  std::vector<AudioObjectID> select(TargetSelection::Mode mode, std::vector<std::int32_t> pids,
                                    bool tree) {
    TargetSelection selection;
    selection.mode = mode;
    selection.processIDs = std::move(pids);
    selection.processTree = tree;
    return selectedProcessObjects(host, selection, true);
  }

  SimulatedHost host;
  AudioObjectID launcher = 0;
  AudioObjectID player = 0;
  AudioObjectID stranger = 0;
  AudioObjectID second = 0;
};

// Each expected vector lists the objects in the order they were added in the fixture.
TEST_F(ProcessTreeTest, ATreeIsEveryListedDescendantInListOrder) {
  using Mode = TargetSelection::Mode;
  EXPECT_EQ(select(Mode::include, {200}, true), (std::vector<AudioObjectID>{player, second}));
  EXPECT_EQ(select(Mode::include, {100}, true),
            (std::vector<AudioObjectID>{launcher, player, second}));
  EXPECT_EQ(select(Mode::exclude, {300, 400}, true),
            (std::vector<AudioObjectID>{player, stranger}));
  EXPECT_TRUE(select(Mode::include, {999}, true).empty());  // a tree that plays nothing yet
  // Everything mode selects no objects, whatever PIDs it carries.
  EXPECT_TRUE(select(Mode::everything, {100}, true).empty());
  // Without the switch a process stands for itself alone.
  EXPECT_EQ(select(Mode::include, {100}, false), std::vector<AudioObjectID>{launcher});
}

// In exclude mode a PID without an object is passed over, while in include mode the same list
// throws.
TEST_F(ProcessTreeTest, AnExcludedProcessWithoutAudioClientIsNoError) {
  EXPECT_EQ(select(TargetSelection::Mode::exclude, {999, 400}, false),
            std::vector<AudioObjectID>{stranger});
  EXPECT_THROW(select(TargetSelection::Mode::include, {999, 400}, false), HelperError);
}

// Loops between 700 and 701, 702 as its own parent, and an unknown PID all end the walk with false
// instead of spinning forever. The same `parents` map is passed to every call, so answers must not
// depend on what earlier walks left in it. A process counts as inside its own tree, as 702 in
// {702} shows.
TEST_F(ProcessTreeTest, ParentLoopsAndUnknownParentsEndTheWalk) {
  host.setParentProcessID(700, 701);
  host.setParentProcessID(701, 700);
  host.setParentProcessID(702, 702);
  std::map<std::int32_t, std::optional<std::int32_t>> parents;
  EXPECT_FALSE(isInProcessTree(host, 700, {100}, parents));
  EXPECT_FALSE(isInProcessTree(host, 702, {100}, parents));
  EXPECT_FALSE(isInProcessTree(host, 12345, {100}, parents));
  EXPECT_TRUE(isInProcessTree(host, 300, {100}, parents));
  EXPECT_TRUE(isInProcessTree(host, 702, {702}, parents));
}

// A tree needs the full process list: when it cannot be read, the selection throws rather than
// selecting nothing.
TEST_F(ProcessTreeTest, AnUnreadableProcessListFailsTheTree) {
  host.setPropertyStatus(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList,
                         kAudioHardwareUnspecifiedError);
  EXPECT_THROW(select(TargetSelection::Mode::include, {100}, true), HelperError);
}

class TargetProcessesTest : public ::testing::Test {
 protected:
  // The variable is cleared before and after each test so no value set by one test reaches the
  // next.
  void SetUp() override { ::unsetenv(kIncludePIDVariable); }
  void TearDown() override { ::unsetenv(kIncludePIDVariable); }
  void setVariable(const char* value) { ::setenv(kIncludePIDVariable, value, 1); }

  SimulatedHost host;
};

// With no valid PID the result is empty and no call reaches the host.
TEST_F(TargetProcessesTest, NothingNamedMakesNoHardwareCall) {
  EXPECT_TRUE(targetProcessObjectsFromEnvironment(host).empty());
  setVariable(" , \n");
  EXPECT_TRUE(targetProcessObjectsFromEnvironment(host).empty());
  EXPECT_TRUE(host.calls().empty());
}

// Each valid PID is translated in list order; the duplicate 303 is translated twice and "x" is
// dropped.
TEST_F(TargetProcessesTest, TranslatesEachProcessIDInOrder) {
  const AudioObjectID a = host.addProcess(101);
  const AudioObjectID b = host.addProcess(202);
  const AudioObjectID c = host.addProcess(303);
  setVariable(" 303, 101 ,x, 202 ,303\n");
  EXPECT_EQ(targetProcessObjectsFromEnvironment(host), (std::vector<AudioObjectID>{c, a, b, c}));
}

// 101 and 4242 take one property read each; the throw at 4242 ends the call before 202.
TEST_F(TargetProcessesTest, AProcessWithoutObjectFailsTheWholeCall) {
  host.addProcess(101);
  setVariable("101,4242,202");
  try {
    targetProcessObjectsFromEnvironment(host);
    FAIL() << "no throw";
  } catch (const HelperError& error) {
    EXPECT_EQ(error.description(), "No Core Audio process object is available for PID 4242.");
  }
  // 202 was never tried.
  EXPECT_EQ(host.operations(),
            (std::vector<std::string>{"AudioObjectGetPropertyData", "AudioObjectGetPropertyData"}));
}

// A failing translation reports the call and the status rather than a missing process.
TEST_F(TargetProcessesTest, AFailedTranslationNamesTheCall) {
  host.addProcess(101);
  host.setStatus(SimulatedHost::Operation::getPropertyData, -50);
  setVariable("101");
  try {
    targetProcessObjectsFromEnvironment(host);
    FAIL() << "no throw";
  } catch (const HelperError& error) {
    EXPECT_EQ(error.description(),
              "AudioObjectGetPropertyData(process object) failed with OSStatus -50 (-50).");
  }
}

}  // namespace
}  // namespace talvorin
