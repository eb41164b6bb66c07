// tav2comm: the comm engine program. It announces its window to the comm
// task that started it, answers the task's COMMINTERFACE calls over the peer
// channel with the simulator core, writes the trace, and ends after
// "stopcomm", on WM_CLOSE, or when its task process has gone (its channel
// closes). README.md describes its use.
#include <fcntl.h>
#include <getopt.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "dos.h"
#include "linklib.h"
#include "platform/win/chan.h"
#include "platform/win/clock.h"
#include "platform/win/win.h"
#include "sim_args.h"
#include "sim_core.h"
#include "sim_network.h"
#include "sim_scenario.h"
#include "sim_sftp_settings.h"

namespace {

constexpr uint16_t TM_ENGINE_END = WM_USER + 1;  // posted to itself after "stopcomm"

// The one shared state of the program. The channel handlers, the window procedure and main all
// work on the single instance below, so main has to fill args and scenario before it registers
// handlers or enters the message loop.
struct Engine {
  SimStartArgs args;
  SimScenario scenario;
  SimEngine sim;
  Hwnd self = 0;
  FILE* trace = nullptr;
  // False until the first COMMINTERFACE call has fixed the clock offset. Until then notes are
  // stamped with the engine's own clock, afterwards with the simulator's time.
  bool offset_known = false;
  // Set when the end message has been posted, so that calls arriving after the simulator has
  // stopped do not post it a second time.
  bool ending = false;
};

Engine engine;

// Path callback given to the simulator in sim_start. dos_resolve reports success as 0, which
// becomes true here.
bool resolve_dos(void*, const std::string& name, bool for_create, std::string* path) {
  return dos_resolve(name.c_str(), *path, for_create) == 0;
}

// Moves the lines the simulator has collected into the trace file. The file has to be open by
// then: lines taken while engine.trace is null are dropped.
void flush_trace() {
  std::string lines = sim_take_trace(&engine.sim);
  if (engine.trace && !lines.empty()) {
    std::fwrite(lines.data(), 1, lines.size(), engine.trace);
    // Flushed after each batch, so that the lines already written survive if the process is
    // killed.
    std::fflush(engine.trace);
  }
}

// Time of day as seconds that localtime() breaks down into the session's
// local time (virtual time is local time already).
int64_t display_seconds(int64_t tod) {
  // Outside virtual time tod is ordinary Unix time, which localtime() already breaks down
  // correctly.
  if (clock_mode() != CLOCK_MODE_VIRTUAL) return tod;
  time_t t = time_t(tod);
  struct tm tm {};
  // gmtime_r splits the seconds without any zone shift, and mktime then reads the same fields as
  // local time. For example 36000 gives 10:00; in a zone one hour ahead of UTC mktime returns
  // 32400, which localtime() shows as 10:00 again.
  gmtime_r(&t, &tm);
  // gmtime_r leaves this at 0, meaning standard time. With -1 mktime works out daylight saving
  // itself; otherwise summer times would come out an hour off.
  tm.tm_isdst = -1;
  return int64_t(mktime(&tm));
}

// The session time of a call: the caller's clock when the call carries it.
int64_t call_time(const ChanArgs& args) {
  int64_t now = 0, tod = 0;
  if (args.ints.size() >= LINK_INT_COUNT) {
    // Each 64-bit time arrives as two 32-bit ints. The cast through uint32_t stops a negative low
    // half from spreading its sign into the high half: low -1 with high 0 gives 4294967295, not
    // -1.
    now = int64_t(uint64_t(uint32_t(args.ints[LINK_INT_NOW_LO])) |
                  (uint64_t(uint32_t(args.ints[LINK_INT_NOW_HI])) << 32));
    tod = int64_t(uint64_t(uint32_t(args.ints[LINK_INT_TOD_LO])) |
                  (uint64_t(uint32_t(args.ints[LINK_INT_TOD_HI])) << 32));
  } else {
    // A call with fewer ints carries no times, so the engine's own clock stands in.
    now = clock_now_ms();
    tod = int64_t(clock_time());
  }
  if (!engine.offset_known) {
    // The offset turns session milliseconds into displayed time. tod has whole seconds only, so
    // the millisecond part of now is kept: with now 5250 and a displayed second of 100 the offset
    // is 100000 - 5250 + 250 = 95000, and 5250 + 95000 gives 100.250 s. It is set on the first
    // call only, replacing the one main computed, so that trace times do not jump between calls.
    engine.sim.clock_offset_ms = display_seconds(tod) * 1000 - now + now % 1000;
    engine.offset_known = true;
  }
  return now;
}

// A status reply takes a few milliseconds, as a line adapter's does, and at
// least a millisecond of real time however fast the session clock runs, so
// that a task polling the engine does not spin.
int status_delay_ms() {
  int ms = engine.scenario.status_delay_ms;
  if (clock_mode() == CLOCK_MODE_SCALED) {
    // At scale 10 one real millisecond is 10 session milliseconds, so a configured delay of 5 is
    // raised to 10; at scale 2 it stays 5. A fractional scale is rounded up, 2.5 to 3.
    int floor_ms = int(std::ceil(clock_scale()));
    if (ms < floor_ms) ms = floor_ms;
  }
  return ms;
}

// Handler for each COMMINTERFACE call: it settles the time, lets the simulator run the command,
// writes the trace and fills the reply.
int on_call(Channel*, const char*, const ChanArgs& args, ChanReply* reply, void*) {
  // The simulator gets exactly eight words. Missing ones become empty texts, never null, and extra
  // ones are ignored. The pointers refer to the strings in args, so they hold only during this
  // call.
  const char* argv[8];
  for (int i = 0; i < 8; i++)
    argv[i] = i < int(args.texts.size()) ? args.texts[size_t(i)].c_str() : "";
  int64_t now = call_time(args);
  if (strcasecmp(argv[0], "status") == 0) {
    int delay = status_delay_ms();
    clock_sleep_ms(delay);
    // now was taken before the sleep, so the delay is added by hand; otherwise the simulator would
    // work with a time that has already passed.
    now += delay;
  }
  std::string answer;
  sim_command(&engine.sim, argv, now, answer);
  // Written before the handler returns, so the trace already holds this call's lines when the task
  // gets its answer.
  flush_trace();
  reply->value = 0;
  reply->texts.assign(1, answer);
  if (engine.sim.stopped && !engine.ending) {
    engine.ending = true;
    // Posted rather than done here, so that this handler can still return the reply to the
    // stopping call before the window procedure ends the engine.
    win_post_message(engine.self, TM_ENGINE_END, 0, 0);
  }
  return 1;
}

// Why the last dial failed or the line went down (link_engine_cause).
int on_cause(Channel*, const char*, const ChanArgs&, ChanReply* reply, void*) {
  reply->value = engine.sim.cause_hopeless ? 1 : 0;
  // Cut to the length the link allows; a shorter cause passes whole.
  reply->texts.assign(1, engine.sim.cause.substr(0, LINK_CAUSE_MAX));
  return 1;
}

// Adds a line of the engine's own to the simulator's trace and writes it out at once, together
// with lines still waiting there, such as those from the start.
void note(const std::string& text) {
  sim_note(&engine.sim, engine.offset_known ? engine.sim.now_ms : clock_now_ms(), text);
  flush_trace();
}

LResult engine_proc(Hwnd hwnd, uint16_t msg, WParam wparam, LParam lparam) {
  switch (msg) {
    // The order matters: the task is told while the engine still runs, then destroying the window
    // brings WM_DESTROY, whose quit message ends the loop in main. Final work on the simulator and
    // trace is left to main.
    case TM_ENGINE_END:
      note("stopcomm: the engine tells its task it has ended");
      win_post_message(engine.args.task_window, WM_COMMAND, CMD_ENGINE_DONE, 0);
      win_destroy_window(hwnd);
      return 0;
    case WM_COMMAND:
      // The acknowledgement is only traced; the engine does not wait for it.
      if (wparam == CMD_ENGINE_ACK) note("the task acknowledged the engine");
      return 0;
    case WM_DESTROY:
      win_post_quit_message(0);
      return 0;
  }
  return win_def_window_proc(hwnd, msg, wparam, lparam);
}

// Runs when the channel to the task closes. No CMD_ENGINE_DONE is sent, as the task that would
// receive it has gone.
void on_task_gone(Channel*, void*) {
  note("the task has ended; the engine ends");
  if (engine.self) win_destroy_window(engine.self);
  // Posted here as well, so that the loop ends even when there is no window whose WM_DESTROY would
  // do it.
  win_post_quit_message(0);
}

// The first component of the relative path `path` (below the current
// directory, the task's node directory) that is a symbolic link, or an
// empty text: a link planted there would take the engine's own files
// (trace, dial count, receive journal, the local mailboxes) elsewhere.
std::string linked_component(const std::string& path) {
  // An absolute path does not lie below the node directory, so it is not checked.
  if (path.empty() || path[0] == '/') return "";
  std::string cur;
  // The bound includes path.size() because a path ending in a slash leaves an empty last part
  // there, which is skipped. "a/b" is read at 0 and 2; then at becomes 4, past the size of 3, and
  // the loop ends.
  for (size_t at = 0; at <= path.size();) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return "";  // outside the node directory: the caller's
    cur += (cur.empty() ? "" : "/") + part;
    struct stat st;
    // lstat looks at the link itself, where stat would follow it. A component that does not exist
    // yet counts as no link, so a directory still to be made passes.
    if (lstat(cur.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return cur;
  }
  return "";
}

// A start that cannot go on: say why, and tell the task its engine ended.
int refuse(const std::string& why) {
  std::fprintf(stderr, "tav2comm: %s\n", why.c_str());
  // The window is known only once the start arguments have been parsed. Before that the reason
  // goes to standard error alone.
  if (engine.args.task_window)
    win_post_message(engine.args.task_window, WM_COMMAND, CMD_ENGINE_DONE, 0);
  return 1;
}

const char help_text[] =
    "Usage: tav2comm TASK_WINDOW ENGINE_PARAMS... INT_LEVEL BASE_ADDR [call]\n"
    "  or:  tav2comm --help | --version\n"
    "\n"
    "tav2comm is the comm engine that the comm tasks corvo, halden and pelly\n"
    "start; it is not run by hand. It answers the task's COMMINTERFACE calls like\n"
    "a bisync line adapter and simulates the line and the network's mailbox\n"
    "service behind it. It announces its window to TASK_WINDOW, answers every\n"
    "call, and after \"stopcomm\" tells the task it has ended and ends; it also\n"
    "ends when its task has gone.\n"
    "\n"
    "Without a scenario the mailboxes are in network under the current directory\n"
    "(the task's node directory) and the trace is trace.log in them. A symbolic\n"
    "link in the place of that directory (or of a relative trace's) is refused,\n"
    "and no file of the engine is written through a link.\n"
    "\n"
    "Scenario file (every key optional; times in seconds):\n"
    "  [line]     dial_time, turnaround, send_rate and receive_rate (bytes per\n"
    "             second, 0 at once), status_delay (milliseconds)\n"
    "  [network]  network (corvo, halden, pelly or any; default: by the task's\n"
    "             line, the first word of ENGINE_PARAMS), mailboxes, mailbox (when\n"
    "             a transmission names none), trace, deliver_after_data\n"
    "  [dial]     every dial attempt: result (answer, noanswer, busy, notone,\n"
    "             error, invalid), answer_after, and the points drop, abort and\n"
    "             error (send N [BYTES], receive N [BYTES], online SECONDS)\n"
    "  [dial N]   the N-th dial attempt of the network session, over [dial]\n"
    "  [sftp]     the mailboxes on an SFTP server: server, port, user, key_file,\n"
    "             known_hosts, root, connect_timeout, accept_new_host_key,\n"
    "             max_waiting_names, max_mail_bytes; a server is a real network:\n"
    "             no simulated dial time, ring, turnaround or rates\n"
    "\n"
    "Mailboxes: MAILBOXES/X/waiting holds mail for the node, delivered in name\n"
    "order and then moved to MAILBOXES/X/delivered; MAILBOXES/X/filed gets what\n"
    "the node sent (0001.dat, ...), and MAILBOXES/X/filed.digests the digest of\n"
    "each: the same bytes sent again within 30 days are answered as filed and not\n"
    "filed again, unless the node directory holds RESEND.OK (removed once used).\n"
    "receive.journal in the mailboxes directory notes a delivery under way, so\n"
    "that a killed run's mail is never delivered twice. The engine ends the\n"
    "moment its task does. The Halden network signs a node on only\n"
    "with the id and password of MAILBOXES/X/signon (one line id;password).\n"
    "dial.count in MAILBOXES counts the dial\n"
    "attempts across engine runs; delete it to start again. The scenario,\n"
    "mailboxes, replies and trace in full: tav2comm.md in the documentation\n"
    "(installed in /usr/share/doc/tav2).\n"
    "\n"
    "Environment:\n"
    "  TAV2COMM_SCENARIO  the scenario file (INI); without it every default applies\n"
    "  TAV2COMM_NETWORK   the mailboxes directory, over the scenario's mailboxes\n"
    "  TAV2COMM_TRACE     the trace file, over the scenario's trace\n"
    "  TAV2COMM_MAILBOX   the node's mailbox, over the scenario's mailbox\n"
    "                     (tavhost sets it and TAV2COMM_NETWORK from the task's\n"
    "                     [network NAME])\n"
    "  TAV2COMM_SFTP      the SFTP mailbox service, key = value lines as in [sftp]\n"
    "                     (tavhost sets it from the task's [network NAME])\n"
    "  TAV_TIME_SCALE     the session clock's speed, as for every program of the\n"
    "                     session (10: ten times faster than real time)\n"
    "  TAV_DRIVES         the drive map of the DOS paths the task names\n"
    "\n"
    "Exit status: 0 after a session; 1 when it was not started by a comm task\n"
    "(run by hand, or its TASK_WINDOW is no task's window), or the start\n"
    "arguments, the scenario or the trace file cannot be used (the reason on\n"
    "standard error; the task is told the engine has ended); 2 for an unknown\n"
    "option.\n";

const char version_text[] =
    "tav2comm (TAV II) " TAV_VERSION
    "\n"
    "The comm engine of the TAV II comm tasks, with a simulated line and network.\n";

// An empty variable counts as unset, so it cannot blank out a scenario setting.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // It holds the SFTP key and halden's sign-on for a while: no core dump,
  // nobody may read its memory.
  dos_guard_secrets();
  // Above the range of a character, so it cannot collide with a short option letter.
  enum { OPT_VERSION = 256 };
  const option options[] = {
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, OPT_VERSION},
      {nullptr, 0, nullptr, 0},
  };
  // "+": the start arguments are the task's words, options end before them.
  for (int opt; (opt = getopt_long(argc, argv, "+h", options, nullptr)) != -1;) {
    // Options are answered before the window system and the parent channel are touched, so help
    // and version also work from a plain shell.
    if (opt == 'h') {
      std::fputs(help_text, stdout);
      return 0;
    }
    if (opt == OPT_VERSION) {
      std::fputs(version_text, stdout);
      return 0;
    }
    std::fputs("Try 'tav2comm --help' for more information.\n", stderr);
    return 2;
  }
  win_init("tav2comm", argc, argv);
  std::string err;
  // Tested before the arguments are parsed, so a run by hand gets this message rather than a
  // complaint about its arguments.
  if (!chan_parent())
    return refuse(
        "not started by a comm task: corvo, halden and pelly start the engine; it does "
        "not run on its own (see tav2comm --help)");
  if (!sim_parse_start_args(win_command_line(), &engine.args, &err))
    return refuse(err + " (a comm task starts the engine; see tav2comm --help)");

