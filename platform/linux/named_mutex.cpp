#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

// An advisory lock on a lock file: the kernel drops it when the descriptor's
// last reference closes, so a crashed or killed owner releases it too. The
// descriptor is close-on-exec so child processes never inherit ownership.
// flock() works on a descriptor opened for reading only, so a lock file this
// process may not write is opened read-only rather than given up.
bool NamedMutex::try_claim(const NativePath& lock_path) {
  if (fd_ >= 0) return true;
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
    fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    unusable_ = "The ownership lock file \"" + from_native(lock_path) + "\" can't be opened (" + error_text(errno) +
                "), so this process can't take over real-time protection, automatic updates or scheduled scans.";
    return false;
  }
  unusable_.clear();
  int rc;
  do rc = ::flock(fd, LOCK_EX | LOCK_NB); while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void NamedMutex::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

NamedMutex::~NamedMutex() { release(); }
