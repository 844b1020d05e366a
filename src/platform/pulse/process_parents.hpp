// Parents of Linux processes, from procfs: what the backend answers for a process tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvorin::pulse {

// The parent's PID from `<procRoot>/<pid>/stat`; nothing when the process does not exist, the
// file does not read as a stat line, or the process has no parent (PID 1 and kernel threads
// name 0).
std::optional<std::int32_t> parentProcessIDFromProc(std::int32_t pid,
                                                    const std::string& procRoot = "/proc");

// The parent's PID in one stat line: "<pid> (<comm>) <state> <ppid> ...". The command name
// may hold spaces and parentheses, so the fields after it are found after its last ')'.
std::optional<std::int32_t> parentProcessIDFromStat(std::string_view stat);

}  // namespace talvorin::pulse
