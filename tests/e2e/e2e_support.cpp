/*
 * Shells out to pactl, paplay, pw-play and pulseaudio to set up server state for one test, and
 * undoes it from destructors. LoadedModule keeps the index pactl prints and unloads that module
 * when it goes. ExtraSink builds on it and adds a keeper that plays zeros into the sink. The
 * players return only once the server lists them as clients. BareServer either gets a PipeWire
 * instance from OwnServer or starts its own pulseaudio in a temporary directory, which its
 * destructor stops and then deletes.
 */
#include "e2e_support.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

namespace talvorin::testing {

LoadedModule::LoadedModule(const std::string& arguments) {
  // Standard error is dropped so that a failure message cannot become the index; loaded() reads an
  // empty result as no module.
  index_ = commandOutput("pactl load-module " + arguments + " 2>/dev/null");
}

LoadedModule::~LoadedModule() {
  if (loaded()) runCommand("pactl unload-module " + index_);
}

ExtraSink::ExtraSink(const std::string& name)
    : module_("module-null-sink sink_name=" + name + " rate=48000 channels=2") {
  // Without the module there is no sink to play into, so no keeper starts.
  if (!ready()) return;
  keeper_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "sh", "-c", "exec pacat --playback --latency-msec=10 -d " + name + " </dev/zero"});
}

std::string defaultSink() {
  return commandOutput("pactl get-default-sink");
}

DefaultSinkRestorer::~DefaultSinkRestorer() {
  runCommand("pactl set-default-sink " + sink_);
}

bool hasClientWithPid(pid_t pid) {
  return runCommand("pactl list clients | grep -q 'application.process.id = \"" +
                    std::to_string(pid) + "\"'");
}

std::unique_ptr<ChildProcess> playTone(double frequency, double amplitude,
                                       const std::string& sink) {
  // A player's own buffer is not under test: at 20 ms it underran on a busy virtual machine,
  // and its gaps read as the helper's.
  std::vector<std::string> argv{"paplay", "--latency-msec=200"};
  if (!sink.empty()) argv.push_back("--device=" + sink);
  argv.push_back(toneFile(frequency, amplitude, 2));
  auto player = std::make_unique<ChildProcess>(argv);
  // The test's next check then does not race the stream's start; waitFor's result is not checked,
  // so the player is returned even after a timeout.
  waitFor([&] { return hasClientWithPid(player->pid()); });
  return player;
}

std::unique_ptr<ChildProcess> playToneNatively(double frequency, double amplitude) {
  auto player = std::make_unique<ChildProcess>(
      std::vector<std::string>{"pw-play", "--latency=200ms", toneFile(frequency, amplitude, 2)});
  waitFor([&] { return hasClientWithPid(player->pid()); });
  return player;
}

bool hasStreamWithPid(pid_t pid) {
  return runCommand("pactl list sink-inputs | grep -q 'application.process.id = \"" +
                    std::to_string(pid) + "\"'");
}

BareServer::BareServer(Sinks sinks) {
  if (onPipeWire()) {
    pipewire_ = std::make_unique<OwnServer>(std::vector<std::string>{
        std::string("PIPEWIRE_TEST_SINKS=") + (sinks == Sinks::dummy ? "dummy" : "none")});
    pipewire_->restoreEnvironment();  // the test's own server stays the default
    address_ = pipewire_->address();
    // Ready only if the server started and pactl can reach it at this address.
    ready_ = pipewire_->ready() && runCommand("PULSE_SERVER=" + address_ + " pactl info");
    return;
  }
  char pattern[] = "/tmp/talvorin-bare.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return;
  directory_ = pattern;
  address_ = "unix:" + directory_ + "/native";
  std::vector<std::string> argv{
      "/usr/bin/pulseaudio",
      "-n",
      "--daemonize=no",
      "--system=no",
      "--use-pid-file=no",
      "--exit-idle-time=-1",
      "--disallow-exit",
      "--high-priority=no",
      "--realtime=no",
      "--log-target=file:" + directory_ + "/log",
      "--load=module-native-protocol-unix socket=" + directory_ + "/native auth-anonymous=1"};
  if (sinks == Sinks::dummy) argv.push_back("--load=module-always-sink");
  server_ = std::make_unique<Subprocess>(
      argv, std::vector<std::string>{"PULSE_RUNTIME_PATH=" + directory_, "HOME=" + directory_,
                                     "XDG_CONFIG_HOME=" + directory_});
  // The server is a foreground child, so readiness is polled: pactl info must succeed on the
  // socket within 10 s.
  ready_ = waitFor([&] { return runCommand("PULSE_SERVER=" + address_ + " pactl info"); }, 10.0);
}

BareServer::~BareServer() {
  if (server_) {
    server_->signal(SIGTERM);
    // SIGTERM first lets pulseaudio exit on its own; after 2 s it is killed, then reaped.
    if (!server_->waitForExit(std::chrono::seconds(2))) server_->signal(SIGKILL);
    server_->waitForExit(std::chrono::seconds(2));
  }
  if (!directory_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
}

}  // namespace talvorin::testing
