// Set-up of the window layer: program name, command line, handle block, the
// per-program lock files that tell of a previous instance, and the classes
// that earlier instances registered.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/win/win_internal.h"

#ifdef TAV_WIN_WITH_DOS
#include "platform/dos/dos.h"
#endif

namespace {

struct InitState {
  bool ready = false;
  std::string program;
  std::string command_line;
  uint16_t show = SW_SHOWNORMAL;
  WinHandleBlock block;
  // Lock file of this instance.
  bool locked = false;
  int lock_fd = -1;
  std::string lock_program;
  std::string lock_path;
  Hinstance previous = 0;
  std::string exe;     // real path of the executable
  uintptr_t base = 0;  // load address of the module holding this layer
};

InitState g_init;
WinState g_state;

std::string exe_path() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = 0;
  return buf;
}

std::string base_name(const std::string& path) {
  size_t p = path.find_last_of('/');
  return p == std::string::npos ? path : path.substr(p + 1);
}

// Lock-file names keep letters, digits, '_', '-' and '.' of the program name,
// in lower case (program names are DOS names, case does not matter).
std::string lock_name(const std::string& program) {
  std::string out;
  for (char c : program) {
    unsigned char u = static_cast<unsigned char>(c);
    if (isalnum(u) || c == '_' || c == '-' || c == '.') out += static_cast<char>(tolower(u));
  }
  return out.empty() ? std::string("program") : out;
}

std::string runtime_dir() {
  const char* d = getenv("TAV_RUNTIME_DIR");
  if (d && *d) return d;
  const char* x = getenv("XDG_RUNTIME_DIR");
  if (x && *x) return std::string(x) + "/tav";
  return "/tmp/tav-" + std::to_string(getuid());
}

void make_dirs(const std::string& dir) {
  std::string cur;
  size_t i = 0;
  while (i <= dir.size()) {
    size_t j = dir.find('/', i);
    if (j == std::string::npos) j = dir.size();
    cur = dir.substr(0, j);
    if (!cur.empty()) mkdir(cur.c_str(), 0700);
    i = j + 1;
  }
}

// The lock files tell which code a later instance runs for a class, so
// they are only trusted in a directory that no other user can write to.
bool private_dir(const std::string& dir) {
  struct stat st;
  return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
         (st.st_mode & 022) == 0;
}

uintptr_t module_base(const void* addr) {
  Dl_info info;
  if (dladdr(addr, &info) == 0) return 0;
  return reinterpret_cast<uintptr_t>(info.dli_fbase);
}

std::string exe_identity() {
  struct stat st;
  if (stat(g_init.exe.c_str(), &st) != 0) return g_init.exe;
  return g_init.exe + " " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_mtime);
}

std::string read_all(int fd) {
  std::string s;
  char buf[4096];
  off_t off = 0;
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof buf, off);
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return s;
}

// Calls fn(text of the lock file) for every other live instance of the program.
template <class Fn>
void for_each_other_instance(Fn fn) {
  std::string dir = runtime_dir();
  std::string prefix = lock_name(g_init.lock_program) + ".";
  if (!private_dir(dir)) return;
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".lock") != 0) continue;
    std::string mid = name.substr(prefix.size(), name.size() - prefix.size() - 5);
    if (mid.empty() || mid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string path = dir + "/" + name;
    if (path == g_init.lock_path) continue;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid()) {
      close(fd);  // not one of ours: never trusted
      continue;
    }
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
      // Nobody holds it: left behind by an instance that ended.
      unlink(path.c_str());
      close(fd);
      continue;
    }
    std::string text = read_all(fd);
    close(fd);
    if (!fn(text)) break;
  }
  closedir(d);
}

