// tavhost's session: owns the host window, answers the host library and the
// tasks' desktop over the channels, starts each task in its node directory
// and follows it until its process ends.
#include "tools/tavhost/run.h"

#include <dirent.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "framework/task.h"
#include "platform/dos/dos.h"
#include "platform/hostlib/channel.h"
#include "platform/hostlib/host_words.h"
#include "platform/win/chan.h"
#include "platform/win/clock.h"
#include "platform/win/win.h"
#include "tools/tavhost/night.h"

// Runs the chosen tasks one after another and acts as their host until each process ends. host_run
// resolves the task words, creates the host window and registers the channel handlers; run_one
// then starts a process and pumps messages until a flag in its Running says to stop. Those flags
// are set from the side: by host_proc for the task's notices, by tick for interrupts and
// deadlines, by on_task_closed when the channel closes and by show_message for fatal reports. All
// of them reach the task through the one global session, whose config and answers must be set
// before a handler can run.
std::vector<std::string> host_task_words(const HostConfig& c, const HostTask& t, int position,
                                         uint16_t hostWindow) {
  HostWords w;
  w.marker = c.marker;
  w.param2 = static_cast<int16_t>(position);
  w.taskList = t.taskList;
  w.unattended = t.unattended;
  w.session = t.session;
  w.pid = t.pid;
  w.taskId = t.id;
  w.hostWindow = static_cast<int16_t>(hostWindow);
  w.audit = t.audit;
  w.update = t.isUpdate;
  w.partnerRecord = t.partnerRecord;
  w.kitDir = t.kitDir;
  return host_words_make(w);
}

// Quotes an empty word as well as one with blanks, since a bare empty word would vanish from the
// command line and shift those after it: the words a, (empty) and b c become a "" "b c".
std::string host_join_words(const std::vector<std::string>& words) {
  std::string s;
  for (const std::string& w : words) {
    if (!s.empty()) s += ' ';
    if (w.empty() || w.find_first_of(" \t") != std::string::npos)
      s += "\"" + w + "\"";
    else
      s += w;
  }
  return s;
}

