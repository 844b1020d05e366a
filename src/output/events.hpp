// Event lines: one compact JSON object and a line feed, written straight to a file
// descriptor. Standard error in capture mode, standard output in watch mode.
#pragma once

#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/core_audio_types.hpp"

namespace talvorin {

using Event = nlohmann::json;

// True when the event is a JSON object whose every number is finite, all the way down.
bool isValidEvent(const Event& event) noexcept;

// Where a piece of code that reports events sends them: a descriptor, or a queue in front of
// one.
using EventSink = std::function<void(const Event&)>;

// The event as its line (JSON text and line feed), or nothing when it is not valid or cannot
// be serialised. Never throws.
std::optional<std::string> formatEventLine(const Event& event) noexcept;

// Writes the event as one line in one write (JSON text and its line feed together), so lines
// from different threads never interleave. An event that is not valid, or cannot be
// serialised, writes nothing at all. Never throws.
void emitEvent(const Event& event, int fd = STDERR_FILENO) noexcept;

// A sink that writes each event straight to `fd`.
EventSink eventSinkFor(int fd);

// The shared "error" event: {"type":"error","code":...,"message":...}.
void emitError(std::string_view code, std::string_view message, int fd = STDERR_FILENO) noexcept;
Event errorEvent(std::string_view code, std::string_view message);

// Throws HelperError "<operation> failed with OSStatus <status> (<fourCC>)." unless status
// is 0.
void checkOSStatus(OSStatus status, std::string_view operation);

// The status as four characters when all four bytes are printable ASCII, else in signed
// decimal.
std::string fourCC(OSStatus status);

}  // namespace talvorin
