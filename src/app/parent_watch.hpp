// Ends the helper when the process that started it dies. A parent that dies while no frame
// flows would otherwise leave the helper running for good: its standard output may still be
// open elsewhere (a pipe inherited by a grandchild), so a failed write cannot be relied on.
#pragma once

#include <functional>
#include <memory>

#include "platform/dispatch.hpp"

namespace talvorin {

// How often the parent is checked, in seconds.
inline constexpr double kParentWatchInterval = 0.5;

// Reads the parent process ID now and then every kParentWatchInterval on `queue`; once it
// differs from the first reading (the parent died and the process was handed to init or a
// subreaper), calls `onOrphaned` once and stops. A first reading of 1 or less means the
// helper was started by init itself, or is already orphaned: there is nothing to watch then.
void watchParent(std::shared_ptr<DispatchQueue> queue, std::function<int()> parentProcessID,
                 std::function<void()> onOrphaned);

}  // namespace talvorin