void take_lock() {
  if (g_init.locked && g_init.lock_program == g_init.program) return;
  if (g_init.lock_fd >= 0) {
    unlink(g_init.lock_path.c_str());
    close(g_init.lock_fd);
    g_init.lock_fd = -1;
  }
  g_init.locked = true;
  g_init.lock_program = g_init.program;
  g_init.previous = 0;
  std::string dir = runtime_dir();
  make_dirs(dir);
  if (!private_dir(dir)) {
    fprintf(stderr, "window layer: %s is not a directory of this user's alone; no instance check\n",
            dir.c_str());
    return;
  }
  g_init.lock_path =
      dir + "/" + lock_name(g_init.program) + "." + std::to_string(getpid()) + ".lock";
  // Made, locked and filled under another name, then renamed: a file under
  // the lock-file name is always complete and locked while its instance lives.
  std::string tmp = g_init.lock_path + ".new";
  std::string head =
      "instance " + std::to_string(win_instance()) + "\nexe " + exe_identity() + "\n";
  int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size()) &&
      rename(tmp.c_str(), g_init.lock_path.c_str()) == 0) {
    g_init.lock_fd = fd;
    static bool cleanup_set = false;
    if (!cleanup_set) {
      cleanup_set = true;
      static pid_t owner = getpid();
      atexit([] {
        if (getpid() == owner && g_init.lock_fd >= 0) unlink(g_init.lock_path.c_str());
      });
    }
  } else {
    if (fd >= 0) close(fd);
    unlink(tmp.c_str());
    fprintf(stderr, "window layer: cannot hold lock file %s\n", g_init.lock_path.c_str());
  }
  for_each_other_instance([](const std::string& text) {
    long inst = 0;
    if (sscanf(text.c_str(), "instance %ld", &inst) != 1 || inst <= 0) inst = 1;
    g_init.previous = static_cast<Hinstance>(inst);
    return false;
  });
}

}  // namespace

WinState& win_state() {
  win_ensure_init();
  return g_state;
}

void win_ensure_init() {
  if (!g_init.ready) win_init(nullptr, 0, nullptr);
}

int win_init(const char* program, int argc, char** argv) {
  if (g_init.ready) {
    if (program && *program && g_init.program != program) {
      g_init.program = program;
      if (g_init.locked) take_lock();
    }
    return 1;
  }
  g_init.ready = true;
  clock_init();
  g_init.exe = exe_path();
  g_init.base = module_base(reinterpret_cast<const void*>(&win_init));
  g_init.program = program && *program ? program : base_name(g_init.exe);

  // Handle block: handed down by the parent, or the whole range.
  const char* blk = getenv("TAV_HWND_BLOCK");
  unsigned lo = 0, hi = 0;
  if (blk && sscanf(blk, "%u:%u", &lo, &hi) == 2 && lo >= 32 && hi > lo + 4 && hi <= 0xFFF0) {
    g_init.block.lo = static_cast<Hwnd>(lo);
    g_init.block.hi = static_cast<Hwnd>(hi);
    g_init.block.own_hi = static_cast<Hwnd>(lo + (hi - lo) / 4);
  } else {
    g_init.block.lo = 0x0020;
    g_init.block.hi = 0xFFF0;
    g_init.block.own_hi = 0x1020;
  }
  unsetenv("TAV_HWND_BLOCK");

  const char* cmd = getenv("TAV_CMDLINE");
  if (cmd) {
    g_init.command_line = cmd;
  } else if (argv) {
    for (int i = 1; i < argc && argv[i]; i++) {
      if (i > 1) g_init.command_line += ' ';
      g_init.command_line += argv[i];
    }
  }
  unsetenv("TAV_CMDLINE");
  const char* show = getenv("TAV_SHOW");
  if (show && *show) g_init.show = static_cast<uint16_t>(atoi(show));
  unsetenv("TAV_SHOW");

  chan_setup_from_env();
  win_desktop_init_from_env();
#ifdef TAV_WIN_WITH_DOS
  dos_set_sleep_hook(clock_sleep_ms);
#endif
  take_lock();
  return 1;
}

const char* win_program_name() {
  win_ensure_init();
  return g_init.program.c_str();
}

Hinstance win_instance() {
  win_ensure_init();
  return g_init.block.lo;
}

Hinstance win_previous_instance() {
  win_ensure_init();
  take_lock();
  return g_init.previous;
}

const char* win_command_line() {
  win_ensure_init();
  return g_init.command_line.c_str();
}

uint16_t win_start_show() {
  win_ensure_init();
  return g_init.show;
}

const WinHandleBlock& win_handle_block() {
  win_ensure_init();
  return g_init.block;
}

Hwnd win_alloc_handle() {
  WinState& s = win_state();
  const WinHandleBlock& b = g_init.block;
  unsigned span = b.own_hi - b.lo;
  if (s.next_handle < b.lo || s.next_handle >= b.own_hi) s.next_handle = b.lo;
  for (unsigned i = 0; i < span; i++) {
    Hwnd h = s.next_handle;
    s.next_handle = static_cast<Hwnd>(h + 1 >= b.own_hi ? b.lo : h + 1);
    if (!s.windows.count(h)) return h;
  }
  return 0;
}

