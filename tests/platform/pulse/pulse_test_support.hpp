// Helpers for the tests that run against a real audio server: child processes (players and
// recorders), server commands, polling with a deadline, tone files and signal checks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core_audio_types.hpp"

namespace talvorin::testing {

// True when the environment names a server (tests/e2e/run starts one).
bool pulseServerConfigured();
// True when that server is PipeWire's pulse server (TALVORIN_TEST_SERVER=pipewire).
bool onPipeWire();
// The script that starts a private server of the same kind (tests/e2e/*-server.sh).
std::string serverScript();
// The pactl load-module arguments of a virtual microphone named `name` (48000 Hz, mono):
// pipewire-pulse has no module-null-source, a null sink made a source does the same.
std::string virtualMicrophoneModule(const std::string& name);

// A private server of the test's own kind, started with the server script (`environment`
// entries "NAME=value" passed to it), named by this process's environment until the object
// goes, so that the backend, the helper and players started from here all find it.
class OwnServer {
 public:
  explicit OwnServer(const std::vector<std::string>& environment = {});
  ~OwnServer();
  OwnServer(const OwnServer&) = delete;
  OwnServer& operator=(const OwnServer&) = delete;

  bool ready() const { return !directory_.empty(); }
  const std::string& directory() const { return directory_; }
  // The server's address, for a client started with its own environment.
  const std::string& address() const { return address_; }
  // Puts the environment of before back (the server keeps running).
  void restoreEnvironment();
  bool kill() const;
  bool relaunch() const;
  // One command of the script's `command` verb (kill-source-output N, ...).
  std::string command(const std::string& text) const;

 private:
  std::string directory_;
  std::string address_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A child process, stopped with TERM (then KILL) when it goes out of scope.
class ChildProcess {
 public:
  // `environment` entries ("NAME=value") are added to the test's own environment.
  explicit ChildProcess(const std::vector<std::string>& argv,
                        const std::vector<std::string>& environment = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }
  void stop();

 private:
  pid_t pid_ = -1;
};

// Runs a shell command; its standard output, trailing line feeds removed.
std::string commandOutput(const std::string& command);
// Runs a shell command; true when it exits with status 0.
bool runCommand(const std::string& command);

// Polls `condition` every 10 ms until it holds or `seconds` pass.
template <typename Condition>
bool waitFor(Condition condition, double seconds = 5.0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A 48000 Hz 16-bit WAV file with a sine tone on every channel, made once with sox.
std::string toneFile(double frequency, double amplitude, int channels, double seconds = 30.0);

// A player of the file at low latency, so that its audio reaches the monitor quickly.
std::vector<std::string> playerCommand(const std::string& file);

// Frequency from the zero crossings (rising and falling) of a signal, runs of exact silence
// left out.
double zeroCrossingFrequency(const std::vector<float>& samples, double sampleRate);
float peakLevel(const std::vector<float>& samples);

// Record of the IO cycles a device delivers, filled on the backend's IO thread.
struct CycleLog {
  std::mutex mutex;
  std::vector<float> firstChannel;  // channel 0 of every cycle, in order
  std::vector<UInt32> cycleBytes;
  std::size_t malformed = 0;  // cycles without exactly one buffer of the expected channels
  UInt32 channels = 0;
  bool stopped = false;
  std::size_t callsAfterStop = 0;

  std::size_t cycleCount();
  // The last `frames` samples of channel 0.
  std::vector<float> tail(std::size_t frames);
  void markStopped();

  static OSStatus ioProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                         const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*,
                         void* clientData);
};

}  // namespace talvorin::testing
