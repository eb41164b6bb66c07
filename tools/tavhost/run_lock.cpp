// The run lock (see run_lock.h).
#include "tools/tavhost/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/dos/dos.h"
#include "platform/win/clock.h"

// Opens or creates TAVHOST.RUN under root_dir, tries the exclusive lock without waiting, and only
// once it is held rewrites the line and clears the close-on-exec flag. Each path that fails after
// the open closes the descriptor; success leaves it open and hands it to nobody, so no caller can
// let the lock go early. *text is set on every return.
HostLockResult host_take_run_lock(const std::string& root_dir, std::string* text) {
  std::string dos_path = root_dir + "TAVHOST.RUN", path;
  if (dos_resolve(dos_path.c_str(), path, true) != 0) {
    *text = dos_path + ": the product directory " + root_dir + " does not exist";
    return HOST_LOCK_ERROR;
  }
  int fd = dos_open_safe_fd(path.c_str(), O_RDWR | O_CREAT);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *text = dos_path + ": " + (fd < 0 ? dos_refusal_text(errno) : "not a regular file");
    if (fd >= 0) close(fd);
    return HOST_LOCK_ERROR;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err != EWOULDBLOCK) {
      *text = dos_path + ": cannot be locked: " + strerror(err);
      close(fd);
      return HOST_LOCK_ERROR;
    }
    char buf[128] = {};
    // Reading takes no lock, so the line may be caught between the holder's truncation and its
    // write; it is then empty and the fallback text below stands in.
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    close(fd);
    std::string line(buf, n > 0 ? size_t(n) : 0);
    line = line.substr(0, line.find('\n'));
    *text = line.empty() ? "process unknown, started at an unknown time" : line;
    return HOST_LOCK_HELD;
  }
  char line[96], stamp[32];
  time_t now = clock_time();
  struct tm tm;
  localtime_r(&now, &tm);
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  int len = snprintf(line, sizeof line, "process %d, started %s\n", int(getpid()), stamp);
  // Emptied first, so that a shorter line leaves no tail of an earlier one.
  if (ftruncate(fd, 0) != 0 || pwrite(fd, line, size_t(len), 0) != len) {
    *text = dos_path + ": cannot be written: " + strerror(errno);
    close(fd);
    return HOST_LOCK_ERROR;
  }
  // Kept open, and inherited by the run's programs: the lock lasts as long
  // as any of them. The safe open closes its descriptors at exec; this one
  // must stay open across it.
  int fd_flags = fcntl(fd, F_GETFD);
  if (fd_flags < 0 || fcntl(fd, F_SETFD, fd_flags & ~FD_CLOEXEC) != 0) {
    *text = dos_path + ": cannot be kept for the run's programs: " + strerror(errno);
    close(fd);
    return HOST_LOCK_ERROR;
  }
  *text = std::string(line, size_t(len - 1));
  return HOST_LOCK_TAKEN;
}
