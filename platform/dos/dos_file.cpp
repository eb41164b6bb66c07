// Files and directories of the DOS layer by name: delete, rename, make and
// remove a directory, existence, size, last-write time, attributes, and the
// directory search with DOS wildcards and an attribute filter.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "dos_internal.h"

using namespace dos_detail;

namespace {

// One search's matches, collected and sorted whole by dos_find_first, so later changes to the
// directory don't disturb the walk. DosFind::state owns it until dos_find_close; next indexes the
// entry to hand out next.
struct FindState {
  std::vector<DosFind> entries;
  size_t next = 0;
};

// Resolves an existing entry and stats it (symbolic links followed).
int stat_existing(const char* path, std::string& lp, struct stat& st) {
  if (dos_resolve(path, lp, false) != 0) return -1;
  if (stat(lp.c_str(), &st) != 0) return fail(from_errno(errno, DOS_ENOFILE));
  return 0;
}

// Read-only means no write bit for anyone: 0444 is, 0464 is not. Whether this process may write
// plays no part.
bool read_only_mode(mode_t m) {
  return (m & 0222) == 0;
}

// The type tests exclude each other, so a directory without write bits is reported as a directory,
// not as read-only.
unsigned attr_of(const std::string& name, const struct stat& st) {
  unsigned a = DOS_A_NORMAL;
  if (S_ISDIR(st.st_mode))
    a |= DOS_A_SUBDIR;
  else if (!S_ISREG(st.st_mode))
    a |= DOS_A_SYSTEM;
  else if (read_only_mode(st.st_mode))
    a |= DOS_A_RDONLY;
  if (!name.empty() && name[0] == '.') a |= DOS_A_HIDDEN;
  return a;
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// Ignores ASCII case. A star tries the rest of the pattern on each tail of the name: for "*.TXT"
// and "a.txt", the tail "a.txt" fails and ".txt" matches.
bool glob_ci(const char* p, const char* s) {
  for (; *p; ++p, ++s) {
    if (*p == '*') {
      while (p[1] == '*') ++p;
      // The end of the name is tested only after the empty tail was tried, so "A*" matches "a".
      for (const char* t = s;; ++t) {
        if (glob_ci(p + 1, t)) return true;
        if (*t == '\0') return false;
      }
    }
    if (*s == '\0') return false;
    if (*p != '?' && lower(*p) != lower(*s)) return false;
  }
  return *s == '\0';
}

// DOS matching: a name without a dot also matches as if it ended in one, so
// that "*.*" lists it and "NAME." names it.
bool wild_match(const std::string& pattern, const std::string& name) {
  if (glob_ci(pattern.c_str(), name.c_str())) return true;
  return name.find('.') == std::string::npos && glob_ci(pattern.c_str(), (name + ".").c_str());
}

// Leaves f->state alone, since it holds the search still in progress.
void fill(DosFind* f, const DosFind& e) {
  f->name = e.name;
  f->attr = e.attr;
  f->size = e.size;
  f->mtime = e.mtime;
}

}  // namespace

int dos_delete(const char* path) {
  std::string lp;
  struct stat st;
  if (stat_existing(path, lp, st) != 0) return -1;
  // Linux unlink goes by the directory's permissions, not the file's write bits, so a read-only
  // file has to be refused here.
  if (S_ISDIR(st.st_mode) || read_only_mode(st.st_mode)) return fail(DOS_EACCES);
  if (unlink(lp.c_str()) != 0) return fail(from_errno(errno, DOS_EACCES));
  return ok();
}

int dos_rename(const char* old_path, const char* new_path) {
  std::string from, to;
  struct stat st_from;
  if (stat_existing(old_path, from, st_from) != 0) return -1;
  DosPath np;
  if (parse_path(new_path, np) != 0) return -1;
  DosPath op;
  parse_path(old_path, op);
  // No parts means a root, which can be neither moved nor replaced.
  if (op.parts.empty() || np.parts.empty()) return fail(DOS_EACCES);
  bool exists = false;
  if (resolve_parsed(np, np.parts.size(), true, to, &exists) != 0) return -1;
  bool same_entry = false;
  if (exists) {
    struct stat st_to;
    // Device and inode alone would also match two hard links to one file; equal paths show that it
    // is one directory entry.
    if (stat(to.c_str(), &st_to) == 0 && st_to.st_dev == st_from.st_dev &&
        st_to.st_ino == st_from.st_ino && to == from) {
      // The same entry under another case: rename it to the case given.
      same_entry = true;
      // For "/d/readme.txt" renamed to README.TXT this gives "/d/" plus "README.TXT".
      to = to.substr(0, to.rfind('/') + 1) + np.parts.back();
      if (to == from) return ok();
    } else {
      return fail(DOS_EACCES);
    }
  }
  // The kernel checks for an existing target in the same step as the rename, so a file that
  // appeared after the lookup is not overwritten.
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    bool unsupported = errno == EINVAL || errno == ENOSYS;
    // Plain rename is tried where the flag is not supported, or where a file system that ignores
    // case reports the entry itself as the existing target. Otherwise errno still holds the first
    // call's error.
    if (!(unsupported || (same_entry && errno == EEXIST)) || rename(from.c_str(), to.c_str()) != 0)
      return fail(errno == EEXIST || errno == EINVAL ? DOS_EACCES : from_errno(errno, DOS_EACCES));
  }
  return ok();
}

