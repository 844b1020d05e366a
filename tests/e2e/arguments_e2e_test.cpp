// The built helper asked for its version or its usage: it answers on standard output and
// exits 0 without reaching for an audio server, so a terminal never gets binary audio.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "helper_run.hpp"
#include "subprocess.hpp"

namespace talvorin::testing {
namespace {

std::string readToEnd(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(count));
  }
}

TEST(InformationRequest, PrintsAndExitsZeroWithoutAnAudioServer) {
  const std::string version =
      std::string("talvorin-audio-helper ") + TALVORIN_HELPER_VERSION + "\n";
  struct Case {
    std::vector<std::string> arguments;
    std::string expectedStart;
  };
  const std::vector<Case> cases = {
      {{"--version"}, version},
      {{"--help"}, "usage: talvorin-audio-helper"},
      {{"-h"}, "usage: talvorin-audio-helper"},
      {{"ignored", "--version", "--help"}, version},
      // Asking is answered even beside the watch switch: nothing is watched.
      {{"--watch-input-processes", "--help"}, "usage: talvorin-audio-helper"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{helperPath()};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    SCOPED_TRACE(c.arguments.back());
    // A server address that cannot answer: reaching for it would fail the start (status 3).
    Subprocess helper(argv, {"PULSE_SERVER=unix:/nonexistent/talvorin-no-server"});
    const auto status = helper.waitForExit(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value()) << "the helper did not exit";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    const std::string out = readToEnd(helper.stdoutFd());
    EXPECT_EQ(out.rfind(c.expectedStart, 0), 0U) << out;
    EXPECT_EQ(readToEnd(helper.stderrFd()), "");
  }
}

}  // namespace
}  // namespace talvorin::testing
