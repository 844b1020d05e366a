#include "output/fd_write.hpp"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace talvorin {
namespace {

// Waits until a non-blocking descriptor that reported EAGAIN can take bytes again.
bool awaitWritable(int fd) noexcept {
  // The parent handed us a non-blocking pipe: wait until it drains.
  pollfd descriptor{fd, POLLOUT, 0};
  return !(::poll(&descriptor, 1, -1) < 0 && errno != EINTR);
}

}  // namespace

bool writeAll(int fd, const void* data, std::size_t size) noexcept {
  // The two-piece form skips an empty piece, so it serves one piece just as well.
  return writeAll(fd, data, size, nullptr, 0);
}

bool writeAll(int fd, const void* first, std::size_t firstSize, const void* second,
              std::size_t secondSize) noexcept {
  iovec pieces[2] = {{const_cast<void*>(first), firstSize},
                     {const_cast<void*>(second), secondSize}};
  iovec* piece = pieces;
  int count = 2;
  while (count > 0) {
    if (piece->iov_len == 0) {
      ++piece;
      --count;
      continue;
    }
    const ssize_t written = ::writev(fd, piece, count);
    if (written > 0) {
      auto done = static_cast<std::size_t>(written);
      while (count > 0 && done >= piece->iov_len) {
        done -= piece->iov_len;
        ++piece;
        --count;
      }
      if (count > 0) {
        piece->iov_base = static_cast<unsigned char*>(piece->iov_base) + done;
        piece->iov_len -= done;
      }
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!awaitWritable(fd)) return false;
      continue;
    }
    return false;
  }
  return true;
}

long writeWithoutWaiting(int fd, const void* data, std::size_t size) noexcept {
#if defined(__linux__) && defined(RWF_NOWAIT)
  iovec piece{const_cast<void*>(data), size};
  ssize_t written = 0;
  do {
    written = ::pwritev2(fd, &piece, 1, -1, RWF_NOWAIT);
  } while (written < 0 && errno == EINTR);
  return written < 0 ? -errno : static_cast<long>(written);
#else
  (void)fd;
  (void)data;
  (void)size;
  return -EOPNOTSUPP;
#endif
}

}  // namespace talvorin