  // The scenario is loaded first, since each variable after it overwrites one of its settings.
  if (const char* path = env("TAV2COMM_SCENARIO")) {
    if (!sim_load_scenario(path, &engine.scenario, &err)) return refuse(err);
  }
  if (const char* dir = env("TAV2COMM_NETWORK")) engine.scenario.mailboxes = dir;
  if (const char* trace = env("TAV2COMM_TRACE")) engine.scenario.trace = trace;
  if (const char* mailbox = env("TAV2COMM_MAILBOX")) engine.scenario.mailbox = mailbox;
  if (const char* sftp = env("TAV2COMM_SFTP")) {
    // The task's network from the host configuration: its settings replace
    // the scenario's.
    engine.scenario.sftp = SimSftpSettings();
    std::string why = sim_sftp_parse_lines(sftp, &engine.scenario.sftp);
    if (!why.empty()) return refuse("TAV2COMM_SFTP: " + why);
  }
  // This covers settings from the scenario as well as from the variable. Without a server there is
  // no SFTP service and nothing to check.
  if (!engine.scenario.sftp.server.empty()) {
    std::string why = sim_sftp_settings_missing(engine.scenario.sftp);
    if (!why.empty()) return refuse("the SFTP service is not fully set: " + why);
  }
  // Only a fallback: a network named in the scenario wins over the one found from the task's line.
  if (engine.scenario.network.empty())
    engine.scenario.network = sim_network_of_line(engine.args.engine_params)->name;
  // Has to come after the overrides above, because the default trace lies in the mailboxes
  // directory, which TAV2COMM_NETWORK may have changed.
  std::string trace_path = engine.scenario.trace.empty() ? engine.scenario.mailboxes + "/trace.log"
                                                         : engine.scenario.trace;

