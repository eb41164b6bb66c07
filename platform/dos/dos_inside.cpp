// Opening without following links: files that come from outside (a path
// below a given directory walked one component at a time from the
// directory's descriptor, the file checked on the descriptor that is then
// read), and every file the layer opens for writing (opened from its
// directory's descriptor, never through a link in its place, checked to be
// a regular file with one link before a byte of it changes).
#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dos_internal.h"

namespace dos_detail {

int write_refusal(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return ENXIO;
  if (st.st_nlink != 1) return EMLINK;
  return 0;
}

int open_for_writing(int dfd, const std::string& name, int flags, struct stat* st) {
  bool cut = (flags & O_TRUNC) != 0;
  // O_NONBLOCK: a pipe without a reader fails at once (ENXIO) instead of
  // waiting; a regular file does not heed it.
  int fd = openat(dfd, name.c_str(),
                  (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  int err = fstat(fd, st) != 0 ? errno : write_refusal(*st);
  if (err == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) err = errno;
  if (err == 0 && cut && st->st_size != 0 && ftruncate(fd, 0) != 0) err = errno;
  if (err != 0) {
    close(fd);
    errno = err;
    return -1;
  }
  if (cut) st->st_size = 0;
  return fd;
}

void file_info(const struct stat& st, DosFileInfo* info) {
  *info = DosFileInfo{};
  info->regular = S_ISREG(st.st_mode);
  info->directory = S_ISDIR(st.st_mode);
  info->permissions = static_cast<unsigned>(st.st_mode & 07777);
  info->owner = static_cast<uint32_t>(st.st_uid);
  info->group = static_cast<uint32_t>(st.st_gid);
  info->links = static_cast<uint64_t>(st.st_nlink);
  info->size = static_cast<int64_t>(st.st_size);
  info->mtime = st.st_mtime;
  info->device = static_cast<uint64_t>(st.st_dev);
  info->inode = static_cast<uint64_t>(st.st_ino);
}

namespace {

// The components of a path relative to a directory; false for an empty
// path, a drive, a leading separator, "." or "..", or a name that cannot be
// a DOS name.
bool split_relative(const char* path, std::vector<std::string>& parts) {
  parts.clear();
  if (path == nullptr || path[0] == 0 || path[0] == '\\' || path[0] == '/') return false;
  std::string cur;
  for (const char* s = path;; ++s) {
    if (*s == 0 || *s == '\\' || *s == '/') {
      if (cur.empty() || cur == "." || cur == ".." || !clean_name(cur)) return false;
      parts.push_back(cur);
      cur.clear();
      if (*s == 0) break;
    } else {
      cur += *s;
    }
  }
  return true;
}

// A refused open: a link (ELOOP, or ENOTDIR for a link to something else
// where a directory was asked) counts as access denied.
int open_failure(int err, bool last) {
  if (err == ELOOP || err == ENOTDIR || err == ENXIO) return fail_with(DOS_EACCES, err);
  if (err == ENOENT) return fail(last ? DOS_ENOFILE : DOS_ENOPATH);
  return fail(from_errno(err, DOS_EACCES));
}

// Walks path below dir and opens its last component with last_flags
// (O_NOFOLLOW added). The descriptor, with the Linux path it was found
// under, or -1.
int walk_open(const char* dir, const char* path, int last_flags, std::string& linux_path) {
  if (ready() != 0) return -1;
  std::vector<std::string> parts;
  if (!split_relative(path, parts)) return fail(DOS_ENOPATH);
  std::string base;
  if (dos_resolve(dir, base) != 0) return -1;
  int dfd = open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail(errno == ENOTDIR ? DOS_ENOPATH : from_errno(errno, DOS_ENOPATH));
  linux_path = base;
  for (size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    std::string name;
    int r = match_at(dfd, parts[i], name);
    if (r <= 0) {
      close(dfd);
      return r < 0 ? -1 : fail(last ? DOS_ENOFILE : DOS_ENOPATH);
    }
    int flags = O_NOFOLLOW | O_CLOEXEC | (last ? last_flags : O_PATH | O_DIRECTORY);
    int next = openat(dfd, name.c_str(), flags);
    int err = errno;
    close(dfd);
    if (next < 0) return open_failure(err, last);
    linux_path += (linux_path == "/" ? "" : "/") + name;
    dfd = next;
  }
  return dfd;
}

}  // namespace

}  // namespace dos_detail

using namespace dos_detail;

int dos_open_safe_fd(const char* linux_path, int flags) {
  if (linux_path == nullptr || linux_path[0] == 0) {
    errno = EINVAL;
    return -1;
  }
  std::string path = linux_path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  int dfd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return -1;
  struct stat st;
  int fd = open_for_writing(dfd, name, flags, &st);
  int err = errno;
  close(dfd);
  errno = err;
  return fd;
}

bool dos_refused(int err) {
  return err == ELOOP || err == EMLINK || err == ENXIO;
}

std::string dos_refusal_text(int err) {
  switch (err) {
    case ELOOP:
      return "a symbolic link is in its place (links are not written through)";
    case EMLINK:
      return "it has a second hard link (links are not written through)";
    case ENXIO:
      return "it is not a regular file (a pipe, device or socket)";
    default:
      return err != 0 ? strerror(err) : "DOS error " + std::to_string(dos_last_error());
  }
}

int dos_open_inside(const char* dir, const char* path, int mode) {
  int access, share;
  if (split_mode(mode, &access, &share) != 0) return -1;
  int flags = open_flags(access) | O_NOCTTY | O_NONBLOCK;
  std::string linux_path;
  int fd = walk_open(dir, path, flags, linux_path);
  if (fd < 0) return -1;
  // Regular files ignore O_NONBLOCK; it only kept a pipe from blocking the
  // open. The handle reads and writes as every other.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return adopt_existing(fd, linux_path, access, share);
}

int dos_stat_inside(const char* dir, const char* path, DosFileInfo* info) {
  if (info == nullptr) return fail(DOS_EINVFUNC);
  std::string linux_path;
  int fd = walk_open(dir, path, O_PATH, linux_path);
  if (fd < 0) return -1;
  struct stat st;
  int r = fstat(fd, &st);
  int err = errno;
  close(fd);
  if (r != 0) return fail(from_errno(err, DOS_EACCES));
  file_info(st, info);
  return ok();
}

int dos_list_inside(const char* dir, const char* path, std::vector<DosDirEntry>* entries) {
  if (entries == nullptr) return fail(DOS_EINVFUNC);
  std::string linux_path;
  int fd = walk_open(dir, path, O_RDONLY | O_DIRECTORY, linux_path);
  if (fd < 0) return -1;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    close(fd);
    return fail(from_errno(err, DOS_EACCES));
  }
  std::vector<DosDirEntry> found;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    DosDirEntry entry;
    entry.name = name;
    file_info(st, &entry.info);
    found.push_back(std::move(entry));
  }
  closedir(d);
  std::sort(found.begin(), found.end(),
            [](const DosDirEntry& a, const DosDirEntry& b) { return a.name < b.name; });
  *entries = std::move(found);
  return ok();
}

