#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/audio_hardware.hpp"

namespace talvorin {

inline constexpr const char* kIncludePIDVariable = "TALVORIN_AUDIO_INCLUDE_PID";
inline constexpr const char* kExcludePIDVariable = "TALVORIN_AUDIO_EXCLUDE_PID";
inline constexpr const char* kProcessTreeVariable = "TALVORIN_AUDIO_PROCESS_TREE";

// What the environment asks a capture to record.
struct TargetSelection {
  enum class Mode {
    everything,  // the default output device, whole
    include,     // only the named processes
    exclude,     // the default output device without the named processes
  };
  Mode mode = Mode::everything;
  // The include list in include mode, the exclude list in exclude mode; empty otherwise.
  std::vector<std::int32_t> processIDs;
  // Each named process stands for itself and every descendant, now and later.
  bool processTree = false;
  // Both lists named processes; the include list won.
  bool excludeIgnored = false;

  bool operator==(const TargetSelection&) const = default;
};

// The selection the three variables' texts make (an absent variable reads as empty). Both
// lists follow parseProcessIDList; the tree switch is on for "1" alone, white space aside.
TargetSelection parseTargetSelection(std::string_view include, std::string_view exclude,
                                     std::string_view processTree);
// The same, read from the environment afresh.
TargetSelection targetSelectionFromEnvironment();

// Whether `pid` is one of `roots` or descends from one, by the parents the hardware names.
// `parents` caches the answers across calls of one pass over the process list.
bool isInProcessTree(AudioHardware& hardware, std::int32_t pid,
                     const std::vector<std::int32_t>& roots,
                     std::map<std::int32_t, std::optional<std::int32_t>>& parents);

// The process objects a selection covers now: in everything mode none. Without the tree
// switch, each named process's object in list order; a process without one throws in include
// mode when `requireEveryProcess` is set (a capture's first build) and is left out otherwise.
// With it, every listed process object whose process is in a named tree, in list order; none
// is not an error. Throws HelperError when the process list cannot be read.
std::vector<AudioObjectID> selectedProcessObjects(AudioHardware& hardware,
                                                  const TargetSelection& selection,
                                                  bool requireEveryProcess);

// The process IDs named in a TALVORIN_AUDIO_INCLUDE_PID text, in order: comma-separated
// pieces, trimmed of white space and line breaks, each a signed 32-bit decimal integer. A
// piece that does not parse, and any value below 1, is dropped without a word.
std::vector<std::int32_t> parseProcessIDList(std::string_view text);

// One piece: an optional sign and one or more ASCII digits, within the signed 32-bit range.
std::optional<std::int32_t> parseProcessID(std::string_view piece);

// The piece without leading and trailing white space or line breaks (Unicode's, not only
// ASCII's: a pasted no-break space is trimmed too).
std::string_view trimWhitespaceAndNewlines(std::string_view text);

// The Core Audio process objects of the processes named in the environment, in order, read
// afresh on every call. Empty when none are named. Throws HelperError when a process has no
// process object; nothing is returned then, not even the objects already found.
std::vector<AudioObjectID> targetProcessObjectsFromEnvironment(AudioHardware& hardware);

}  // namespace talvorin
