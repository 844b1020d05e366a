// Server-side helpers for the end-to-end tests: sinks and sources loaded for one test, silent
// keepers that hold a null sink at low latency, players, and a second server with no sink.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/pulse/pulse_test_support.hpp"
#include "subprocess.hpp"

namespace talvorin::testing {

// A module loaded with pactl for the life of the object.
class LoadedModule {
 public:
  explicit LoadedModule(const std::string& arguments);
  ~LoadedModule();
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;
  bool loaded() const noexcept { return !index_.empty(); }

 private:
  std::string index_;
};

// A null sink, 48000 Hz stereo like the server's own, with a silent low-latency stream playing
// on it: a null sink with nothing playing runs at 2 s latency.
class ExtraSink {
 public:
  explicit ExtraSink(const std::string& name);
  bool ready() const noexcept { return module_.loaded(); }

 private:
  LoadedModule module_;
  std::unique_ptr<ChildProcess> keeper_;
};

// The default sink's name.
std::string defaultSink();
// Makes `sink` the default again when it goes, whatever the test did meanwhile, so that the
// next test finds the server's own sink as the default.
class DefaultSinkRestorer {
 public:
  explicit DefaultSinkRestorer(std::string sink) : sink_(std::move(sink)) {}
  ~DefaultSinkRestorer();
  DefaultSinkRestorer(const DefaultSinkRestorer&) = delete;
  DefaultSinkRestorer& operator=(const DefaultSinkRestorer&) = delete;

 private:
  std::string sink_;
};
// True once the server lists a client whose process ID is `pid`.
bool hasClientWithPid(pid_t pid);
// Plays a 30 s sine of `frequency` at `amplitude` (stereo, 48000 Hz) on `sink` (default when
// empty) and waits until the player is a client of the server.
std::unique_ptr<ChildProcess> playTone(double frequency, double amplitude,
                                       const std::string& sink = "");
// The same tone from pw-play, a native PipeWire client: its stream names no process of its
// own, only its client does.
std::unique_ptr<ChildProcess> playToneNatively(double frequency, double amplitude);
// True when a stream on the server names `pid` as its own process.
bool hasStreamWithPid(pid_t pid);

// A second private server with no real sink: none at all, or only the dummy sink that
// module-always-sink adds while there is no other. Stopped when the object goes.
class BareServer {
 public:
  enum class Sinks { none, dummy };
  explicit BareServer(Sinks sinks = Sinks::none);
  ~BareServer();
  BareServer(const BareServer&) = delete;
  BareServer& operator=(const BareServer&) = delete;
  bool ready() const noexcept { return ready_; }
  // The environment entry that points a client at this server.
  std::string serverVariable() const { return "PULSE_SERVER=" + address_; }

 private:
  std::string directory_;
  std::string address_;
  std::unique_ptr<Subprocess> server_;
  std::unique_ptr<OwnServer> pipewire_;
  bool ready_ = false;
};

}  // namespace talvorin::testing
