// Handles of the DOS layer: open with access and sharing modes, create,
// read, write, seek, close, duplication, commit and disk reset, the one-byte
// range locks, the locks between programs, the injected write faults and the
// recording of writes and flushes.
//
// A handle names an open file; dos_dup gives a second name for the same open
// file (shared position and locks), as DOS does. Each open file owns one
// Linux open file description, so its byte locks (F_OFD_SETLK) behave like
// another user's towards every other open file, also within this process.
// Sharing modes are checked against the other open files of this process.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <set>
#include <vector>

#include "dos_internal.h"

namespace dos_detail {
namespace {

struct OpenFile {
  int fd = -1;
  int access = DOS_O_READ;
  int share = DOS_SH_COMPAT;
  dev_t dev = 0;
  ino_t ino = 0;
  int refs = 0;
  bool dirty = false;    // written since it was last made durable
  bool created = false;  // created here: its directory entry needs a sync too
  std::string dir;       // Linux directory holding it
  std::string path;      // Linux path it was opened by (for the recording)
  std::set<int32_t> locks;
};

constexpr int kFirstHandle = 5;  // 0-4 are the standard devices under DOS
constexpr size_t kMaxHandles = 1024;
constexpr size_t kMaxPending = 32;
constexpr int kLockTries = 10;
constexpr int kLockIntervalMs = 1000;

std::vector<OpenFile*> g_handles;  // index + kFirstHandle = handle
// Files closed after being written, kept open until the next disk reset
// makes them durable. Their locks are released at close.
struct Pending {
  int fd;
  std::string path;
};
std::vector<Pending> g_pending;

bool g_recording = false;
std::vector<DosIoEvent> g_events;

void note(DosIoEvent::Kind kind, const std::string& path, int64_t offset,
          const void* data = nullptr, size_t n = 0) {
  if (!g_recording) return;
  DosIoEvent e;
  e.kind = kind;
  e.path = path;
  e.offset = offset;
  if (data != nullptr) e.data.assign(static_cast<const char*>(data), n);
  g_events.push_back(std::move(e));
}

// Flushes a descriptor's data and length (its timestamps need not reach the
// disk).
int sync_fd(int fd, const std::string& path) {
  if (fdatasync(fd) != 0) return -1;
  note(DosIoEvent::kSync, path, 0);
  return 0;
}

void real_sleep(int ms) {
  struct timespec ts {
    ms / 1000, long(ms % 1000) * 1000000L
  };
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

DosSleepFn g_sleep = real_sleep;

struct FaultState {
  bool active = false;
  DosFault f;
  int remaining = 0;
};
FaultState g_fault;

// Open handles stay usable whatever becomes of the drive map.
OpenFile* lookup(int h) {
  size_t i = size_t(h) - kFirstHandle;
  if (h < kFirstHandle || i >= g_handles.size() || g_handles[i] == nullptr) {
    fail(DOS_EBADF);
    return nullptr;
  }
  return g_handles[i];
}

int add_handle(OpenFile* f) {
  size_t i = 0;
  while (i < g_handles.size() && g_handles[i] != nullptr) ++i;
  if (i == g_handles.size()) {
    if (i >= kMaxHandles) return fail(DOS_EMFILE);
    g_handles.push_back(nullptr);
  }
  g_handles[i] = f;
  ++f->refs;
  return int(i) + kFirstHandle;
}

// True when sharing mode `share` of one open file keeps another open file
// from having `access`. Compatibility mode shares like deny-none: within one
// process DOS lets compatibility opens coexist.
bool denies(int share, int access) {
  bool reads = access != DOS_O_WRITE;
  bool writes = access != DOS_O_READ;
  switch (share) {
    case DOS_SH_DENYRW:
      return true;
    case DOS_SH_DENYWR:
      return writes;
    case DOS_SH_DENYRD:
      return reads;
    default:
      return false;
  }
}

bool share_conflict(dev_t dev, ino_t ino, int access, int share) {
  for (OpenFile* o : g_handles) {
    if (o == nullptr || o->dev != dev || o->ino != ino) continue;
    if (denies(o->share, access) || denies(share, o->access)) return true;
  }
  return false;
}

bool read_only_mode(mode_t m) {
  return (m & 0222) == 0;
}

std::string parent_of(const std::string& linux_path) {
  size_t k = linux_path.rfind('/');
  return k == 0 ? "/" : linux_path.substr(0, k);
}

int sync_dir(const std::string& dir) {
  int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return -1;
  int r = fsync(d);
  close(d);
  return r;
}

int make_durable(OpenFile* f) {
  int r = 0;
  if (sync_fd(f->fd, f->path) != 0) r = -1;
  if (r == 0 && f->created) {
    if (sync_dir(f->dir) != 0) r = -1;
    f->created = false;
  }
  if (r == 0) f->dirty = false;
  return r;
}

void release(OpenFile* f) {
  if (--f->refs > 0) return;
  if (f->dirty) {
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fcntl(f->fd, F_OFD_SETLK, &fl);  // the whole file
    if (g_pending.size() >= kMaxPending) {
      sync_fd(g_pending.front().fd, g_pending.front().path);
      close(g_pending.front().fd);
      g_pending.erase(g_pending.begin());
    }
    g_pending.push_back({f->fd, f->path});
  } else {
    close(f->fd);
  }
  delete f;
}

// 0 when the byte was locked, 1 when somebody else holds it, -1 on error.
int lock_once(OpenFile* f, int32_t offset, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  fl.l_len = 1;
  if (fcntl(f->fd, F_OFD_SETLK, &fl) == 0) return 0;
  if (errno == EAGAIN || errno == EACCES) return 1;
  return fail(errno == ENOLCK ? DOS_ELOCK : from_errno(errno, DOS_EINVFUNC));
}

// Read-only handles take shared locks: they cannot hold exclusive ones.
short lock_type(const OpenFile* f) {
  return f->access == DOS_O_READ ? F_RDLCK : F_WRLCK;
}

OpenFile* lock_target(int h, int32_t offset) {
  OpenFile* f = lookup(h);
  if (f == nullptr) return nullptr;
  if (offset < 0) {
    fail(DOS_EINVFUNC);
    return nullptr;
  }
  return f;
}

// Writes n > 0 bytes at offset `at`, with the injected faults: the count
// written (short on a full disk), or -1.
int32_t write_at(OpenFile* f, const void* buf, uint32_t n, off_t at) {
  if (n > uint32_t(INT32_MAX)) n = INT32_MAX;
  uint32_t limit = n;
  int injected = DOS_OK;
  struct stat st {};
  bool grows =
      !g_fault.f.growing || (fstat(f->fd, &st) == 0 && at + static_cast<off_t>(n) > st.st_size);
  if (g_fault.active && grows) {
    if (g_fault.remaining > 0) {
      --g_fault.remaining;
    } else {
      injected = g_fault.f.error;
      if (g_fault.f.once) g_fault.active = false;
      if (!g_fault.f.short_write) return fail(injected);
      limit = n / 2;
    }
  }
  const char* p = static_cast<const char*>(buf);
  uint32_t done = 0;
  while (done < limit) {
    ssize_t r = pwrite(f->fd, p + done, limit - done, at + done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int e = from_errno(errno, DOS_EWRITE);
      if (done == 0) return fail(e);
      injected = e;  // a short count, as DOS reports a full disk
      break;
    }
    f->dirty = true;
    done += uint32_t(r);
  }
  if (done > 0) note(DosIoEvent::kWrite, f->path, at, p, done);
  if (injected != DOS_OK)
    fail(injected);
  else
    ok();
  return int32_t(done);
}

// 0 when the lock between programs was set, 1 when it would have to wait
// (only without `wait`), -1 on error.
int os_lock_once(OpenFile* f, int32_t offset, short type, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  fl.l_len = 1;
  for (;;) {
    if (fcntl(f->fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
    if (errno == EINTR) continue;
    if (!wait && (errno == EAGAIN || errno == EACCES)) return 1;
    return fail(from_errno(errno, DOS_EINVFUNC));
  }
}

// Checks a descriptor just opened: a regular file, for writing one with a
// single link (write_refusal) and not read-only when asked, that the
// sharing of the other open files admits. 0 with *st filled, or -1 with fd
// closed.
int check_opened(int fd, int access, int share, bool refuseReadOnly, struct stat* st) {
  int code = DOS_OK, err = 0;
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode))
    code = DOS_EACCES;
  else if (access != DOS_O_READ && (err = write_refusal(*st)) != 0)
    code = DOS_EACCES;
  else if (refuseReadOnly && access != DOS_O_READ && read_only_mode(st->st_mode))
    code = DOS_EACCES;
  else if (share_conflict(st->st_dev, st->st_ino, access, share))
    code = DOS_ESHARE;
  if (code == DOS_OK) return 0;
  close(fd);
  return err != 0 ? fail_with(code, err) : fail(code);
}

// The handle of the open file fd (checked by check_opened), which it then
// owns; -1 with fd closed when no handle is left.
int make_handle(int fd, const struct stat& st, const std::string& lp, int access, int share,
                bool created, bool dirty) {
  OpenFile* f = new OpenFile;
  f->fd = fd;
  f->access = access;
  f->share = share;
  f->dev = st.st_dev;
  f->ino = st.st_ino;
  f->created = created;
  f->dirty = dirty;
  f->dir = parent_of(lp);
  f->path = lp;
  int h = add_handle(f);
  if (h < 0) {
    close(fd);
    delete f;
    return -1;
  }
  ok();
  return h;
}

}  // namespace

int split_mode(int mode, int* access, int* share) {
  *access = mode & 0x07;
  *share = mode & 0x70;
  if (*access > DOS_O_RDWR || (mode & ~0xF7) != 0 || *share > DOS_SH_DENYNONE)
    return fail(DOS_EINVFUNC);
  return 0;
}

int open_flags(int access) {
  return O_CLOEXEC | (access == DOS_O_READ ? O_RDONLY : access == DOS_O_WRITE ? O_WRONLY : O_RDWR);
}

int open_handle(const char* path, int mode, OpenHow how) {
  if (ready() != 0) return -1;
  int access, share;
  if (split_mode(mode, &access, &share) != 0) return -1;
  std::string lp;
  bool exists = false;
  if (how == OpenHow::kExisting) {
    if (dos_resolve(path, lp, false) != 0) return -1;
    exists = true;
  } else {
    DosPath p;
    if (parse_path(path, p) != 0) return -1;
    if (p.parts.empty()) return fail(DOS_EACCES);
    if (resolve_parsed(p, p.parts.size(), true, lp, &exists) != 0) return -1;
  }
  if (exists && how == OpenHow::kCreateNew) return fail(DOS_EEXIST);
  struct stat st;
  int fd = -1;
  if (access == DOS_O_READ && how == OpenHow::kExisting) {
    if (stat(lp.c_str(), &st) != 0) return fail(from_errno(errno, DOS_EACCES));
    if (!S_ISREG(st.st_mode))
      return fail(from_errno(S_ISDIR(st.st_mode) ? EISDIR : EACCES, DOS_EACCES));
    fd = open(lp.c_str(), open_flags(access));
    if (fd < 0) return fail(from_errno(errno, DOS_EACCES));
  } else {
    // Writing: from the directory's descriptor, never through a link.
    int dfd = open(parent_of(lp).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return fail(from_errno(errno, DOS_ENOPATH));
    int flags = open_flags(access) | (how == OpenHow::kExisting ? 0 : O_CREAT) |
                (how == OpenHow::kCreateNew ? O_EXCL : 0);
    fd = open_for_writing(dfd, lp.substr(lp.rfind('/') + 1), flags, &st);
    int err = errno;
    close(dfd);
    if (fd < 0)
      return err == ELOOP ? fail_with(DOS_EACCES, ELOOP) : fail(from_errno(err, DOS_EACCES));
    // A read-only file is not written, nor created over, also where the
    // system would let the user (root) write it.
    if (exists && read_only_mode(st.st_mode)) {
      close(fd);
      return fail(DOS_EACCES);
    }
  }
  if (check_opened(fd, access, share, false, &st) != 0) return -1;
  if (how == OpenHow::kCreate && exists && st.st_size != 0) {
    if (ftruncate(fd, 0) != 0) {
      int e = errno;
      close(fd);
      return fail(from_errno(e, DOS_EWRITE));
    }
    note(DosIoEvent::kSize, lp, 0);
  }
  if (!exists) note(DosIoEvent::kSize, lp, 0);
  return make_handle(fd, st, lp, access, share, !exists, !exists || how == OpenHow::kCreate);
}

int adopt_existing(int fd, const std::string& linux_path, int access, int share) {
  struct stat st;
  if (check_opened(fd, access, share, true, &st) != 0) return -1;
  return make_handle(fd, st, linux_path, access, share, false, false);
}

}  // namespace dos_detail

using namespace dos_detail;

int dos_replace(const char* source, const char* target) {
  std::string from, to;
  if (dos_resolve(source, from) != 0) return -1;
  struct stat st;
  if (lstat(from.c_str(), &st) != 0) return fail(from_errno(errno, DOS_ENOFILE));
  if (!S_ISREG(st.st_mode)) return fail(DOS_EACCES);
  DosPath tp;
  if (parse_path(target, tp) != 0) return -1;
  if (tp.parts.empty()) return fail(DOS_EACCES);
  bool exists = false;
  if (resolve_parsed(tp, tp.parts.size(), true, to, &exists) != 0) return -1;
  if (exists) {
    struct stat tst;
    if (lstat(to.c_str(), &tst) == 0 && S_ISDIR(tst.st_mode)) return fail(DOS_EACCES);
  }
  if (to == from) return ok();
  // The bytes first, so that the name never comes to stand for a file
  // whose content a crash could still lose.
  int fd = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(from_errno(errno, DOS_EACCES));
  int synced = sync_fd(fd, from);
  close(fd);
  if (synced != 0) return fail(DOS_EWRITE);
  if (rename(from.c_str(), to.c_str()) != 0)
    return fail(errno == EXDEV ? DOS_ENOTSAMEDEV : from_errno(errno, DOS_EACCES));
  std::string to_dir = to.substr(0, std::max<size_t>(to.rfind('/'), 1));
  std::string from_dir = from.substr(0, std::max<size_t>(from.rfind('/'), 1));
  bool durable = sync_dir(to_dir) == 0;
  if (durable) note(DosIoEvent::kSync, to_dir, 0);
  if (durable && from_dir != to_dir) {
    durable = sync_dir(from_dir) == 0;
    if (durable) note(DosIoEvent::kSync, from_dir, 0);
  }
  return durable ? ok() : fail(DOS_EWRITE);
}

int dos_handle_info(int h, DosFileInfo* info) {
  OpenFile* f = lookup(h);
  if (f == nullptr) return -1;
  if (info == nullptr) return fail(DOS_EINVFUNC);
  struct stat st;
  if (fstat(f->fd, &st) != 0) return fail(from_errno(errno, DOS_EREAD));
  file_info(st, info);
  return ok();
}

int dos_handle_take_owner(int h, const DosFileInfo& like) {
  OpenFile* f = lookup(h);
  if (f == nullptr) return -1;
  if (fchown(f->fd, static_cast<uid_t>(like.owner), static_cast<gid_t>(like.group)) != 0)
    (void)!fchown(f->fd, static_cast<uid_t>(-1), static_cast<gid_t>(like.group));
  if (fchmod(f->fd, static_cast<mode_t>(like.permissions & 0666)) != 0)
    return fail(from_errno(errno, DOS_EACCES));
  return ok();
}

int dos_open(const char* path, int mode) {
  return open_handle(path, mode, OpenHow::kExisting);
}

int dos_create(const char* path) {
  return open_handle(path, DOS_O_RDWR, OpenHow::kCreate);
}

int dos_create_new(const char* path) {
  return open_handle(path, DOS_O_RDWR, OpenHow::kCreateNew);
}

int32_t dos_read(int h, void* buf, uint32_t n) {
  OpenFile* f = lookup(h);
  if (f == nullptr) return -1;
  if (buf == nullptr && n != 0) return fail(DOS_EINVFUNC);
  if (f->access == DOS_O_WRITE) return fail(DOS_EACCES);
  if (n > uint32_t(INT32_MAX)) n = INT32_MAX;
  char* p = static_cast<char*>(buf);
  uint32_t done = 0;
  while (done < n) {
    ssize_t r = read(f->fd, p + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      if (done > 0) break;
      return fail(from_errno(errno, DOS_EREAD));
    }
    if (r == 0) break;
    done += uint32_t(r);
  }
  ok();
  return int32_t(done);
}

int32_t dos_write(int h, const void* buf, uint32_t n) {
  OpenFile* f = lookup(h);
  if (f == nullptr) return -1;
  if (buf == nullptr && n != 0) return fail(DOS_EINVFUNC);
  if (f->access == DOS_O_READ) return fail(DOS_EACCES);
  if (n == 0) {
    // DOS meaning: a write of no bytes sets the file's length to the
    // current position.
    off_t pos = lseek(f->fd, 0, SEEK_CUR);
    if (pos < 0 || ftruncate(f->fd, pos) != 0) return fail(from_errno(errno, DOS_EWRITE));
    note(DosIoEvent::kSize, f->path, pos);
    f->dirty = true;
    return ok();
  }
  off_t at = lseek(f->fd, 0, SEEK_CUR);
  if (at < 0) return fail(from_errno(errno, DOS_EWRITE));
  int32_t done = write_at(f, buf, n, at);
  if (done > 0) lseek(f->fd, at + done, SEEK_SET);
  return done;
}

int32_t dos_pwrite(int h, const void* buf, uint32_t n, int32_t offset) {
  OpenFile* f = lookup(h);
  if (f == nullptr) return -1;
  if ((buf == nullptr && n != 0) || offset < 0) return fail(DOS_EINVFUNC);
  if (f->access == DOS_O_READ) return fail(DOS_EACCES);
  if (n == 0) return ok();
  return write_at(f, buf, n, offset);
}

int32_t dos_pread(int h, void* buf, uint32_t n, int32_t offset) {
  OpenFile* f = lookup(h);
  if (f == nullptr) return -1;
  if ((buf == nullptr && n != 0) || offset < 0) return fail(DOS_EINVFUNC);
  if (f->access == DOS_O_WRITE) return fail(DOS_EACCES);
  if (n > uint32_t(INT32_MAX)) n = INT32_MAX;
  char* p = static_cast<char*>(buf);
  uint32_t done = 0;
  while (done < n) {
    ssize_t r = pread(f->fd, p + done, n - done, off_t(offset) + done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      if (done > 0) break;
      return fail(from_errno(errno, DOS_EREAD));
    }
    if (r == 0) break;
    done += uint32_t(r);
  }
  ok();
  return int32_t(done);
}

const void* dos_map(int h, uint32_t n) {
  OpenFile* f = lookup(h);
  if (f == nullptr) return nullptr;
  if (n == 0 || f->access == DOS_O_WRITE) {
    fail(DOS_EINVFUNC);
    return nullptr;
  }
  void* v = mmap(nullptr, n, PROT_READ, MAP_SHARED, f->fd, 0);
  if (v == MAP_FAILED) {
    fail(from_errno(errno, DOS_EREAD));
    return nullptr;
  }
  ok();
  return v;
}

void dos_unmap(const void* view, uint32_t n) {
  if (view != nullptr) munmap(const_cast<void*>(view), n);
}

int dos_set_size(int h, int32_t size) {
  OpenFile* f = lookup(h);
  if (f == nullptr) return -1;
  if (size < 0) return fail(DOS_EINVFUNC);
  if (f->access == DOS_O_READ) return fail(DOS_EACCES);
  if (ftruncate(f->fd, size) != 0) return fail(from_errno(errno, DOS_EWRITE));
  note(DosIoEvent::kSize, f->path, size);
  f->dirty = true;
  return ok();
}

int32_t dos_seek(int h, int32_t offset, int whence) {
  OpenFile* f = lookup(h);
  if (f == nullptr) return -1;
  off_t base = 0;
  if (whence == DOS_SEEK_CUR) {
    base = lseek(f->fd, 0, SEEK_CUR);
  } else if (whence == DOS_SEEK_END) {
    struct stat st;
    base = fstat(f->fd, &st) == 0 ? st.st_size : -1;
  } else if (whence != DOS_SEEK_SET) {
    return fail(DOS_EINVFUNC);
  }
  if (base < 0) return fail(from_errno(errno, DOS_EINVFUNC));
  off_t target = base + offset;
  if (target < 0 || target > INT32_MAX) return fail(DOS_EINVFUNC);
  if (lseek(f->fd, target, SEEK_SET) < 0) return fail(from_errno(errno, DOS_EINVFUNC));
  ok();
  return int32_t(target);
}

int dos_close(int h) {
  OpenFile* f = lookup(h);
  if (f == nullptr) return -1;
  g_handles[size_t(h) - kFirstHandle] = nullptr;
  release(f);
  return ok();
}

int dos_dup(int h) {
  OpenFile* f = lookup(h);
  if (f == nullptr) return -1;
  int d = add_handle(f);
  if (d >= 0) ok();
  return d;
}

int dos_commit(int h) {
  OpenFile* f = lookup(h);
  if (f == nullptr) return -1;
  if (make_durable(f) != 0) return fail(DOS_EWRITE);
  return ok();
}

int dos_disk_reset() {
  bool failed = false;
  for (OpenFile* f : g_handles)
    if (f != nullptr && f->dirty && make_durable(f) != 0) failed = true;
  for (const Pending& p : g_pending) {
    if (sync_fd(p.fd, p.path) != 0) failed = true;
    close(p.fd);
  }
  g_pending.clear();
  return failed ? fail(DOS_EWRITE) : ok();
}

int dos_lock(int h, int32_t offset) {
  OpenFile* f = lock_target(h, offset);
  if (f == nullptr) return -1;
  // A byte this open file holds already cannot be had by waiting.
  if (f->locks.count(offset)) return fail(DOS_ELOCK);
  for (int attempt = 1;; ++attempt) {
    int r = lock_once(f, offset, lock_type(f));
    if (r < 0) return -1;
    if (r == 0) break;
    if (attempt == kLockTries) return fail(DOS_EDEADLOCK);
    g_sleep(kLockIntervalMs);
  }
  f->locks.insert(offset);
  return ok();
}

int dos_try_lock(int h, int32_t offset) {
  OpenFile* f = lock_target(h, offset);
  if (f == nullptr) return -1;
  if (f->locks.count(offset)) return fail(DOS_ELOCK);
  int r = lock_once(f, offset, lock_type(f));
  if (r < 0) return -1;
  if (r > 0) return fail(DOS_ELOCK);
  f->locks.insert(offset);
  return ok();
}

int dos_unlock(int h, int32_t offset) {
  OpenFile* f = lock_target(h, offset);
  if (f == nullptr) return -1;
  if (!f->locks.count(offset)) return fail(DOS_ELOCK);
  int r = lock_once(f, offset, F_UNLCK);
  if (r != 0) return -1;
  f->locks.erase(offset);
  return ok();
}

int dos_os_lock(int h, int32_t offset, bool exclusive) {
  OpenFile* f = lock_target(h, offset);
  if (f == nullptr) return -1;
  if (os_lock_once(f, offset, exclusive ? F_WRLCK : F_RDLCK, true) != 0) return -1;
  return ok();
}

int dos_os_try_lock(int h, int32_t offset, bool exclusive) {
  OpenFile* f = lock_target(h, offset);
  if (f == nullptr) return -1;
  int r = os_lock_once(f, offset, exclusive ? F_WRLCK : F_RDLCK, false);
  if (r < 0) return -1;
  if (r > 0) return fail(DOS_ELOCK);
  return ok();
}

int dos_os_unlock(int h, int32_t offset) {
  OpenFile* f = lock_target(h, offset);
  if (f == nullptr) return -1;
  if (os_lock_once(f, offset, F_UNLCK, false) != 0) return -1;
  return ok();
}

void dos_record(bool on) {
  g_events.clear();
  g_recording = on;
}

const std::vector<DosIoEvent>& dos_recorded() {
  return g_events;
}

void dos_set_sleep_hook(DosSleepFn fn) {
  g_sleep = fn ? fn : real_sleep;
}

namespace {
constexpr int kVersion = 0x0616;
int g_version = kVersion;
}  // namespace

int dos_version() {
  return g_version;
}

void dos_set_version(int version) {
  g_version = version > 0 ? version : kVersion;
}

void dos_fault_set(const DosFault& f) {
  g_fault.active = true;
  g_fault.f = f;
  g_fault.remaining = f.after > 0 ? f.after : 0;
}

void dos_fault_clear() {
  g_fault = FaultState{};
}