int dos_mkdir(const char* path) {
  DosPath p;
  if (parse_path(path, p) != 0) return -1;
  if (p.parts.empty()) return fail(DOS_EACCES);
  std::string lp;
  bool exists = false;
  if (resolve_parsed(p, p.parts.size(), true, lp, &exists) != 0) return -1;
  if (exists) return fail(DOS_EACCES);
  // EEXIST means the name appeared after the lookup; it gets the same error as the check above.
  if (mkdir(lp.c_str(), 0777) != 0)
    return fail(errno == EEXIST ? DOS_EACCES : from_errno(errno, DOS_EACCES));
  return ok();
}

int dos_rmdir(const char* path) {
  DosPath p;
  if (parse_path(path, p) != 0) return -1;
  std::string lp;
  struct stat st;
  if (resolve_parsed(p, p.parts.size(), false, lp) != 0) {
    // A missing directory counts as a missing path here, not a missing file.
    if (dos_last_error() == DOS_ENOFILE) fail(DOS_ENOPATH);
    return -1;
  }
  if (stat(lp.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(DOS_ENOPATH);
  if (p.parts.empty()) return fail(DOS_EACCES);
  std::string cwd;
  struct stat st_cwd;
  // Comparing device and inode recognises the current directory under any spelling. Linux itself
  // would let it be removed.
  if (cwd_linux(cwd) == 0 && stat(cwd.c_str(), &st_cwd) == 0 && st_cwd.st_dev == st.st_dev &&
      st_cwd.st_ino == st.st_ino)
    return fail(DOS_ECURDIR);
  if (rmdir(lp.c_str()) != 0) return fail(from_errno(errno, DOS_EACCES));
  return ok();
}

bool dos_exists(const char* path) {
  std::string lp;
  struct stat st;
  return stat_existing(path, lp, st) == 0 && ok() == 0;
}

bool dos_is_dir(const char* path) {
  std::string lp;
  struct stat st;
  if (stat_existing(path, lp, st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    fail(DOS_ENOPATH);
    return false;
  }
  ok();
  return true;
}

int32_t dos_file_size(const char* path) {
  std::string lp;
  struct stat st;
  if (stat_existing(path, lp, st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) return fail(DOS_ENOFILE);
  // The result is 32 bits, so 2147483647 bytes is the largest size returned; dos_find_first caps
  // larger sizes instead.
  if (st.st_size > INT32_MAX) return fail(DOS_EINVFUNC);
  ok();
  return int32_t(st.st_size);
}

int dos_get_mtime(const char* path, time_t* t) {
  if (t == nullptr) return fail(DOS_EINVFUNC);
  std::string lp;
  struct stat st;
  if (stat_existing(path, lp, st) != 0) return -1;
  *t = st.st_mtime;
  return ok();
}

int dos_set_mtime(const char* path, time_t t) {
  std::string lp;
  struct stat st;
  if (stat_existing(path, lp, st) != 0) return -1;
  struct timespec times[2];
  times[0].tv_sec = 0;
  // Keeps the access time as it is; only the second element, the last-write time, is set.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = t;
  times[1].tv_nsec = 0;
  if (utimensat(AT_FDCWD, lp.c_str(), times, 0) != 0) return fail(from_errno(errno, DOS_EACCES));
  return ok();
}

int dos_get_attr(const char* path, unsigned* attr) {
  if (attr == nullptr) return fail(DOS_EINVFUNC);
  std::string lp;
  struct stat st;
  if (stat_existing(path, lp, st) != 0) return -1;
  *attr = attr_of(lp.substr(lp.rfind('/') + 1), st);
  return ok();
}

int dos_clear_readonly(const char* path) {
  std::string lp;
  struct stat st;
  if (stat_existing(path, lp, st) != 0) return -1;
  if (!S_ISREG(st.st_mode) || !read_only_mode(st.st_mode)) return ok();
  // Keeps the other permission bits and adds write for the owner only: 0444 becomes 0644.
  if (chmod(lp.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0)
    return fail(from_errno(errno, DOS_EACCES));
  return ok();
}

int dos_find_first(const char* pattern, unsigned attr, DosFind* f) {
  if (f == nullptr) return fail(DOS_EINVFUNC);
  // Frees an earlier search left in f, so f->state must be null or come from such a search.
  dos_find_close(f);
  DosPath p;
  if (parse_path(pattern, p, true) != 0) return -1;
  if (p.parts.empty()) return fail(DOS_ENOFILE);
  std::string dir;
  struct stat st;
  // Only the last part is a pattern; the parts before it must name an existing directory.
  if (resolve_parsed(p, p.parts.size() - 1, false, dir) != 0) {
    if (dos_last_error() == DOS_ENOFILE) fail(DOS_ENOPATH);
    return -1;
  }
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(DOS_ENOPATH);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return fail(from_errno(errno, DOS_ENOPATH));
  const std::string& want = p.parts.back();
  unsigned special = DOS_A_RDONLY | DOS_A_SUBDIR | DOS_A_SYSTEM;
  auto* state = new FindState;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // The leading-dot test drops "." and ".." and also hidden files, whatever attr asks for.
    if (name.empty() || name[0] == '.' || !wild_match(want, name)) continue;
    std::string full = (dir == "/" ? "" : dir) + "/" + name;
    // An entry that vanished meanwhile, or a dangling link, is skipped without ending the search.
    if (stat(full.c_str(), &st) != 0) continue;
    DosFind entry;
    entry.name = name;
    entry.attr = attr_of(name, st);
    // Read-only, directory and system entries need their bit in attr: with attr 0 a directory is
    // left out, with DOS_A_SUBDIR it is listed beside the ordinary files.
    if ((entry.attr & special & ~attr) != 0) continue;
    entry.size = S_ISREG(st.st_mode) ? int32_t(std::min<off_t>(st.st_size, INT32_MAX)) : 0;
    entry.mtime = st.st_mtime;
    state->entries.push_back(entry);
  }
  closedir(d);
  // readdir promises no order. Names compare by byte, so "B" comes before "a".
  std::sort(state->entries.begin(), state->entries.end(),
            [](const DosFind& a, const DosFind& b) { return a.name < b.name; });
  if (state->entries.empty()) {
    delete state;
    return fail(DOS_ENOFILE);
  }
  f->state = state;
  return dos_find_next(f);
}

int dos_find_next(DosFind* f) {
  if (f == nullptr) return fail(DOS_EINVFUNC);
  auto* state = static_cast<FindState*>(f->state);
  if (state == nullptr) return fail(DOS_ENOMORE);
  // The end of the list frees the search, so further calls find a null state and report
  // DOS_ENOMORE again.
  if (state->next >= state->entries.size()) {
    dos_find_close(f);
    return fail(DOS_ENOMORE);
  }
  fill(f, state->entries[state->next++]);
  return ok();
}

void dos_find_close(DosFind* f) {
  if (f == nullptr) return;
  delete static_cast<FindState*>(f->state);
  // Clearing the pointer makes a second close, or one after the search ran out, do nothing.
  f->state = nullptr;
}
