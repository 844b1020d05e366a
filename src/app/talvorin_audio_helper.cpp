/*
 * Reads the helper's arguments and starts capture mode. informationRequest and isWatchMode only
 * scan the argument list. startCapture announces the start, reads the resampler choice and the
 * target selection from the environment, creates the process's single capture in activeCapture,
 * builds it, then arms recovery and reports readiness. Lines written before the capture exists go
 * straight to the events stream; later ones go through the capture's emitLine. A failed build
 * returns kExitCaptureStartFailed after giving its error line time to drain.
 */
#include "app/talvorin_audio_helper.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "app/helper_version.hpp"
#include "discovery/target_processes.hpp"
#include "output/events.hpp"
#include "output/helper_error.hpp"
#include "pipeline/resampler.hpp"

namespace talvorin {
namespace {

constexpr std::string_view kWatchSwitch = "--watch-input-processes";
constexpr int kOutputSampleRate = 16000;
constexpr int kOutputChannels = 1;
// How long a failing start waits for its lines to be read before the helper exits.
constexpr std::chrono::milliseconds kExitDrainLimit{2000};

constexpr std::string_view kUsage =
    "usage: talvorin-audio-helper [--watch-input-processes]\n"
    "\n"
    "Captures what this machine plays and writes it to standard output as 16 kHz mono signed\n"
    "16-bit PCM frames (a 4-byte little-endian length, then the samples), with JSON event lines\n"
    "on standard error. It runs until it is killed. A parent application starts it; see\n"
    "protocol.md in the package's documentation.\n"
    "\n"
    "  --watch-input-processes  capture nothing: report on standard output, as JSON lines,\n"
    "                           which processes are recording audio\n"
    "  --version                print the version and exit\n"
    "  -h, --help               print this text and exit\n"
    "\n"
    "Every other argument is ignored.\n"
    "\n"
    "Environment:\n"
    "  TALVORIN_AUDIO_INCLUDE_PID  comma-separated process IDs: capture only their audio\n"
    "  TALVORIN_AUDIO_EXCLUDE_PID  comma-separated process IDs: capture the default output\n"
    "                              without their audio (ignored when the include list names any)\n"
    "  TALVORIN_AUDIO_PROCESS_TREE 1: each listed process stands for all its descendants too\n"
    "  PULSE_SERVER                on Linux, the PulseAudio server to capture from\n";

}  // namespace

std::optional<std::string> TalvorinAudioHelper::informationRequest(
    const std::vector<std::string>& arguments) {
  // Starts at 1 to skip the program path, and returns at the first match, so "-h --version" prints
  // the usage.
  for (std::size_t index = 1; index < arguments.size(); ++index) {
    const std::string& argument = arguments[index];
    if (argument == "--version")
      return "talvorin-audio-helper " + std::string(kHelperVersion) + "\n";
    if (argument == "--help" || argument == "-h") return std::string(kUsage);
  }
  return std::nullopt;
}

bool TalvorinAudioHelper::isWatchMode(const std::vector<std::string>& arguments) {
  // Starts at 0, so a program path that equals the switch also turns watch mode on.
  for (const auto& argument : arguments) {
    if (argument == kWatchSwitch) return true;
  }
  return false;
}

std::optional<int> TalvorinAudioHelper::startCapture(AudioHardware& hardware, Dispatch& dispatch,
                                                     std::string_view engineName,
                                                     CoreAudioTapCapture::Streams streams,
                                                     std::function<void()> onOutputClosed) {
  // Written straight to the events stream, because the capture and its writer do not exist yet.
  emitEvent(Event{{"type", "starting"},
                  {"engine", engineName},
                  {"pid", ::getpid()},
                  {"version", kHelperVersion}},
            streams.events);

  // Read once: the capture keeps its resampler across every rebuild.
  const ResamplerChoice resampler = parseResamplerChoice(std::getenv(kResamplerVariable));
  // An unknown value only warns; the start goes on with whatever kind the parse returned.
  if (resampler.unknownValue) {
    emitEvent(Event{{"type", "warning"},
                    {"code", "resampler_unknown"},
                    {"message", std::string(kResamplerVariable) + " \"" + *resampler.unknownValue +
                                    "\" names no resampler (linear, hq); using linear."}},
              streams.events);
  }

  // The selection is read here only for this warning; every build reads it from the environment
  // again.
  if (targetSelectionFromEnvironment().excludeIgnored) {
    emitEvent(Event{{"type", "warning"},
                    {"code", "exclude_ignored"},
                    {"message", std::string(kExcludePIDVariable) + " is ignored: " +
                                    kIncludePIDVariable + " names processes, and wins."}},
              streams.events);
  }

  // Assigned before the first build so that the failure path below can write through the capture;
  // it stays set even when the start fails.
  activeCapture = std::make_shared<CoreAudioTapCapture>(hardware, dispatch, streams,
                                                        std::move(onOutputClosed), resampler.kind);
  // From here on the capture's lines go through its event writer, in order; before exiting,
  // give them a moment to reach a standard error that is read.
  const auto failed = [&](std::string_view message) {
    activeCapture->emitLine(errorEvent("capture_start_failed", message));
    (void)activeCapture->drainOutputFor(kExitDrainLimit);
    return kExitCaptureStartFailed;
  };
  // HelperError is caught first for its fuller description; exceptions not derived from
  // std::exception are not caught here.
  try {
    activeCapture->createCapture();
  } catch (const HelperError& error) {
    return failed(error.description());
  } catch (const std::exception& error) {
    return failed(error.what());
  }

  // A capture of chosen processes does not depend on the default output device.
  if (activeCapture->usesDeviceTap()) activeCapture->registerDefaultOutputListener();
  // From here on a lost device, a restarted audio service or a stall rebuilds the capture.
  activeCapture->armRecovery();

  // Sent only after the listeners and recovery are in place, and through the capture's writer, so
  // it follows the build's own lines.
  activeCapture->emitLine(Event{{"type", "ready"},
                                {"engine", engineName},
                                {"sampleRate", kOutputSampleRate},
                                {"channels", kOutputChannels},
                                {"resampler", resamplerName(resampler.kind)}});
  return std::nullopt;
}

}  // namespace talvorin
