// Drives and paths of the DOS layer: the drive map taken from TAV_DRIVES, the
// process's current DOS directory, the normalisation of DOS paths and their
// case-insensitive resolution onto the Linux file system, component by
// component. Also home of the layer's error state.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dos_internal.h"

namespace dos_detail {
namespace {

struct Drive {
  bool mapped = false;
  std::string root;  // Linux directory, no trailing slash unless "/"
  std::string real;  // the same with symbolic links resolved, for mapping back
};

struct PathState {
  bool initialised = false;
  bool usable = false;
  Drive drives[26];
  DosPath cwd;
};

int g_error = DOS_OK;
// The errno of the latest failure (dos_last_errno), and the one from_errno
// met, which the fail() that follows it takes.
int g_errno = 0;
int g_pending_errno = 0;
PathState g_state;

// The errno that stands for a DOS code the layer found without a failing
// system call; 0 for the layer's own conditions.
int errno_of(int code) {
  switch (code) {
    case DOS_ENOFILE:
    case DOS_ENOPATH:
      return ENOENT;
    case DOS_EACCES:
      return EACCES;
    case DOS_EMFILE:
      return EMFILE;
    case DOS_EBADF:
      return EBADF;
    case DOS_EINVFUNC:
      return EINVAL;
    case DOS_EDISKFULL:
      return ENOSPC;
    case DOS_EEXIST:
      return EEXIST;
    case DOS_EWRITE:
    case DOS_EREAD:
      return EIO;
    case DOS_ENOTSAMEDEV:
      return EXDEV;
    default:
      return 0;
  }
}

bool is_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
char upper(char c) {
  return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}
bool is_sep(char c) {
  return c == '\\' || c == '/';
}

// Splits a Linux path into its components and folds "." and ".." lexically.
// Returns false for a relative path.
bool split_linux(const std::string& path, std::vector<std::string>& parts, bool allow_dots) {
  if (path.empty() || path[0] != '/') return false;
  parts.clear();
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    if (j > i) {
      std::string c = path.substr(i, j - i);
      if (c == "." || c == "..") {
        if (!allow_dots) return false;
        if (c == ".." && !parts.empty()) parts.pop_back();
      } else {
        parts.push_back(c);
      }
    }
    i = j;
  }
  return true;
}

std::string join_linux(const std::vector<std::string>& parts) {
  if (parts.empty()) return "/";
  std::string s;
  for (const auto& p : parts) s += "/" + p;
  return s;
}

// Parses "C=/srv/tav/c;D=/data". Empty entries are allowed; every other entry
// is one letter, "=", and an absolute Linux directory without "." or ".."
// components. At least one drive, each at most once.
bool parse_map(const char* map, Drive out[26]) {
  for (int i = 0; i < 26; ++i) out[i] = Drive{};
  std::string s = map;
  size_t start = 0;
  int count = 0;
  while (start <= s.size()) {
    size_t end = s.find(';', start);
    if (end == std::string::npos) end = s.size();
    std::string entry = s.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    if (entry.size() < 3 || !is_letter(entry[0]) || entry[1] != '=') return false;
    std::vector<std::string> parts;
    if (!split_linux(entry.substr(2), parts, false)) return false;
    Drive& d = out[upper(entry[0]) - 'A'];
    if (d.mapped) return false;
    d.mapped = true;
    d.root = join_linux(parts);
    char buf[PATH_MAX];
    d.real = realpath(d.root.c_str(), buf) ? std::string(buf) : d.root;
    ++count;
  }
  return count > 0;
}

// Checks one DOS path component; trailing dots of a name are dropped as DOS
// does ("FILE." names FILE). Returns false for a name that cannot be a DOS
// file name.
bool clean_component(std::string& c, bool wild) {
  for (unsigned char ch : c) {
    if (ch < 0x20 || ch == ':' || ch == '<' || ch == '>' || ch == '|' || ch == '"') return false;
    if (!wild && (ch == '*' || ch == '?')) return false;
  }
  if (c.find_first_not_of('.') == std::string::npos) return false;  // "...", "...."
  if (!wild) {
    while (!c.empty() && c.back() == '.') c.pop_back();
  }
  return true;
}

// The drive the current directory falls back on: C: when mapped, else the
// lowest mapped drive.
char default_drive(const Drive drives[26]) {
  if (drives['C' - 'A'].mapped) return 'C';
  for (int i = 0; i < 26; ++i)
    if (drives[i].mapped) return char('A' + i);
  return 'C';
}

int linux_to_dos(const Drive drives[26], const std::string& linux_path, DosPath& out) {
  std::vector<std::string> parts;
  if (!split_linux(linux_path, parts, true)) return fail(DOS_ENOPATH);
  int best = -1;
  size_t best_len = 0;
  for (int i = 0; i < 26; ++i) {
    if (!drives[i].mapped) continue;
    for (const std::string* root : {&drives[i].root, &drives[i].real}) {
      std::vector<std::string> rp;
      split_linux(*root, rp, true);
      if (rp.size() > parts.size()) continue;
      bool prefix = true;
      for (size_t k = 0; k < rp.size() && prefix; ++k) prefix = rp[k] == parts[k];
      if (prefix && (best < 0 || rp.size() > best_len)) {
        best = i;
        best_len = rp.size();
      }
    }
  }
  if (best < 0) return fail(DOS_ENOPATH);
  out.drive = char('A' + best);
  out.parts.assign(parts.begin() + long(best_len), parts.end());
  for (auto& c : out.parts) {
    if (c.find('\\') != std::string::npos || !clean_component(c, false)) return fail(DOS_ENOPATH);
  }
  return ok();
}

// The current directory from the Linux working directory, or the default
// drive's root when that lies outside every mapped root.
DosPath initial_cwd(const Drive drives[26]) {
  DosPath p;
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) && linux_to_dos(drives, buf, p) == 0) return p;
  p = DosPath{};
  p.drive = default_drive(drives);
  return p;
}