  // Checks the mailboxes directory and the trace's directory before sim_start and the opening of
  // the trace. For "logs/t.log" the second is "logs/"; for a bare "t.log" find_last_of returns
  // npos, npos + 1 wraps to 0, and the empty text passes.
  for (const std::string& dir :
       {engine.scenario.mailboxes, trace_path.substr(0, trace_path.find_last_of('/') + 1)}) {
    std::string link = linked_component(dir);
    if (!link.empty())
      return refuse("the engine's directory " + link +
                    " is a symbolic link in the node directory (links are not written through)");
  }

  int64_t start_ms = clock_now_ms();
  // A provisional offset from the engine's own clock, for what is traced before the first call.
  // call_time replaces it then.
  engine.sim.clock_offset_ms =
      display_seconds(int64_t(clock_time())) * 1000 - start_ms + start_ms % 1000;
  // From here on the simulator works with the scenario, so every override has to be in place
  // before this call.
  sim_start(&engine.sim, &engine.scenario, resolve_dos, nullptr, start_ms);
  // Appended to, never through a link planted in its place.
  int trace_fd = dos_open_safe_fd(trace_path.c_str(), O_WRONLY | O_CREAT | O_APPEND);
  // Saved at once, because later library calls may change errno before the message is built.
  int trace_err = errno;
  engine.trace = trace_fd >= 0 ? fdopen(trace_fd, "a") : nullptr;
  if (!engine.trace) {
    // Reached with a valid descriptor only when fdopen failed; the descriptor then has no stream
    // to close it. That case is reported as ENOMEM, not with the errno of the open.
    if (trace_fd >= 0) close(trace_fd);
    return refuse("cannot write the trace file " + trace_path + ": " +
                  dos_refusal_text(trace_fd >= 0 ? ENOMEM : trace_err));
  }