// ---- Secret files ---------------------------------------------------------------

unsigned dos_secret_forbidden(DosSecretKind kind) {
  return kind == DOS_SECRET_PRIVATE ? 077u : 022u;
}

DosSecretFault dos_secret_fault(const DosFileInfo& info, DosSecretKind kind) {
  if (!info.regular) return DOS_SECRET_NOT_REGULAR;
  if (info.links > 1) return DOS_SECRET_LINKED;
  if (info.owner != geteuid()) return DOS_SECRET_OWNER;
  if ((info.permissions & dos_secret_forbidden(kind)) != 0) return DOS_SECRET_MODE;
  return DOS_SECRET_OK;
}

std::string dos_secret_text(DosSecretFault fault, const DosFileInfo& info, DosSecretKind kind) {
  char mode[16];
  snprintf(mode, sizeof mode, "%04o", info.permissions & 07777u);
  switch (fault) {
    case DOS_SECRET_OK:
      return "";
    case DOS_SECRET_NOT_REGULAR:
      return "it is not a regular file (a link, a directory or a device)";
    case DOS_SECRET_LINKED:
      return "it has another name (a hard link); it must be a file of its own";
    case DOS_SECRET_OWNER:
      return "it belongs to another user";
    case DOS_SECRET_MODE:
      return kind == DOS_SECRET_PRIVATE
                 ? std::string("others than its owner may read or write it (mode ") + mode +
                       "; it must be 0600 or stricter)"
                 : std::string("others than its owner may write it (mode ") + mode +
                       "; it must be 0644 or stricter)";
  }
  return "";
}

