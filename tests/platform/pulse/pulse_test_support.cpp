/*
 * Runs the plumbing for the end-to-end tests that need a real audio server. It picks the server
 * script by TALVORIN_TEST_SERVER and starts and steers a private server whose exported variables
 * go into this process's environment until the OwnServer goes. It also spawns players and
 * recorders with their output discarded, runs shell commands, makes cached sox tone files and
 * measures recorded signals. CycleLog is filled by ioProc on the backend's IO thread while the
 * test thread reads it, all under its one mutex. Every OwnServer verb passes the directory that
 * the start verb exported, so it only reaches a server after a successful start.
 */
#include "pulse_test_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace talvorin::testing {

bool pulseServerConfigured() {
  return std::getenv("PULSE_SERVER") != nullptr;
}

bool onPipeWire() {
  const char* kind = std::getenv("TALVORIN_TEST_SERVER");
  // Only exactly "pipewire" selects PipeWire; an unset or any other value means the pulse server
  // script.
  return kind != nullptr && std::string(kind) == "pipewire";
}

std::string serverScript() {
  return std::string(TALVORIN_SOURCE_DIR) + "/tests/e2e/" +
         (onPipeWire() ? "pipewire-server.sh" : "pulse-server.sh");
}

std::string virtualMicrophoneModule(const std::string& name) {
  if (onPipeWire()) {
    // A PipeWire null sink whose media.class is a virtual source shows up to clients as a
    // microphone, named through sink_name.
    return "module-null-sink media.class=Audio/Source/Virtual sink_name=" + name +
           " rate=48000 channels=1";
  }
  return "module-null-source source_name=" + name + " rate=48000 channels=1";
}

OwnServer::OwnServer(const std::vector<std::string>& environment) {
  std::string prefix;
  // Each entry gets a trailing space, so {"A=1", "B=2"} becomes the prefix "A=1 B=2 ", which sets
  // both for the script alone.
  for (const auto& entry : environment) prefix += entry + " ";
  std::istringstream exports(
      commandOutput(prefix + "bash \"" + serverScript() + "\" start 2>/dev/null"));
  std::string line;
  while (std::getline(exports, line)) {
    // export NAME=value, the value quoted by printf %q (the paths here need no quoting).
    const auto equals = line.find('=');
    // Lines that are not exports, or that lack an '=', are skipped, so other output the script
    // writes to stdout does no harm.
    if (line.rfind("export ", 0) != 0 || equals == std::string::npos) continue;
    // 7 is the length of "export ", so "export PULSE_SERVER=unix:/x" gives the name PULSE_SERVER
    // and the value unix:/x.
    const std::string name = line.substr(7, equals - 7);
    const std::string value = line.substr(equals + 1);
    const char* old = std::getenv(name.c_str());
    // The value held before this setenv is recorded, or nullopt when the name was unset, so
    // restoreEnvironment can undo it.
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
    if (name == "PULSE_SERVER_DIR") directory_ = value;
    if (name == "PULSE_SERVER") address_ = value;
  }
}

OwnServer::~OwnServer() {
  // Only a started server is stopped, but the environment is restored either way.
  if (!directory_.empty())
    runCommand("bash \"" + serverScript() + "\" stop \"" + directory_ + "\"");
  restoreEnvironment();
}

void OwnServer::restoreEnvironment() {
  // Undone newest first, so a name exported twice ends with the value it had before the first
  // export.
  for (auto entry = saved_.rbegin(); entry != saved_.rend(); ++entry) {
    if (entry->second) {
      ::setenv(entry->first.c_str(), entry->second->c_str(), 1);
    } else {
      ::unsetenv(entry->first.c_str());
    }
  }
  // Cleared so that a second call, as from the destructor after an explicit one, changes nothing.
  saved_.clear();
}

bool OwnServer::kill() const {
  return runCommand("bash \"" + serverScript() + "\" kill \"" + directory_ + "\"");
}

bool OwnServer::relaunch() const {
  return runCommand("bash \"" + serverScript() + "\" relaunch \"" + directory_ + "\"");
}