  WinClass cls;
  cls.proc = engine_proc;
  cls.instance = win_instance();
  cls.class_name = "TAV2COMM";
  win_register_class(&cls);
  // Created only after the trace is open, since engine_proc writes notes for the messages it
  // handles.
  engine.self =
      win_create_window("TAV2COMM", "tav2comm", WS_OVERLAPPED, CW_USEDEFAULT, CW_USEDEFAULT,
                        CW_USEDEFAULT, CW_USEDEFAULT, 0, win_instance(), nullptr);
  if (!engine.self) return refuse("cannot create the engine window");
  win_show_window(engine.self, win_start_show());

  bool unreachable = false;
  // Handlers are registered before TM_ENGINE_UP is posted below, because the task may call as soon
  // as it knows the engine's window.
  chan_register(LINK_CALL_NAME, on_call, nullptr);
  chan_register(LINK_CAUSE_NAME, on_cause, nullptr);
  if (Channel* parent = chan_parent()) chan_on_close(parent, on_task_gone, nullptr);

  note("start: task window " + std::to_string(engine.args.task_window) + ", parameters \"" +
       engine.args.engine_params + "\", interrupt level \"" + engine.args.int_level +
       "\", base address \"" + engine.args.base_addr + "\"" + (engine.args.call ? ", call" : "") +
       "; engine process " + std::to_string(getpid()) + ", task process " +
       std::to_string(getppid()));
  // Hands the task the engine's window handle. A failed post means that the given number is no
  // window that can be reached.
  if (!win_post_message(engine.args.task_window, TM_ENGINE_UP, engine.self, 0)) {
    note("the task window cannot be reached; the engine ends");
    std::fprintf(stderr, "tav2comm: the task window %u cannot be reached: not a comm task's\n",
                 unsigned(engine.args.task_window));
    // The program does not return here: WM_DESTROY posts the quit message, the loop below takes
    // it, and the simulator and trace are finished in the usual way, with exit status 1.
    win_destroy_window(engine.self);
    unreachable = true;
  }

  WinMsg msg;
  // Ends on 0, the quit message, and also on a negative error result.
  while (win_get_message(&msg, 0, 0, 0) > 0) {
    win_translate_message(&msg);
    win_dispatch_message(&msg);
  }
  sim_finish(&engine.sim, engine.offset_known ? engine.sim.now_ms : clock_now_ms());
  // Flushed after sim_finish, so that lines it adds still reach the file before it is closed.
  flush_trace();
  std::fclose(engine.trace);
  return unreachable ? 1 : 0;
}
