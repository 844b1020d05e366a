/*
 * Runs a libpulse threaded mainloop with one context, keeps it connected and lets other threads
 * block until server work finishes. The constructor starts the loop thread and waits for the first
 * connection. Callers on other threads take a Lock on the loop, then sleep in waitUntil or
 * complete until a predicate holds, the context goes bad or a deadline passes; mainloop callbacks
 * call signal to wake them. onContextState reports a lost ready context through onLost_ and a
 * regained one through onRestored_, and schedules retries with a doubling delay.
 */
#include "platform/pulse/pulse_loop.hpp"

#include <algorithm>
#include <cstdlib>

#include <pulse/subscribe.h>
#include <pulse/timeval.h>

#include "platform/pulse/status_codes.hpp"

namespace talvorin::pulse {
namespace {

// Lives on waitUntil's stack; its time event is freed before waitUntil returns, so the callback
// never sees a dead object.
struct WaitTimer {
  PulseLoop* loop;
  bool expired = false;
};

void onWaitTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* timer = static_cast<WaitTimer*>(userdata);
  timer->expired = true;
  timer->loop->signal();
}

// Only wakes the waiter in complete, whose predicate rereads the operation's state.
void onOperationState(pa_operation*, void* userdata) {
  static_cast<PulseLoop*>(userdata)->signal();
}

}  // namespace

PulseLoop::PulseLoop(const char* clientName) : clientName_(clientName) {
  // Later connections go to the server this one found, even if the environment changes.
  if (const char* server = std::getenv("PULSE_SERVER"); server != nullptr) server_ = server;
  mainloop_ = pa_threaded_mainloop_new();
  // With no mainloop, mainloop_ stays null, and waitUntil and complete answer kServerUnreachable.
  if (mainloop_ == nullptr) return;
  if (pa_threaded_mainloop_start(mainloop_) < 0) {
    pa_threaded_mainloop_free(mainloop_);
    mainloop_ = nullptr;
    return;
  }
  // started_ is still false during this wait, so onContextState reports nothing for the first
  // connection and onRestored_ does not run for it.
  Lock lock(*this);
  if (connectContext()) {
    waitUntil([this] { return pa_context_get_state(context_) == PA_CONTEXT_READY; });
  }
  wasReady_ = connected();
  started_ = true;
  // A server absent at start is retried in the background, as after a loss.
  if (!connected()) scheduleReconnect();
}

PulseLoop::~PulseLoop() {
  if (mainloop_ == nullptr) return;
  // stop detaches the callbacks and halts the thread before the context is unreferenced, so no
  // callback runs on it afterwards.
  stop();
  if (context_ != nullptr) pa_context_unref(context_);
  pa_threaded_mainloop_free(mainloop_);
}

void PulseLoop::stop() {
  if (mainloop_ == nullptr || stopped_) return;
  {
    Lock lock(*this);
    shuttingDown_ = true;
    if (reconnectTimer_ != nullptr) {
      api()->time_free(reconnectTimer_);
      reconnectTimer_ = nullptr;
    }
    if (context_ != nullptr) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
    }
  }
  // The lock is released by the end of the block above, because the thread must not be stopped
  // while this thread holds the mainloop lock.
  pa_threaded_mainloop_stop(mainloop_);
  stopped_ = true;
}