namespace {

// The rule on an open descriptor: empty, or the clause of what is wrong.
std::string secret_fd_problem(int fd, DosSecretKind kind) {
  struct stat st;
  if (fstat(fd, &st) != 0) return "it cannot be examined";
  DosFileInfo info;
  file_info(st, &info);
  return dos_secret_text(dos_secret_fault(info, kind), info, kind);
}

}  // namespace

int dos_open_secret(const char* path, DosSecretKind kind, std::string* problem) {
  std::string full = path ? path : "";
  size_t slash = full.find_last_of("\\:");
  std::string dir = slash == std::string::npos ? "." : full.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? full : full.substr(slash + 1);
  int h = dos_open_inside(dir.c_str(), name.c_str(), DOS_O_READ);
  if (h < 0) {
    int error = dos_last_error();
    DosFileInfo entry;
    if (error == DOS_ENOFILE || error == DOS_ENOPATH)
      *problem = "there is no such file";
    else if (dos_stat_inside(dir.c_str(), name.c_str(), &entry) == 0 && !entry.regular)
      *problem = dos_secret_text(DOS_SECRET_NOT_REGULAR, entry, kind);
    else
      *problem = "it cannot be opened (DOS error " + std::to_string(error) + ")";
    return fail(error);
  }
  DosFileInfo info;
  if (dos_handle_info(h, &info) != 0) {
    *problem = "it cannot be examined";
  } else {
    *problem = dos_secret_text(dos_secret_fault(info, kind), info, kind);
  }
  if (problem->empty()) return h;
  dos_close(h);
  return fail(DOS_EACCES);
}

int dos_open_secret_linux(const char* linux_path, DosSecretKind kind, bool create,
                          std::string* problem) {
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = open(linux_path, flags);
  if (fd < 0 && errno == ENOENT && create) {
    fd = open(linux_path, flags | O_CREAT | O_EXCL, 0600);
    // The umask may have taken the owner's bits too: the mode is set as meant.
    if (fd >= 0 && fchmod(fd, 0600) != 0) {
      *problem = std::string("it cannot be made: ") + strerror(errno);
      close(fd);
      return -1;
    }
  }
  if (fd < 0) {
    int err = errno;
    struct stat st;
    if (err == ENOENT)
      *problem = "there is no such file";
    else if (err == ELOOP || (lstat(linux_path, &st) == 0 && !S_ISREG(st.st_mode)))
      *problem = dos_secret_text(DOS_SECRET_NOT_REGULAR, DosFileInfo{}, kind);
    else
      *problem = std::string("it cannot be opened: ") + strerror(err);
    errno = err;
    return -1;
  }
  // A regular file ignores O_NONBLOCK; it only kept a pipe from blocking the open.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  *problem = secret_fd_problem(fd, kind);
  if (problem->empty()) return fd;
  close(fd);
  errno = EACCES;
  return -1;
}

void dos_guard_secrets() {
  struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void dos_wipe(std::string* text) {
  if (!text->empty()) explicit_bzero(text->data(), text->size());
  text->clear();
}

__attribute__((noinline)) void dos_wipe_stack() {
  char area[65536];
  explicit_bzero(area, sizeof area);
  __asm__ volatile("" : : "r"(area) : "memory");
}