namespace {

volatile sig_atomic_t interrupts = 0;
volatile sig_atomic_t first_signal = 0;  // the signal of the first interrupt
void on_interrupt(int sig) {
  if (!first_signal) first_signal = sig;
  interrupts = interrupts + 1;
}

void catch_interrupts() {
  struct sigaction sa;
  // The zeroed flags leave out SA_RESTART, so a blocking system call returns early on a signal
  // instead of being resumed.
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

const uint16_t TICK_TIMER = 1;
// Interrupts and both deadlines are looked at once per tick, so they are noticed up to about this
// much late.
const int TICK_MS = 100;

struct Running {
  const HostTask* task = nullptr;
  Hinstance instance = 0;
  bool started = false;
  Hwnd window = 0;
  int ended = 0;
  bool processEnded = false;
  int64_t startDeadline = 0;
  bool timedOut = false;
  int stopsSent = 0;
  int64_t stopDeadline = 0;  // after the first stop request: when the task must have ended
  bool stopTimedOut = false;
  bool fatalReported = false;    // the task reported a FATAL ERROR
  bool kitNotInstalled = false;  // the task reported HOST_MESSAGE_KIT_NOT_INSTALLED
  bool kitPartly = false;        // ... and said its kit was installed in part
  HostMessage verdict;           // its first FATAL ERROR report, else its first ERROR
  std::string facts;             // what it told of itself (host_task_facts)
  bool incomplete = false;       // it ended with TM_ENDED and a non-zero exit status
};

// A visible task window as the host follows it: on a terminal one progress
// line rewritten at every paint. Otherwise a line per phase: a paint that
// shows a kind of line not seen before in the window (its text up to the
// first colon) begins a phase, whose first paint with a text after each
// colon is printed (or its last paint, when the next phase begins first);
// and the last paint when the window closes.
struct WindowView {
  std::string shown;         // caption and canvas of the last paint
  std::string caption;       // the caption last announced
  std::string line;          // the last paint as one line
  std::string printed;       // the last line printed (not on a terminal)
  bool phasePrinted = true;  // the current phase has had its line
  std::set<std::string> labels;
};

struct Session {
  const HostConfig* config = nullptr;
  HostAnswerSource* answers = nullptr;
  Hwnd window = 0;
  Running* current = nullptr;
  bool listAborted = false;
  int interruptedBy = 0;    // the first SIGINT or SIGTERM handled; 0: none
  int fatalTasks = 0;       // tasks of the run that reported a FATAL ERROR
  int incompleteTasks = 0;  // tasks that ended without success (a non-zero exit status)
  int kitTasks = 0;         // tasks of the run whose kit was not installed
  int interruptsHandled = 0;
  bool hostEnabled = true;
  std::map<Hwnd, WindowView> windows;  // what each task window showed
  bool terminal = false;               // standard output is a terminal
  bool progressOpen = false;           // a progress line waits to be rewritten
  std::string run;                     // the run's id in the night file
  std::string night;                   // the task words of the run
  std::string nightFile;               // the night file's DOS path
  int nightTasks = 0;                  // task objects written
  bool nightWarned = false;
  bool logFailed = false;  // a block could not be appended to the log
};

Session session;

// Ends a progress line on the terminal before other output.
void progress_break() {
  if (!session.progressOpen) return;
  fputc('\n', stdout);
  fflush(stdout);
  session.progressOpen = false;
}

// Appends a block to the host's log (a DOS text file: CR LF line ends),
// never through a link in its place. The first failure is said on standard
// error; the run then ends with HOST_EXIT_LOG_FAILED.
void log_block(const std::string& block) {
  dos_clear_errno();
  DosFile* f = dos_fopen(session.config->log.c_str(), "a");
  bool written =
      f && dos_fputs("\n", f) == 0 && dos_fputs(block.c_str(), f) == 0 && dos_fputs("\n", f) == 0;
  int err = dos_last_errno();
  if (f) dos_fclose(f);
  if (written) return;
  if (!session.logFailed) {
    progress_break();
    fprintf(stderr, "tavhost: cannot write the log %s: %s\n", session.config->log.c_str(),
            dos_refusal_text(err).c_str());
  }
  session.logFailed = true;
}

// The host's own line: "tavhost: " and the text on to (stdout or stderr),
// and with the time into the log when logged.
void host_line(FILE* to, bool logged, const char* fmt, va_list ap) {
  char text[2048];
  vsnprintf(text, sizeof text, fmt, ap);
  progress_break();
  fprintf(to, "tavhost: %s\n", text);
  fflush(to);
  if (logged && session.config) {
    log_block(night_iso_time(clock_time()) + " tavhost: " + text);
  }
}

// What the host tells the user as it goes: on standard output.
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  host_line(stdout, false, fmt, ap);
  va_end(ap);
}

// A step of the night (the run's start and end, a task's start and
// verdict): on standard output and in the log.
void note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void note(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  host_line(stdout, true, fmt, ap);
  va_end(ap);
}

// An error or a warning: on standard error and in the log.
void complain(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void complain(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  host_line(stderr, true, fmt, ap);
  va_end(ap);
}

// Tells the user when a task disables or enables the host window.
void note_host_window() {
  bool enabled = win_is_enabled(session.window);
  if (enabled != session.hostEnabled) {
    session.hostEnabled = enabled;
    say("host window %s", enabled ? "enabled again" : "disabled by the task");
  }
}

// Ends the task processes tavhost started and that still run (its children;
// the window layer names them only by instance): SIGTERM, as a user's kill.
void end_own_children() {
  DIR* d = opendir("/proc");
  if (!d) return;
  pid_t me = getpid();
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    // Skips the entries of /proc that are not plain process numbers, such as "self" or "12x".
    if (pid <= 0 || *end) continue;
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE* f = fopen(path, "r");
    if (!f) continue;
    char buf[512];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    // pid (comm) state ppid ...: comm may hold blanks and parentheses.
    const char* close = strrchr(buf, ')');
    // Parsing starts after the last parenthesis: "812 (a) b) S 77" yields state S and parent 77,
    // where the first parenthesis would give the wrong fields. Zombies are passed over because
    // they have already ended.
    char state = 0;
    long ppid = 0;
    if (close && sscanf(close + 1, " %c %ld", &state, &ppid) == 2 && ppid == me && state != 'Z')
      kill(static_cast<pid_t>(pid), SIGTERM);
  }
  closedir(d);
}

const HostTask* task_by_id(int16_t id) {
  for (const HostTask& t : session.config->tasks)
    if (t.id == id) return &t;
  return nullptr;
}

// ---- The host library, answered from the configuration -------------------------

int16_t query_path(void*, const int16_t s[6], char* buffer, int size) {
  // An empty path means there is none: the buffer is still filled from it, but the return value is
  // 0.
  std::string p = host_config_path(*session.config, s);
  host_copy_text(buffer, size, p.c_str());
  return p.empty() ? 0 : 1;
}

void file_notice(void*, const char* path, int16_t mode) {
  say("file %s: %s", mode == 1 ? "archived" : "put in place", path);
}

int16_t get_node_key(void*, int16_t taskId, char* buffer, int size) {
  const HostTask* t = task_by_id(taskId);
  // An unknown task and a task without a key look the same to the caller: 0, with the buffer left
  // as it was.
  if (!t || t->nodeKey.empty()) return 0;
  host_copy_text(buffer, size, t->nodeKey.c_str());
  return 1;
}

void message_notice(void*, int16_t taskId, int16_t kind, int16_t number) {
  say("task %d showed its own %s %d", taskId, host_kind_word(kind), number);
}

int32_t query_value(void*, int16_t, int16_t index, int16_t, int16_t) {
  // A missing index gives 0 and cannot be told apart from a stored 0. The other arguments play no
  // part.
  auto it = session.config->values.find(index);
  return it == session.config->values.end() ? 0 : it->second;
}

int16_t get_root_dir(void*, char* buffer, int size) {
  host_copy_text(buffer, size, session.config->rootDir.c_str());
  return 1;
}

int16_t show_message(void*, int16_t number, int16_t kind, int16_t location, const char* text1,
                     const char* text2, int16_t style, const char* title, const HostContextBlock& c,
                     int16_t lastStatus, int16_t locationCode) {
  HostMessage r = host_message_copy(number, kind, location, text1, text2, style, title, c,
                                    lastStatus, locationCode);
  note_host_window();
  if (r.kind == 3 && session.current) session.current->fatalReported = true;
  if (r.number == HOST_MESSAGE_KIT_NOT_INSTALLED && session.current) {
    session.current->kitNotInstalled = true;
    session.current->kitPartly = r.text2.find(" installed only in part: ") != std::string::npos;
  }
  if (session.current && (r.kind == 3 || r.kind == 2)) {
    HostMessage& v = session.current->verdict;
    if (!v.number || (r.kind == 3 && v.kind != 3)) v = r;
  }
  bool box = false;
  std::string head = host_report_block(*session.config, r, false, 0, clock_time());
  progress_break();
  if (r.style >= 0 && !r.context.unattended) {
    fputs(head.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
  }
  int16_t answer = host_answer_report(r, *session.answers, &box);
  std::string block = host_report_block(*session.config, r, box, answer, clock_time());
  if (box) {
    printf("    User Return : %s\n", host_answer_name(answer));
  } else {
    fputs(block.c_str(), stdout);
    fputc('\n', stdout);
  }
  fflush(stdout);
  log_block(block);
  if (answer == HOST_ANSWER_LISTABORT && !session.listAborted) {
    session.listAborted = true;
    complain("the task list is aborted: no further task will be started");
  }
  return answer;
}

int16_t get_product_name(void*, char* name, int nameSize, char* second, int secondSize) {
  host_copy_text(name, nameSize, session.config->productName.c_str());
  host_copy_text(second, secondSize, session.config->productSecond.c_str());
  return 1;
}

int16_t get_key_prefix(void*, char* buffer, int size) {
  host_copy_text(buffer, size, session.config->keyPrefix.c_str());
  return 1;
}

void task_facts(void*, int16_t taskId, const char* facts) {
  if (session.current && session.current->task->id == taskId) session.current->facts += facts;
}

const HostLibrary config_library = {query_path,     file_notice,  get_node_key, message_notice,
                                    query_value,    get_root_dir, show_message, get_product_name,
                                    get_key_prefix, task_facts};

// ---- The tasks' desktop ------------------------------------------------------------

int on_box(Channel*, const char*, const ChanArgs& args, ChanReply* reply, void*) {
  if (args.ints.size() != 2 || args.texts.size() != 2) return 0;
  uint16_t style = static_cast<uint16_t>(args.ints[1]);
  const char* program = session.current ? session.current->task->program.c_str() : "task";
  progress_break();
  std::string block = std::string("--> Box from ") + program + ": " + args.texts[1] + "\n" +
                      "                " + args.texts[0];
  fputs(block.c_str(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
  HostMessage r;  // a plain box: no task-list rules
  r.style = static_cast<int16_t>(style & 0x0FFF);
  bool shown = false;
  int16_t answer = host_answer_report(r, *session.answers, &shown);
  printf("    User Return : %s\n", host_answer_name(answer));
  fflush(stdout);
  log_block(block + "\n    User Return : " + host_answer_name(answer));
  reply->value = answer;
  return 1;
}

// A canvas as one line: its lines that hold a letter or a digit (not an
// icon's frame), trimmed, three blanks between them; each line's label
// into labels: its row and its text up to the first colon ("5 Copying"; a
// line without a colon, "5 "). *complete tells whether
// every line that has a colon has a text after it.
std::string canvas_line(const std::string& canvas, std::vector<std::string>* labels,
                        bool* complete) {
  *complete = true;
  std::string out;
  size_t pos = 0;
  for (int index = 0; pos <= canvas.size(); index++) {
    size_t nl = canvas.find('\n', pos);
    std::string row = canvas.substr(pos, nl == std::string::npos ? nl : nl - pos);
    pos = nl == std::string::npos ? canvas.size() + 1 : nl + 1;
    bool text = false;
    for (char c : row) text = text || isalnum(static_cast<unsigned char>(c));
    if (!text) continue;
    size_t b = row.find_first_not_of(' '), e = row.find_last_not_of(' ');
    row = row.substr(b, e - b + 1);
    if (!out.empty()) out += "   ";
    out += row;
    if (row.back() == ':') *complete = false;
    size_t colon = row.find(':');
    labels->push_back(std::to_string(index) + " " +
                      (colon == std::string::npos ? "" : row.substr(0, colon)));
  }
  return out;
}

int terminal_columns() {
  struct winsize ws;
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 10) return ws.ws_col;
  return 80;
}

int on_window(Channel*, const char*, const ChanArgs& args, ChanReply*, void*) {
  if (args.ints.size() != 4 || args.texts.size() != 2) return 0;
  Hwnd w = static_cast<Hwnd>(args.ints[0]);
  bool alive = args.ints[1], visible = args.ints[2], iconic = args.ints[3];
  std::string shown =
      visible ? std::string(iconic ? "(minimized) " : "") + args.texts[0] + "\n" + args.texts[1]
              : "";
  WindowView& v = session.windows[w];
  if (shown == v.shown) return 1;
  v.shown = shown;
  if (!alive || !visible) {
    if (!session.terminal && v.line != v.printed && !v.line.empty())
      printf("| %s\n", v.line.c_str());
    say("window %d closed", w);
    session.windows.erase(w);
    return 1;
  }
  std::string caption = std::string(iconic ? "(minimized) " : "") + args.texts[0];
  if (caption != v.caption) {
    say("window %d: %s", w, caption.c_str());
    v.caption = caption;
  }
  std::vector<std::string> labels;
  bool complete = false;
  std::string previous = v.line;
  v.line = canvas_line(args.texts[1], &labels, &complete);
  if (session.terminal) {
    std::string line = "| " + v.line;
    size_t columns = static_cast<size_t>(terminal_columns() - 1);
    if (line.size() > columns) line.resize(columns);
    printf("\r\033[K%s", line.c_str());
    session.progressOpen = true;
  } else {
    bool fresh = false;
    for (const std::string& l : labels) fresh = v.labels.insert(l).second || fresh;
    if (fresh) {
      if (!v.phasePrinted && !previous.empty() && previous != v.printed) {
        printf("| %s\n", previous.c_str());
        v.printed = previous;
      }
      v.phasePrinted = false;
    }
    if (!v.phasePrinted && complete && !v.line.empty()) {
      printf("| %s\n", v.line.c_str());
      v.printed = v.line;
      v.phasePrinted = true;
    }
  }
  fflush(stdout);
  return 1;
}

// ---- The host window ----------------------------------------------------------------

void stop_task(uint16_t message) {
  Running* r = session.current;
  // Before TM_STARTED there is no window to post to. The request is not lost, because host_proc
  // looks at interruptsHandled when the task announces itself.
  if (!r || !r->started || !r->window) return;
  win_post_message(r->window, message, 0, 0);
  say("%s sent to task %d", message == TM_STOP ? "TM_STOP" : "TM_LISTABORT", r->task->id);
  // Only the first request sets the deadline, so a TM_LISTABORT sent later gives the task no extra
  // time. With a stopTimeout of 20 the task has 20000 ms.
  if (r->stopsSent++ == 0)
    r->stopDeadline = clock_now_ms() + static_cast<int64_t>(session.config->stopTimeout) * 1000;
}

void tick() {
  Running* r = session.current;
  while (session.interruptsHandled < interrupts) {
    int n = ++session.interruptsHandled;
    if (n == 1) {
      session.interruptedBy = first_signal;
      session.listAborted = true;
      complain("%s: asking the running task to stop; no further task will be started",
               strsignal(first_signal));
      if (r && r->started) stop_task(TM_STOP);
    } else if (n == 2) {
      complain("interrupted again: sending TM_LISTABORT (once more leaves at once)");
      if (r && r->started) stop_task(TM_LISTABORT);
    } else {
      complain("interrupted a third time: ending the task and leaving (exit status %d)",
               host_interrupted_status(session.interruptedBy));
      end_own_children();
      _exit(host_interrupted_status(session.interruptedBy));
    }
  }
  note_host_window();
  if (!r) return;
  if (!r->started && !r->timedOut && clock_now_ms() > r->startDeadline) {
    r->timedOut = true;
    complain("task %d (%s) did not announce itself within %d seconds", r->task->id,
             r->task->program.c_str(), session.config->startTimeout);
  }
  if (!r->processEnded && !win_program_running(r->instance)) r->processEnded = true;
  if (!r->processEnded && r->stopsSent && !r->stopTimedOut && clock_now_ms() > r->stopDeadline) {
    r->stopTimedOut = true;
    complain("task %d (%s) did not end within %d seconds of the stop request", r->task->id,
             r->task->program.c_str(), session.config->stopTimeout);
  }
}

LResult host_proc(Hwnd h, uint16_t m, WParam w, LParam l) {
  Running* r = session.current;
  switch (m) {
    case TM_STARTED:
      if (r) {
        // A repeated TM_STARTED may change the window, but it does not send the stop requests
        // again.
        bool first = !r->started;
        r->started = true;
        r->window = win_loword(l);
        say("task %d started (window %d)", static_cast<int16_t>(w), r->window);
        // A stop asked for before the task announced itself.
        if (first && session.interruptsHandled >= 1) stop_task(TM_STOP);
        if (first && session.interruptsHandled >= 2) stop_task(TM_LISTABORT);
      }
      return 0;
    case TM_ENDED:
      // Only counted; pumping goes on until the process itself has ended.
      if (r) r->ended++;
      if (win_loword(l) == 1000 && win_hiword(l) == 10)
        say("task %d ended: it cannot run with its node's configuration", static_cast<int16_t>(w));
      else
        say("task %d ended", static_cast<int16_t>(w));
      return 0;
    case WM_TIMER:
      tick();
      return 0;
    case WM_CLOSE:
      return 0;  // the host window goes only with the host
  }
  return win_def_window_proc(h, m, w, l);
}

// The channel of a task's process has closed: the process has ended. A late
// notice of an earlier task must not end the current one.
void on_task_closed(Channel* ch, void*) {
  Running* r = session.current;
  // Both tests are needed: the channel must belong to the current program, and that program must
  // no longer be running.
  if (r && win_program_channel(r->instance) == ch && !win_program_running(r->instance))
    r->processEnded = true;
}

bool setup_host_window() {
  WinClass cls;
  cls.proc = host_proc;
  cls.instance = win_instance();
  cls.class_name = "TavHost";
  // A tavhost already running has registered the class for every later
  // instance: the registration is then refused and its class is used.
  win_register_class(&cls);
  session.window =
      win_create_window("TavHost", "tavhost", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                        CW_USEDEFAULT, CW_USEDEFAULT, 0, win_instance(), nullptr);
  if (!session.window) return false;
  // Without the timer tick would not run, and interrupts and deadlines would go unnoticed, so a
  // failure here counts as no host window.
  return win_set_timer(session.window, TICK_TIMER, TICK_MS, nullptr) != 0;
}

void pump_until(bool (*done)(Running&), Running& r) {
  WinMsg m;
  // The condition is tested between messages, and win_get_message may block. The timer keeps
  // messages coming, so a flag set elsewhere is seen soon after.
  while (!done(r)) {
    int got = win_get_message(&m, 0, 0, 0);
    if (got <= 0) break;
    win_dispatch_message(&m);
  }
}

// The task's cause with the Linux paths of its network's files named as
// the configuration names them (DOS paths).
std::string dos_names(const HostTask& t, std::string text) {
  auto net = session.config->networks.find(t.network);
  if (t.network.empty() || net == session.config->networks.end()) return text;
  for (const auto& kv : net->second.settings) {
    if (strcasecmp(kv.first.c_str(), "key_file") && strcasecmp(kv.first.c_str(), "known_hosts"))
      continue;
    std::string linux_path;
    if (dos_resolve(kv.second.c_str(), linux_path, true) != 0 || linux_path.empty()) continue;
    for (size_t at = text.find(linux_path); at != std::string::npos;
         at = text.find(linux_path, at + kv.second.size()))
      text.replace(at, linux_path.size(), kv.second);
  }
  return text;
}

// The words of a report as a cause: its text and its descriptions.
std::string report_words(const HostMessage& m) {
  std::string s = host_message_text(*session.config, m.number);
  for (const std::string* d : {&m.text1, &m.text2}) {
    std::string one;
    for (char c : *d) one += c == '\r' || c == '\n' ? ' ' : c;
    if (!one.empty()) s += (s.empty() ? "" : ": ") + one;
  }
  return s;
}

// What a task that ran did, from what the host saw and what it told: its
// outcome, verdict and reason.
void judge(const Running& r, NightTask* n) {
  night_take_facts(r.facts, n);
  if (n->network.empty()) n->network = r.task->network;
  if (r.verdict.number) n->message = r.verdict.number;
  std::string cause = dos_names(*r.task, n->cause);
  if (!n->outcome.empty()) {
    if (!cause.empty()) n->reason += "; " + cause;
    return;  // killed, stopped, failed by the host
  }
  if (session.interruptedBy && r.stopsSent) {
    n->outcome = "stopped";
    n->reason = std::string("stopped by SIG") + sigabbrev_np(session.interruptedBy);
  } else if (r.kitNotInstalled) {
    n->outcome = r.kitPartly ? "partial" : "failed";
    n->reason = r.verdict.text2;
  } else if (r.fatalReported || r.verdict.number) {
    n->outcome = "failed";
    n->reason = !cause.empty() ? cause : report_words(r.verdict);
    return;
  } else if (r.incomplete) {
    n->outcome = "failed";
    n->reason = "its exchange did not complete (exit status " + std::to_string(n->exit) + ")";
  } else if (n->comm && n->sent.empty() && n->received.empty()) {
    n->outcome = "quiet";
    n->reason = "nothing was sent and nothing received";
  } else if (n->statements == 0) {
    n->outcome = "quiet";
    n->reason = "no statement was written";
  } else {
    n->outcome = "ok";
  }
  if (!cause.empty() && n->outcome != "ok") n->reason += "; " + cause;
}

// Runs one task; true when it ended with TM_ENDED. *n gets what the host
// knows of its run (outcome set when the host failed, stopped or ended it).
bool run_one(const HostTask& t, int position, NightTask* n) {
  Running r;
  r.task = &t;
  std::string linux_dir;
  if (t.nodeDir.empty()) {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
    linux_dir = cwd;
  } else if (dos_resolve(t.nodeDir.c_str(), linux_dir) != 0 || !dos_is_dir(t.nodeDir.c_str())) {
    complain("task %d (%s) cannot be started: its node directory %s does not exist", t.id,
             t.program.c_str(), t.nodeDir.c_str());
    n->outcome = "failed";
    n->reason = "its node directory " + t.nodeDir + " does not exist";
    return false;
  }
  for (const std::string& missing : host_missing_settings(*session.config, t)) {
    complain("warning: task %d (%s): %s", t.id, t.program.c_str(), missing.c_str());
  }
  std::string args = host_join_words(host_task_words(*session.config, t, position, session.window));
  // A comm task's network from [network NAME] reaches its engine in the
  // environment; a task without one leaves the engine on its own settings.
  std::string network, mailbox, mailboxes, network_error;
  if (!host_network_settings(*session.config, t, &network, &network_error) ||
      !host_network_mailboxes(*session.config, t, &mailbox, &mailboxes, &network_error)) {
    complain("task %d (%s) cannot be started: %s", t.id, t.program.c_str(), network_error.c_str());
    n->outcome = "failed";
    n->reason = network_error;
    return false;
  }
  char here[4096];
  if (!getcwd(here, sizeof here) || chdir(linux_dir.c_str()) != 0) {
    complain("task %d (%s) cannot be started: cannot enter %s", t.id, t.program.c_str(),
             linux_dir.c_str());
    n->outcome = "failed";
    n->reason = "its node directory " + t.nodeDir + " cannot be entered";
    return false;
  }
  // Set only around the start, so that no later task inherits them.
  const std::pair<const char*, const std::string*> env[] = {{"TAV2COMM_SFTP", &network},
                                                            {"TAV2COMM_MAILBOX", &mailbox},
                                                            {"TAV2COMM_NETWORK", &mailboxes}};
  std::string outer[3];
  bool had[3] = {};
  for (int i = 0; i < 3; i++) {
    const char* before = getenv(env[i].first);
    had[i] = before != nullptr;
    outer[i] = before ? before : "";
    if (!env[i].second->empty()) setenv(env[i].first, env[i].second->c_str(), 1);
  }
  note("starting task %d: %s %s", t.id, t.program.c_str(), args.c_str());
  session.current = &r;
  r.startDeadline = clock_now_ms() + static_cast<int64_t>(session.config->startTimeout) * 1000;
  // Ctrl-C at the terminal reaches the whole process group; the task must
  // leave it to the host, which turns it into TM_STOP. An ignored signal
  // stays ignored in the started program.
  signal(SIGINT, SIG_IGN);
  r.instance = win_load_own_program(t.program.c_str(), args.c_str(), SW_SHOWNORMAL);
  for (int i = 0; i < 3; i++) {
    if (env[i].second->empty()) continue;
    if (had[i])
      setenv(env[i].first, outer[i].c_str(), 1);
    else
      unsetenv(env[i].first);
  }
  catch_interrupts();
  if (chdir(here) != 0) complain("cannot go back to %s", here);
  if (r.instance < 32) {
    session.current = nullptr;
    complain("task %d (%s) cannot be started: %s", t.id, t.program.c_str(),
             r.instance == 2 ? "program not found" : "the start failed");
    n->outcome = "failed";
    n->reason = r.instance == 2 ? "program " + t.program + " not found" : "the start failed";
    return false;
  }
  if (Channel* ch = win_program_channel(r.instance)) chan_on_close(ch, on_task_closed, nullptr);
  pump_until([](Running& x) { return x.processEnded || x.timedOut || x.stopTimedOut; }, r);
  bool ok = false;
  if (r.timedOut || r.stopTimedOut) {
    complain("task %d (%s) failed: %s; ending it", t.id, t.program.c_str(),
             r.timedOut ? "it never announced itself" : "it did not stop when asked");
    end_own_children();
    if (win_wait_program(r.instance, 5000, nullptr) != 1)
      complain("task %d (%s) is still running", t.id, t.program.c_str());
    if (r.timedOut) session.listAborted = true;
    n->outcome = "killed";
    n->reason = r.timedOut ? "it never announced itself; ended by the host"
                           : "it did not stop when asked; ended by the host";
  } else {
    // Notices the task posted just before it ended are still in the queue.
    WinMsg m;
    while (win_peek_message(&m, 0, 0, 0, PM_REMOVE) > 0) win_dispatch_message(&m);
    int status = 0;
    int w = win_wait_program(r.instance, 5000, &status);
    if (w == 1) n->exit = status;
    if (w == 1 && status >= 128) {
      complain("task %d (%s) crashed (signal %d)", t.id, t.program.c_str(), status - 128);
      n->outcome = "killed";
      n->reason = std::string("it was ended by SIG") + sigabbrev_np(status - 128);
    } else if (!r.started) {
      complain("task %d (%s) failed: it ended without announcing itself", t.id, t.program.c_str());
      n->outcome = "failed";
      n->reason = "it ended without announcing itself";
    } else if (!r.ended) {
      complain("task %d (%s) failed: it ended without TM_ENDED", t.id, t.program.c_str());
      n->outcome = "failed";
      n->reason = "it ended without TM_ENDED";
    } else {
      ok = true;
      // It ran to its end, but says it did not do its work: a comm task
      // whose exchange did not complete.
      r.incomplete = w == 1 && status != 0;
    }
  }
  judge(r, n);
  if (ok && r.incomplete) {
    session.incompleteTasks++;
    complain(
        "task %d (%s) finished without success (exit status %d): its exchange did not "
        "complete",
        t.id, t.program.c_str(), n->exit);
  } else if (ok) {
    note("task %d (%s) finished (exit status %d)", t.id, t.program.c_str(), n->exit);
  }
  if (r.fatalReported) {
    session.fatalTasks++;
    complain("task %d (%s) reported a fatal error%s%s", t.id, t.program.c_str(),
             n->reason.empty() ? "" : ": ", n->reason.c_str());
  }
  if (r.kitNotInstalled) {
    session.kitTasks++;
    complain("task %d (%s) did not install its kit%s%s", t.id, t.program.c_str(),
             n->reason.empty() ? "" : ": ", n->reason.c_str());
  }
  note_host_window();
  if (!win_is_enabled(session.window)) {
    complain("the task left the host window disabled; enabling it");
    win_enable_window(session.window, true);
    session.hostEnabled = true;
  }
  session.current = nullptr;
  return ok;
}

// Appends a line to the night file; a failure is said once.
bool night_write(const std::string& line) {
  std::string error;
  if (night_append(session.nightFile, line, &error)) return true;
  if (!session.nightWarned) complain("%s", error.c_str());
  session.nightWarned = true;
  return false;
}

// The end of a task the run started: its summary line in the log and its
// object in the night file.
void record_task(const NightTask& n) {
  note("%s", night_summary_line(n).c_str());
  if (night_write(night_task_json(n, session.run, session.night))) session.nightTasks++;
}

}  // namespace

int host_run(const HostConfig& config, const std::vector<std::string>& words,
             HostRunOptions& options) {
  std::vector<const HostTask*> tasks;
  for (const std::string& w : words) {
    const HostTask* t = host_config_find_task(config, w);
    if (!t) {
      fprintf(stderr, "tavhost: no task %s in the configuration\n", w.c_str());
      return HOST_EXIT_USAGE;
    }
    tasks.push_back(t);
  }
  session.config = &config;
  session.answers = &options.answers;
  if (!setup_host_window()) {
    fprintf(stderr, "tavhost: cannot create the host window\n");
    return HOST_EXIT_USAGE;
  }
  host_channel_serve(&config_library, nullptr);
  chan_register(HOST_CALL_BOX, on_box, nullptr);
  chan_register(HOST_CALL_WINDOW, on_window, nullptr);
  catch_interrupts();
  session.terminal = isatty(STDOUT_FILENO);

  std::string list;
  for (const HostTask* t : tasks)
    list += (list.empty() ? "" : ", ") + std::to_string(t->id) + " (" +
            (t->name.empty() ? t->program : t->name) + ")";
  if (geteuid() == 0)
    complain(
        "running as root: every task and its engine run as root too, and whoever may write "
        "below the product's directories could have root write where they choose; run it as "
        "the product's user, as the nightly service does (tav)");
  time_t runStart = clock_time();
  int64_t runBegan = clock_now_ms();
  session.run = night_iso_time(runStart) + "/" + std::to_string(getpid());
  session.night.clear();
  for (const std::string& w : words) session.night += (session.night.empty() ? "" : " ") + w;
  session.nightFile = night_file_path(config.log);
  session.nightTasks = 0;
  note("run started (process %d): configuration %s; tasks %s; night file %s",
       static_cast<int>(getpid()), options.configPath.c_str(), list.c_str(),
       session.nightFile.c_str());
  int failed = 0;
  for (size_t i = 0; i < tasks.size(); i++) {
    if (session.listAborted) {
      if (session.interruptedBy)
        complain("task %d not started: the run was interrupted (SIG%s)", tasks[i]->id,
                 sigabbrev_np(session.interruptedBy));
      else
        complain("task %d not started: the task list was aborted", tasks[i]->id);
      failed++;
      continue;
    }
    NightTask n;
    n.index = static_cast<int>(i + 1);
    n.id = tasks[i]->id;
    n.program = tasks[i]->program;
    n.node = tasks[i]->nodeKey;
    n.dir = tasks[i]->nodeDir;
    n.start = clock_time();
    int64_t began = clock_now_ms();
    if (!run_one(*tasks[i], static_cast<int>(i + 1), &n)) failed++;
    n.end = clock_time();
    n.seconds = static_cast<double>(clock_now_ms() - began) / 1000;
    record_task(n);
  }
  int status = HOST_EXIT_OK;
  const char* why = "every task ended";
  if (session.interruptedBy) {
    status = host_interrupted_status(session.interruptedBy);
    why = "interrupted";
  } else if (failed) {
    status = HOST_EXIT_TASK_FAILED;
    why = "a task did not run to its end";
  } else if (session.kitTasks) {
    status = HOST_EXIT_KIT_NOT_INSTALLED;
    why = "an update task did not install its kit";
  } else if (session.fatalTasks) {
    status = HOST_EXIT_FATAL_REPORTED;
    why = "a task reported a fatal error";
  } else if (session.incompleteTasks) {
    status = HOST_EXIT_FATAL_REPORTED;
    why = "a task's exchange did not complete";
  } else if (session.logFailed) {
    status = HOST_EXIT_LOG_FAILED;
    why = "the log could not be written";
  }
  (status == HOST_EXIT_OK ? note : complain)("run ended: exit status %d (%s)", status, why);
  time_t ended = clock_time();
  night_write(night_run_json(session.run, session.night, runStart, ended,
                             static_cast<double>(clock_now_ms() - runBegan) / 1000, status,
                             session.interruptedBy, session.nightTasks));
  return status;
}

int host_interrupted_status(int sig) {
  return 128 + sig;
}
