/*
 * Finds a process's parent PID from procfs: parentProcessIDFromProc reads the whole stat file
 * under any root laid out like /proc, then parentProcessIDFromStat parses it.
 */
#include "platform/pulse/process_parents.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

namespace talvorin::pulse {

std::optional<std::int32_t> parentProcessIDFromStat(std::string_view stat) {
  const std::size_t nameEnd = stat.rfind(')');
  if (nameEnd == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(nameEnd + 1);
  // " <state> <ppid> ..."
  const auto skipSpaces = [&rest] {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  };
  skipSpaces();
  // Example: "7 (a) b) S 99 1" leaves "S 99 1" here, stateEnd is 1, and the number read below is
  // 99.
  const std::size_t stateEnd = rest.find(' ');
  if (stateEnd == 0 || stateEnd == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(stateEnd);
  skipSpaces();
  std::int32_t parent = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
  if (error != std::errc{} || end == rest.data()) return std::nullopt;
  // The number must end the text or be followed by a space or newline, so "99x" is rejected.
  if (end != rest.data() + rest.size() && *end != ' ' && *end != '\n') return std::nullopt;
  // Negative values are rejected along with 0.
  if (parent < 1) return std::nullopt;
  return parent;
}

std::optional<std::int32_t> parentProcessIDFromProc(std::int32_t pid, const std::string& procRoot) {
  if (pid < 1) return std::nullopt;
  std::ifstream file(procRoot + "/" + std::to_string(pid) + "/stat");
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return parentProcessIDFromStat(text.str());
}

}  // namespace talvorin::pulse