// Callbacks are cleared on the old context so its final FAILED or TERMINATED state cannot trigger
// onLost_ or another reconnect. wasReady_ is reset so that a failure of the new attempt counts as
// a retry, not a loss. Returns false only when the attempt fails at once.
bool PulseLoop::connectContext() {
  if (context_ != nullptr) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  wasReady_ = false;
  context_ = pa_context_new(api(), clientName_);
  if (context_ == nullptr) return false;
  pa_context_set_state_callback(context_, &PulseLoop::onContextState, this);
  // No autospawn: a helper must not start a sound server behind the user's back.
  return pa_context_connect(context_, server_.empty() ? nullptr : server_.c_str(),
                            PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
}

void PulseLoop::scheduleReconnect() {
  // The timer check keeps at most one retry pending.
  if (shuttingDown_ || reconnectTimer_ != nullptr) return;
  struct timeval deadline {};
  pa_gettimeofday(&deadline);
  // The wait uses the current delay, and only then is the delay doubled: starting from d, retries
  // wait d, 2d, 4d and so on, up to kMaxReconnectSeconds.
  pa_timeval_add(&deadline, static_cast<pa_usec_t>(reconnectDelay_ * PA_USEC_PER_SEC));
  reconnectDelay_ = std::min(reconnectDelay_ * 2, kMaxReconnectSeconds);
  reconnectTimer_ = api()->time_new(api(), &deadline, &PulseLoop::onReconnectTimer, this);
}

// Mainloop thread, lock held.
void PulseLoop::onReconnectTimer(pa_mainloop_api* api, pa_time_event* event, const struct timeval*,
                                 void* userdata) {
  auto* self = static_cast<PulseLoop*>(userdata);
  // The time event fires once; freeing it and clearing reconnectTimer_ lets scheduleReconnect arm
  // a new one.
  api->time_free(event);
  self->reconnectTimer_ = nullptr;
  // A failure at once (no socket yet) tries again later; one that fails on the way comes back
  // through onContextState.
  if (!self->connectContext()) self->scheduleReconnect();
}

void PulseLoop::setConnectionHandlers(std::function<void()> onLost,
                                      std::function<void()> onRestored) {
  onLost_ = std::move(onLost);
  onRestored_ = std::move(onRestored);
}

bool PulseLoop::connected() const {
  return context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY;
}

bool PulseLoop::inLoopThread() const {
  return mainloop_ != nullptr && pa_threaded_mainloop_in_thread(mainloop_) != 0;
}

void PulseLoop::signal() {
  if (mainloop_ != nullptr) pa_threaded_mainloop_signal(mainloop_, 0);
}

OSStatus PulseLoop::usable() const {
  if (!connected()) return kServerUnreachable;
  if (inLoopThread()) return kWrongThread;
  return noErr;
}

OSStatus PulseLoop::waitUntil(const std::function<bool()>& done, double seconds) {
  if (mainloop_ == nullptr || context_ == nullptr) return kServerUnreachable;
  if (inLoopThread()) return kWrongThread;
  WaitTimer timer{this};
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
  struct timeval deadline {};
  pa_gettimeofday(&deadline);
  // For example, seconds = 0.5 puts the deadline 500000 microseconds from now.
  pa_timeval_add(&deadline, static_cast<pa_usec_t>(seconds * PA_USEC_PER_SEC));
  pa_time_event* event = api->time_new(api, &deadline, &onWaitTimer, &timer);

  OSStatus status = noErr;
  for (;;) {
    // The predicate is checked first, so a result that is ready wins over a failed context or an
    // expired timer.
    if (done()) break;
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
      status = kServerUnreachable;
      break;
    }
    if (timer.expired) {
      status = kServerTimedOut;
      break;
    }
    pa_threaded_mainloop_wait(mainloop_);
  }
  api->time_free(event);
  return status;
}

OSStatus PulseLoop::complete(pa_operation* operation) {
  // A null operation means libpulse did not start the request: kStreamFailed while connected,
  // otherwise the connection is gone.
  if (operation == nullptr) return connected() ? kStreamFailed : kServerUnreachable;
  pa_operation_set_state_callback(operation, &onOperationState, this);
  OSStatus status =
      waitUntil([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
  if (status != noErr) {
    pa_operation_cancel(operation);
  } else if (pa_operation_get_state(operation) == PA_OPERATION_CANCELLED) {
    status = kServerUnreachable;
  }
  pa_operation_set_state_callback(operation, nullptr, nullptr);
  pa_operation_unref(operation);
  return status;
}

// Mainloop thread, lock held.
void PulseLoop::onContextState(pa_context* context, void* userdata) {
  auto* self = static_cast<PulseLoop*>(userdata);
  // The waiter is woken before any filtering, so a waitUntil on any context rechecks its state.
  self->signal();
  if (context != self->context_ || !self->started_ || self->shuttingDown_) return;
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
      self->wasReady_ = true;
      // A successful connection resets the backoff, so the next loss retries after the short delay
      // again.
      self->reconnectDelay_ = kFirstReconnectSeconds;
      if (self->onRestored_) self->onRestored_();
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED: {
      // Only a context that was ready can be lost; a failed attempt just tries again.
      const bool lost = self->wasReady_;
      self->wasReady_ = false;
      if (lost && self->onLost_) self->onLost_();
      self->scheduleReconnect();
      break;
    }
    default:
      break;
  }
}

}  // namespace talvorin::pulse
