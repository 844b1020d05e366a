#pragma once

#include <cstddef>

namespace talvorin {

// Writes every byte to the file descriptor: loops on partial writes and EINTR, and waits
// for a non-blocking descriptor that reports EAGAIN. Returns false when the descriptor
// cannot take the bytes (for example EPIPE once the reader has closed a pipe); how much was
// written before the failure is then unknown to the caller.
bool writeAll(int fd, const void* data, std::size_t size) noexcept;

// The same for two pieces written as one: a single writev while the descriptor takes it all
// (so that a write of at most the pipe's atomic size is never split, not even by a signal
// that kills the process), looping only on a partial write.
bool writeAll(int fd, const void* first, std::size_t firstSize, const void* second,
              std::size_t secondSize) noexcept;

// One write that never waits: returns how many bytes the descriptor took at once (all, some,
// or none), or -errno: -EAGAIN when it would have had to wait, -EOPNOTSUPP where the system or
// the descriptor cannot write without waiting (not Linux, a terminal, some file systems). The
// descriptor's own flags are left alone: they are shared with every other holder of the pipe.
long writeWithoutWaiting(int fd, const void* data, std::size_t size) noexcept;
// Whether this system has such a write at all.
#if defined(__linux__)
inline constexpr bool kWritesWithoutWaiting = true;
#else
inline constexpr bool kWritesWithoutWaiting = false;
#endif

}  // namespace talvorin
