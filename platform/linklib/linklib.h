// The comm engine interface (LINKLIB).
//
// A comm task drives the line through one call, COMMINTERFACE: a command and
// seven argument strings go to the comm engine, one reply word comes back.
// Two backends answer it, chosen at start-up: the channel backend, which
// forwards every call to the `tav2comm` engine process over its peer channel,
// and the scripted engine (link_script.h, library tav_link_script), which
// answers in-process for tests and is in no program.
#pragma once

#include <cstdint>
#include <string>

// The caller's reply buffer holds LINK_REPLY_SIZE bytes; the byte after it is
// the caller's too and is never written. A reply is cut to
// LINK_REPLY_SIZE - 1 characters and always ends with a zero byte.
constexpr int LINK_REPLY_SIZE = 128;
constexpr int LINK_ARG_COUNT = 7;

// Sends `command` with its seven arguments to the engine in use and copies its
// reply into `reply`. A null command or argument counts as an empty string.
// Every call charges the platform clock's engine call cost (clock.h), which
// moves virtual time on. Returns 0 when the engine answered; -1 when none
// could be reached (the reply is then empty).
int COMMINTERFACE(char* reply, const char* command, const char* a1, const char* a2, const char* a3,
                  const char* a4, const char* a5, const char* a6, const char* a7);

// A backend: answers one call. argv[0] is the command, argv[1..7] the
// arguments, none of them null. Returns 0 or -1 as COMMINTERFACE does.
struct LinkBackend {
  const char* name;
  int (*call)(const char* const argv[1 + LINK_ARG_COUNT], std::string& reply);
  // The cause of the engine's last failed dial or lost line, as
  // link_engine_cause gives it. Null: the backend knows none.
  bool (*cause)(std::string& cause, bool& hopeless);
};

// Asks the engine in use why its last dial failed or its line went down:
// plain words that name the file or the setting to look at ("host key check
// failed: ... is not the one in ..."), never a secret. *hopeless tells that
// no retry can mend it (the server's key, the key file, the sign-on); a line
// fault (busy, no answer, dropped) is not. The cause stays until the next
// "dial". False, with both cleared, when the engine knows none or cannot be
// reached. This system's own addition to the engine interface: it is not a
// COMMINTERFACE command and costs no engine call.
bool link_engine_cause(std::string* cause, bool* hopeless);

extern const LinkBackend link_channel_backend;  // link_channel.cpp

// Chooses the backend for every later call; nullptr restores the channel
// backend, which is the default.
void link_set_backend(const LinkBackend* backend);
const LinkBackend* link_get_backend();

// ---- The engine's window messages -----------------------------------------------

// Between a comm task's window and the engine's window, besides the calls:
// - TM_ENGINE_UP, engine to task, once after its start: wParam is the
//   engine's window; the task keeps it and answers with WM_COMMAND
//   CMD_ENGINE_ACK (lParam 0) to that window.
// - WM_COMMAND CMD_ENGINE_DONE, engine to task: the engine has ended, after
//   "stopcomm" or when it could not start.
// - WM_CLOSE, task to engine: end now, without CMD_ENGINE_DONE.
enum : uint16_t {
  TM_ENGINE_UP = 0x5050,
  CMD_ENGINE_ACK = 251,
  CMD_ENGINE_DONE = 252,
};

// ---- The channel to the engine process -----------------------------------------

// Names the engine process the channel backend talks to: the instance handle
// that starting `tav2comm` returned (win_load_module, win_exec). Calls go to
// the latest engine attached; 0 detaches. While no engine is attached, or
// after it has ended, calls fail with an empty reply.
void link_attach_engine(uint16_t instance);
uint16_t link_attached_engine();

// Whether the process of the engine attached last is known to have ended:
// its channel has closed (it ended, was killed or crashed). False while it
// runs, and when no engine process is attached (as with the scripted
// engine). Reads the window layer's channel state only.
bool link_engine_gone();

// Names the function called once, from this process's message loop (or from
// within a call that is waiting), when the channel of the engine attached
// last closes; user is handed to it unchanged and stays the caller's. A
// channel of an engine attached earlier calls nothing. nullptr removes it.
// The function must not call into the engine; posting a message is what it
// is for: an engine that was killed after it answered "stopcomm" never
// sends CMD_ENGINE_DONE.
using LinkGoneFn = void (*)(void* user);
void link_on_engine_gone(LinkGoneFn fn, void* user);

// The named library call that carries COMMINTERFACE over a peer channel:
// texts are the command and the seven arguments; ints are the caller's clock
// (clock_now_ms, low and high 32 bits) and its time of day (clock_time, low
// and high 32 bits), so that the engine follows the caller's session clock.
// The reply's first text is the reply word.
constexpr const char* LINK_CALL_NAME = "COMMINTERFACE";
// The named call that carries link_engine_cause: no arguments; the reply's
// value is 1 when the cause is hopeless, its first text the cause (empty:
// none known), at most LINK_CAUSE_MAX bytes.
constexpr const char* LINK_CAUSE_NAME = "COMMCAUSE";
constexpr size_t LINK_CAUSE_MAX = 1024;
enum : int { LINK_INT_NOW_LO, LINK_INT_NOW_HI, LINK_INT_TOD_LO, LINK_INT_TOD_HI, LINK_INT_COUNT };