void install_map(const Drive drives[26]) {
  for (int i = 0; i < 26; ++i) g_state.drives[i] = drives[i];
  g_state.usable = true;
  g_state.cwd = initial_cwd(g_state.drives);
}

int init_from_env() {
  g_state.initialised = true;
  g_state.usable = false;
  const char* env = getenv("TAV_DRIVES");
  Drive drives[26];
  if (env == nullptr || env[0] == '\0') env = "C=/";
  if (!parse_map(env, drives)) return fail(DOS_EINVDRIVE);
  install_map(drives);
  return ok();
}

// Looks for `want` in the Linux directory `dir` as match_at does.
int match_entry(const std::string& dir, const std::string& want, std::string& found) {
  int dfd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail(from_errno(errno, DOS_ENOPATH));
  int r = match_at(dfd, want, found);
  close(dfd);
  return r;
}

}  // namespace

int fail(int code) {
  g_error = code;
  g_errno = g_pending_errno != 0 ? g_pending_errno : errno_of(code);
  g_pending_errno = 0;
  return -1;
}

int fail_with(int code, int err) {
  g_pending_errno = err;
  return fail(code);
}

int ok() {
  g_error = DOS_OK;
  return 0;
}

int from_errno(int err, int io_code) {
  g_pending_errno = err;
  switch (err) {
    case ENOENT:
      return DOS_ENOFILE;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return DOS_ENOPATH;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
    case ENOTEMPTY:
    case EBUSY:
      return DOS_EACCES;
    case EEXIST:
      return DOS_EEXIST;
    case EMFILE:
    case ENFILE:
      return DOS_EMFILE;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return DOS_EDISKFULL;
    case EBADF:
      return DOS_EBADF;
    case EXDEV:
      return DOS_ENOTSAMEDEV;
    case EINVAL:
      return DOS_EINVFUNC;
    default:
      return io_code;
  }
}

int ready() {
  if (!g_state.initialised) init_from_env();
  if (!g_state.usable) return fail(DOS_EINVDRIVE);
  return 0;
}

// Finds `want` in the directory open as dfd: an entry of exactly that name
// wins, else the case-insensitive match that sorts first byte-wise (as
// dos_resolve). 1 with the stored name, 0 when there is none, -1 on error.
int match_at(int dfd, const std::string& want, std::string& found) {
  struct stat st;
  if (fstatat(dfd, want.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    found = want;
    return 1;
  }
  int copy = openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return fail(from_errno(errno, DOS_ENOPATH));
  DIR* d = fdopendir(copy);
  if (d == nullptr) {
    close(copy);
    return fail(from_errno(errno, DOS_ENOPATH));
  }
  bool any = false;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || !name_equal_ci(name, want)) continue;
    if (!any || name < found) found = name;
    any = true;
  }
  closedir(d);
  return any ? 1 : 0;
}

bool clean_name(std::string& c) {
  return clean_component(c, false);
}

