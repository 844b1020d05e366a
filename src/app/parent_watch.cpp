/*
 * Polls the parent process ID on a serial dispatch queue and calls a callback once it changes.
 * watchParent takes the first reading and starts the loop; each check either calls onOrphaned and
 * stops rescheduling, which drops the last reference to the watch, or schedules the next check
 * after kParentWatchInterval.
 */
#include "app/parent_watch.hpp"

#include <utility>

namespace talvorin {
namespace {

struct ParentWatch : std::enable_shared_from_this<ParentWatch> {
  std::shared_ptr<DispatchQueue> queue;
  std::function<int()> parentProcessID;
  std::function<void()> onOrphaned;
  int parent = 0;

  // The pending check holds the watch, so the watch lives as long as it checks.
  void scheduleCheck() {
    queue->asyncAfter(kParentWatchInterval,
                      std::make_shared<DispatchWorkItem>([self = shared_from_this()] {
                        if (self->parentProcessID() != self->parent) {
                          self->onOrphaned();
                          return;
                        }
                        self->scheduleCheck();
                      }));
  }
};

}  // namespace

void watchParent(std::shared_ptr<DispatchQueue> queue, std::function<int()> parentProcessID,
                 std::function<void()> onOrphaned) {
  auto watch = std::make_shared<ParentWatch>();
  // The reading happens before parentProcessID is moved into the watch; at 1 or less the watch is
  // freed on return with no check ever scheduled.
  watch->parent = parentProcessID();
  if (watch->parent <= 1) return;
  watch->queue = std::move(queue);
  watch->parentProcessID = std::move(parentProcessID);
  watch->onOrphaned = std::move(onOrphaned);
  watch->scheduleCheck();
}

}  // namespace talvorin