std::string win_lower(const char* s) {
  std::string out = s ? s : "";
  for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

// ---- Classes ------------------------------------------------------------------

// A class is recorded in the lock file as
// "class <style> <proc offset> <icon> <cursor> <background> <name>", the
// procedure as its offset in the module that holds this layer: later
// instances run the same executable, so the same offset is the same code.
static void share_class(const WinClassRec& c) {
  if (g_init.lock_fd < 0 || g_init.base == 0) return;
  uintptr_t p = reinterpret_cast<uintptr_t>(c.proc);
  if (module_base(reinterpret_cast<const void*>(c.proc)) != g_init.base) return;
  char line[512];
  int n = snprintf(line, sizeof line, "class %u %lx %u %u %u %s\n", c.style,
                   static_cast<unsigned long>(p - g_init.base), c.icon, c.cursor, c.background,
                   c.name.c_str());
  if (n > 0 && n < static_cast<int>(sizeof line)) {
    off_t end = lseek(g_init.lock_fd, 0, SEEK_END);
    if (pwrite(g_init.lock_fd, line, static_cast<size_t>(n), end) < 0) {
      // Not shared; later instances register it themselves.
    }
  }
}

static bool shared_class(const char* name, WinClassRec* out) {
  take_lock();
  if (g_init.base == 0) return false;
  std::string want = win_lower(name), me = "exe " + exe_identity() + "\n";
  bool found = false;
  for_each_other_instance([&](const std::string& text) {
    if (text.find(me) == std::string::npos) return true;  // another build of the program
    size_t pos = 0;
    while ((pos = text.find("\nclass ", pos)) != std::string::npos) {
      pos += 1;
      size_t end = text.find('\n', pos);
      std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      unsigned style, icon, cursor, bg;
      unsigned long off;
      int used = 0;
      if (sscanf(line.c_str(), "class %u %lx %u %u %u %n", &style, &off, &icon, &cursor, &bg,
                 &used) == 5 &&
          used > 0 && win_lower(line.c_str() + used) == want) {
        out->name = line.substr(static_cast<size_t>(used));
        out->style = static_cast<uint16_t>(style);
        out->proc = reinterpret_cast<WndProc>(g_init.base + off);
        out->icon = static_cast<Hicon>(icon);
        out->cursor = static_cast<Hcursor>(cursor);
        out->background = static_cast<uint16_t>(bg);
        found = true;
        return false;
      }
    }
    return true;
  });
  return found;
}

WinClassRec* win_find_class(const char* name) {
  WinState& s = win_state();
  std::string key = win_lower(name);
  auto it = s.classes.find(key);
  if (it != s.classes.end()) return it->second.get();
  WinClassRec rec;
  if (!shared_class(name, &rec)) return nullptr;
  auto p = std::make_unique<WinClassRec>(rec);
  WinClassRec* r = p.get();
  s.classes[key] = std::move(p);
  // This instance passes the class on in turn: it stays known to later
  // instances after the one that registered it has ended.
  share_class(*r);
  return r;
}

int win_register_class(const WinClass* cls) {
  WinState& s = win_state();
  if (!cls || !cls->proc || !cls->class_name || !*cls->class_name) return 0;
  std::string key = win_lower(cls->class_name);
  if (s.classes.count(key)) return 0;
  // An earlier instance has it: this instance takes the class over at once,
  // so that its windows of the class do not depend on that instance still
  // running when they are created.
  if (win_find_class(cls->class_name)) return 0;
  auto rec = std::make_unique<WinClassRec>();
  rec->name = cls->class_name;
  rec->style = cls->style;
  rec->proc = cls->proc;
  rec->icon = cls->icon;
  rec->cursor = cls->cursor;
  rec->background = cls->background;
  share_class(*rec);
  s.classes[key] = std::move(rec);
  return 1;
}

void win_reset() {
  WinState& s = win_state();
  s.windows.clear();
  s.order.clear();
  s.classes.clear();
  s.queue.clear();
  s.quit = false;
  s.quit_code = 0;
  s.timers.clear();
  s.resources = nullptr;
  s.next_handle = 0;
  if (g_init.lock_fd >= 0) {
    // Registrations recorded for later instances go too.
    if (ftruncate(g_init.lock_fd, 0) == 0) {
      std::string head =
          "instance " + std::to_string(win_instance()) + "\nexe " + exe_identity() + "\n";
      if (pwrite(g_init.lock_fd, head.data(), head.size(), 0) < 0) {
      }
    }
  }
}