std::string OwnServer::command(const std::string& text) const {
  return commandOutput("bash \"" + serverScript() + "\" command \"" + directory_ + "\" " + text);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& environment) {
  std::vector<char*> arguments;
  for (const auto& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  std::vector<char*> variables;
  // The child gets this process's whole environment with the given entries after it; the vectors
  // only borrow the strings, which stay alive because the spawn happens within this constructor.
  for (char** entry = environ; *entry != nullptr; ++entry) variables.push_back(*entry);
  for (const auto& entry : environment) variables.push_back(const_cast<char*>(entry.c_str()));
  variables.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard input, output and error are /dev/null, so players and recorders neither
  // wait on the terminal nor write to it.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int error =
      posix_spawnp(&pid_, arguments[0], &actions, nullptr, arguments.data(), variables.data());
  posix_spawn_file_actions_destroy(&actions);
  // Throwing from the constructor means no destructor runs for a process that never started.
  if (error != 0) throw std::runtime_error("cannot start " + argv.front());
}

ChildProcess::~ChildProcess() {
  stop();
}

void ChildProcess::stop() {
  // A pid of -1 marks no process, so a second stop, or the destructor after stop, does nothing.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  // TERM first, then up to 2 seconds of non-blocking waits; waitpid returning the pid means the
  // child ended and was reaped.
  const bool ended = waitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 2.0);
  if (!ended) {
    // A child still running is killed and waited for without WNOHANG, so no zombie is left.
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

std::string commandOutput(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  // A shell that cannot be started gives an empty string, the same as a command with no output.
  if (pipe == nullptr) return output;
  char buffer[512];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
  pclose(pipe);
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

bool runCommand(const std::string& command) {
  // Output is discarded; std::system's status is 0 only when the shell exited with 0.
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string toneFile(double frequency, double amplitude, int channels, double seconds) {
  // Inside the private server's directory when there is one, so that they go with it.
  const char* serverDirectory = std::getenv("PULSE_SERVER_DIR");
  const std::filesystem::path directory = serverDirectory != nullptr
                                              ? std::filesystem::path(serverDirectory)
                                              : std::filesystem::temp_directory_path();
  // The name encodes every parameter, so toneFile(440, 0.5, 2) is talvorin-tone-440-50-2-30.wav,
  // and later calls reuse that file instead of running sox again.
  const auto path = directory / ("talvorin-tone-" + std::to_string(static_cast<int>(frequency)) +
                                 "-" + std::to_string(static_cast<int>(amplitude * 100)) + "-" +
                                 std::to_string(channels) + "-" +
                                 std::to_string(static_cast<int>(seconds)) + ".wav");
  if (!std::filesystem::exists(path)) {
    const std::string command = "sox -n -r 48000 -b 16 -c " + std::to_string(channels) + " '" +
                                path.string() + "' synth " + std::to_string(seconds) + " sine " +
                                std::to_string(frequency) + " vol " + std::to_string(amplitude);
    if (!runCommand(command)) throw std::runtime_error("sox cannot make " + path.string());
  }
  return path.string();
}

std::vector<std::string> playerCommand(const std::string& file) {
  return {"paplay", "--latency-msec=20", file};
}

double zeroCrossingFrequency(const std::vector<float>& samples, double sampleRate) {
  // Runs of exact silence are left out, crossings and time alike: a server that misses a cycle
  // (PipeWire without realtime scheduling hands its monitors 256 frames of zeros then) changes
  // no pitch, while a wrong rate still shifts every crossing.
  constexpr std::size_t kSilentRun = 16;
  std::size_t crossings = 0;
  std::size_t counted = 0;
  // samples.size() is the sentinel for no previous sample.
  std::size_t previous = samples.size();  // the last sample counted, none yet
  for (std::size_t i = 0; i < samples.size();) {
    std::size_t end = i;
    while (end < samples.size() && samples[end] == 0.0F) ++end;
    // Only a run of 16 or more zeros is skipped. A shorter run falls through, and its zeros are
    // counted one by one as non-negative samples, with the rest of the run scanned again from each
    // next index.
    if (end - i >= kSilentRun) {
      // Forgetting the previous sample keeps a sign change across the gap from counting as a
      // crossing.
      previous = samples.size();
      i = end;
      continue;
    }
    if (previous != samples.size() && (samples[previous] < 0.0F) != (samples[i] < 0.0F)) {
      ++crossings;
    }
    previous = i;
    ++counted;
    ++i;
  }
  // Fewer than two counted samples give no time span to measure.
  if (counted < 2) return 0.0;
  // Rising and falling crossings are both counted, hence the halving: 2000 crossings in 48000
  // counted samples at 48000 Hz give 2000 / 2 / 1 s = 1000 Hz.
  return static_cast<double>(crossings) / 2.0 / (static_cast<double>(counted) / sampleRate);
}

float peakLevel(const std::vector<float>& samples) {
  float peak = 0.0F;
  // Magnitudes are compared, so a negative peak counts; an empty vector gives 0.
  for (const float sample : samples) peak = std::max(peak, std::fabs(sample));
  return peak;
}

std::size_t CycleLog::cycleCount() {
  std::lock_guard lock(mutex);
  // Malformed cycles never reach cycleBytes, so this counts only accepted ones.
  return cycleBytes.size();
}

std::vector<float> CycleLog::tail(std::size_t frames) {
  std::lock_guard lock(mutex);
  // Clamped to what is recorded, so asking for more than there is returns all of it.
  const std::size_t count = std::min(frames, firstChannel.size());
  return {firstChannel.end() - static_cast<std::ptrdiff_t>(count), firstChannel.end()};
}

void CycleLog::markStopped() {
  std::lock_guard lock(mutex);
  stopped = true;
}

OSStatus CycleLog::ioProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                          const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*,
                          void* clientData) {
  auto& log = *static_cast<CycleLog*>(clientData);
  std::lock_guard lock(log.mutex);
  // Counted before the format check, so malformed calls after markStopped count too.
  if (log.stopped) ++log.callsAfterStop;
  if (input == nullptr || input->mNumberBuffers != 1 ||
      input->mBuffers[0].mNumberChannels != log.channels) {
    ++log.malformed;
    // A malformed cycle is only tallied; the device still gets noErr.
    return noErr;
  }
  const AudioBuffer& buffer = input->mBuffers[0];
  log.cycleBytes.push_back(buffer.mDataByteSize);
  const auto* samples = static_cast<const float*>(buffer.mData);
  // Interleaved floats: 1920 bytes over 2 channels is 1920 / 8 = 240 frames, and channel 0 of
  // frame f sits at index f * 2.
  const std::size_t frames = buffer.mDataByteSize / (sizeof(float) * log.channels);
  for (std::size_t frame = 0; frame < frames; ++frame) {
    log.firstChannel.push_back(samples[frame * log.channels]);
  }
  return noErr;
}

}  // namespace talvorin::testing