bool name_equal_ci(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

int parse_path(const char* dos_path, DosPath& out, bool wild_last) {
  if (ready() != 0) return -1;
  if (dos_path == nullptr) return fail(DOS_EINVFUNC);
  const char* s = dos_path;
  if (*s == '\0') return fail(DOS_ENOPATH);
  DosPath p;
  if (is_letter(s[0]) && s[1] == ':') {
    p.drive = upper(s[0]);
    s += 2;
    if (!g_state.drives[p.drive - 'A'].mapped) return fail(DOS_EINVDRIVE);
    if (!is_sep(*s) && p.drive == g_state.cwd.drive) p.parts = g_state.cwd.parts;
  } else {
    p.drive = g_state.cwd.drive;
    if (!is_sep(*s)) p.parts = g_state.cwd.parts;
  }
  std::vector<std::string> comps;
  std::string cur;
  for (;; ++s) {
    if (*s == '\0' || is_sep(*s)) {
      if (!cur.empty()) comps.push_back(cur);
      cur.clear();
      if (*s == '\0') break;
    } else {
      cur += *s;
    }
  }
  for (size_t i = 0; i < comps.size(); ++i) {
    std::string& c = comps[i];
    if (c == ".") continue;
    if (c == "..") {
      if (!p.parts.empty()) p.parts.pop_back();
      continue;
    }
    if (!clean_component(c, wild_last && i + 1 == comps.size())) return fail(DOS_ENOPATH);
    p.parts.push_back(c);
  }
  out = p;
  return ok();
}

std::string format_path(const DosPath& p) {
  std::string s(1, p.drive);
  s += ":\\";
  for (size_t i = 0; i < p.parts.size(); ++i) {
    if (i) s += '\\';
    s += p.parts[i];
  }
  return s;
}

int resolve_parsed(const DosPath& p, size_t count, bool create_last, std::string& linux_path,
                   bool* exists) {
  const Drive& d = g_state.drives[p.drive - 'A'];
  if (!d.mapped) return fail(DOS_EINVDRIVE);
  std::string cur = d.root;
  struct stat st;
  if (stat(cur.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(DOS_ENOPATH);
  bool found_last = true;
  for (size_t i = 0; i < count; ++i) {
    bool last = i + 1 == count;
    std::string name;
    int r = match_entry(cur, p.parts[i], name);
    if (r < 0) return -1;
    if (r == 0) {
      if (!(last && create_last)) return fail(last ? DOS_ENOFILE : DOS_ENOPATH);
      name = p.parts[i];
      found_last = false;
    }
    cur = (cur == "/" ? "" : cur) + "/" + name;
    if (!last && (stat(cur.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) return fail(DOS_ENOPATH);
  }
  if (exists) *exists = found_last;
  linux_path = cur;
  return ok();
}

int cwd_linux(std::string& out) {
  if (ready() != 0) return -1;
  return resolve_parsed(g_state.cwd, g_state.cwd.parts.size(), false, out);
}

}  // namespace dos_detail

using namespace dos_detail;

int dos_last_error() {
  return g_error;
}

int dos_last_errno() {
  return g_errno;
}

void dos_clear_errno() {
  g_errno = 0;
}

int dos_init() {
  return init_from_env();
}

int dos_set_drive_map(const char* map) {
  if (!g_state.initialised) init_from_env();
  Drive drives[26];
  if (!parse_map(map ? map : "C=/", drives)) return fail(DOS_EINVDRIVE);
  install_map(drives);
  return ok();
}

int dos_resolve(const char* dos_path, std::string& linux_path, bool for_create) {
  DosPath p;
  if (parse_path(dos_path, p) != 0) return -1;
  return resolve_parsed(p, p.parts.size(), for_create, linux_path);
}

int dos_full_path(const char* dos_path, std::string& out) {
  DosPath p;
  if (parse_path(dos_path, p) != 0) return -1;
  out = format_path(p);
  return 0;
}

int dos_from_linux(const char* linux_path, std::string& dos_path) {
  if (ready() != 0) return -1;
  if (linux_path == nullptr) return fail(DOS_EINVFUNC);
  DosPath p;
  if (linux_to_dos(g_state.drives, linux_path, p) != 0) return -1;
  dos_path = format_path(p);
  return 0;
}

int dos_get_cwd(std::string& out) {
  if (ready() != 0) return -1;
  out = format_path(g_state.cwd);
  return ok();
}

int dos_set_cwd(const char* dos_path) {
  DosPath p;
  if (parse_path(dos_path, p) != 0) return -1;
  std::string lp;
  if (resolve_parsed(p, p.parts.size(), false, lp) != 0) {
    if (dos_last_error() == DOS_ENOFILE) fail(DOS_ENOPATH);
    return -1;
  }
  struct stat st;
  if (stat(lp.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(DOS_ENOPATH);
  // The Linux working directory follows, so that programs started from here
  // begin in the same directory.
  if (chdir(lp.c_str()) != 0) return fail(from_errno(errno, DOS_ENOPATH));
  g_state.cwd = p;
  return ok();
}
