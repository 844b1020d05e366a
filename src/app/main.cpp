// The program's entry: the one place that meets the platform's backend.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "app/parent_watch.hpp"
#include "app/platform_services.hpp"
#include "app/talvorin_audio_helper.hpp"
#include "discovery/input_process_watcher.hpp"
#include "output/fd_write.hpp"

namespace talvorin {

void TalvorinAudioHelper::main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);

  // Answered before any backend exists: asking for the version touches no audio server.
  if (const auto information = informationRequest(arguments)) {
    const bool written = writeAll(STDOUT_FILENO, information->data(), information->size());
    std::exit(written ? 0 : 1);
  }

  // A reader that closes a pipe must surface as a failed write, which the frame writer
  // answers by ending the process, not as a signal that kills it mid-frame or that a closed
  // standard error could trigger.
  std::signal(SIGPIPE, SIG_IGN);

  PlatformServices platform = makePlatformServices();

  // In both modes: a helper whose parent died has nobody left to serve.
  watchParent(
      platform.dispatch->makeSerialQueue(std::string(kProductPrefix) + ".audio-helper.parent"),
      [] { return static_cast<int>(::getppid()); }, [] { std::_Exit(kExitParentGone); });

  if (isWatchMode(arguments)) {
    runInputProcessWatcher(*platform.hardware, STDOUT_FILENO, [](double seconds) {
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    });
  }

  const std::optional<int> exitStatus =
      startCapture(*platform.hardware, *platform.dispatch, platform.engineName,
                   CoreAudioTapCapture::Streams{}, [] { std::_Exit(kExitOutputClosed); });
  // _Exit: other threads are running, and nothing buffered needs flushing (every write goes
  // straight to its descriptor).
  if (exitStatus) std::_Exit(*exitStatus);
  platform.dispatch->runMainLoop();
  std::abort();  // the main loop never returns; compilers do not trust a virtual [[noreturn]]
}

}  // namespace talvorin

int main(int argc, char** argv) {
  talvorin::TalvorinAudioHelper::main(argc, argv);
}
