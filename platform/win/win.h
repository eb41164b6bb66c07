// The window layer: classes and windows, the message loop, timers, message
// boxes, resources, painting and programs.
//
// Every task is a single-threaded program driven by its message loop. Windows
// are named by 16-bit handles that are unique among all processes of one host
// session: each process owns a block of handle values, and a message for a
// window of another process travels over the peer channels (chan.h) to the
// process that owns it, through intermediate processes if need be.
//
// Message numbers, styles and answers keep the values the tasks rely on.
// The message loop hands out, in this order: posted messages, WM_QUIT after
// win_post_quit_message(), WM_PAINT for a visible window that needs painting,
// WM_TIMER for a due timer. Messages sent from other processes are served
// inside win_get_message, win_peek_message and every wait for a reply.
//
// The desktop (desktop.h) stands for the user: it answers boxes, presses
// dialog buttons, picks system-menu items and keeps a log of every box and
// beep. Window canvases keep the text each window shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win/chan.h"
#include "platform/win/clock.h"

using Hwnd = uint16_t;       // window handle; 0 is none
using Hinstance = uint16_t;  // program instance; values below 32 are start errors
using Hicon = uint16_t;      // icon handle; 0 is none
using Hcursor = uint16_t;
using Hdc = uint16_t;    // device context of one window
using Hmenu = uint16_t;  // a window's system menu
using WParam = uint16_t;
using LParam = int32_t;
using LResult = int32_t;

using WndProc = LResult (*)(Hwnd hwnd, uint16_t msg, WParam wparam, LParam lparam);
using DlgProc = int (*)(Hwnd dlg, uint16_t msg, WParam wparam, LParam lparam);  // TRUE if handled
using TimerProc = void (*)(Hwnd hwnd, uint16_t msg, uint16_t id, uint32_t time);

inline LParam win_make_lparam(uint16_t low, uint16_t high) {
  return static_cast<LParam>(static_cast<uint32_t>(low) | (static_cast<uint32_t>(high) << 16));
}
inline uint16_t win_loword(LParam v) {
  return static_cast<uint16_t>(static_cast<uint32_t>(v));
}
inline uint16_t win_hiword(LParam v) {
  return static_cast<uint16_t>(static_cast<uint32_t>(v) >> 16);
}

// ---- Messages ----------------------------------------------------------------

enum : uint16_t {
  WM_NULL = 0x0000,
  WM_CREATE = 0x0001,
  WM_DESTROY = 0x0002,
  WM_SETTEXT = 0x000C,
  WM_PAINT = 0x000F,
  WM_CLOSE = 0x0010,
  WM_QUIT = 0x0012,
  WM_ERASEBKGND = 0x0014,
  WM_SHOWWINDOW = 0x0018,
  WM_INITDIALOG = 0x0110,
  WM_COMMAND = 0x0111,
  WM_SYSCOMMAND = 0x0112,
  WM_TIMER = 0x0113,
  WM_USER = 0x0400,
};

// System commands (WM_SYSCOMMAND wParam) of the standard system-menu items.
enum : uint16_t {
  SC_SIZE = 0xF000,
  SC_MOVE = 0xF010,
  SC_MINIMIZE = 0xF020,
  SC_MAXIMIZE = 0xF030,
  SC_CLOSE = 0xF060,
  SC_RESTORE = 0xF120,
  SC_TASKLIST = 0xF130,
};

struct WinMsg {
  Hwnd hwnd = 0;
  uint16_t message = 0;
  WParam wparam = 0;
  LParam lparam = 0;
  uint32_t time = 0;  // clock_tick_count() when it was queued or generated
};

// ---- Set-up --------------------------------------------------------------------

// Sets the layer up once per process: the clock (clock_init), the channel to
// the parent when this process was started by the layer, the handle block,
// the command-line text, the previous-instance check and the DOS layer's sleep
// hook. `program` names the program for the previous-instance check (nullptr:
// the executable's base name). argc/argv give the command-line text when the
// process was not started by the layer (argv may be null). Every other call
// sets the layer up with defaults if this was not called. Returns 1.
int win_init(const char* program, int argc, char** argv);

// The program name and this process's instance handle (never 0).
const char* win_program_name();
Hinstance win_instance();

// Another process of the same program still running when this one started
// (its instance handle), or 0. Each running process holds a lock file
// "<program>.<pid>.lock" in the runtime directory: TAV_RUNTIME_DIR, else
// $XDG_RUNTIME_DIR/tav, else /tmp/tav-<uid>. Test processes of one executable
// run side by side are instances of one program too: give each its own
// TAV_RUNTIME_DIR (as platform/win/tests/win_test_env.h does).
Hinstance win_previous_instance();

// The argument text the program was started with (without the program name),
// as the parent passed it, or argv[1..] joined by blanks.
const char* win_command_line();

// Show command the parent asked for (SW_*), SW_SHOWNORMAL by default.
uint16_t win_start_show();

// ---- Classes -----------------------------------------------------------------------

enum : uint16_t { CS_VREDRAW = 0x0001, CS_HREDRAW = 0x0002, CS_DBLCLKS = 0x0008 };

// Stock values for classes: cursors, icons and background brushes.
enum : uint16_t {
  IDC_ARROW = 32512,
  IDC_WAIT = 32514,
  IDI_APPLICATION = 32512,
  WHITE_BRUSH = 0,
  LTGRAY_BRUSH = 1,
  GRAY_BRUSH = 2,
  BLACK_BRUSH = 4,
};

struct WinClass {
  uint16_t style = 0;
  WndProc proc = nullptr;
  Hinstance instance = 0;
  Hicon icon = 0;
  Hcursor cursor = 0;
  uint16_t background = WHITE_BRUSH;
  const char* class_name = nullptr;
};

// Registers a class. Returns 1, or 0 when the name is empty, the procedure is
// missing or the class is already registered. A class registered by the first
// instance of a program is known to its later instances too, as if the
// registration were shared (a later instance that does not register it can
// still create windows of it). A later instance that registers it too gets 0
// and holds the class from then on, also after the earlier instance ended.
int win_register_class(const WinClass* cls);

// The class icon of a window's class: get, and set (returns the old one).
Hicon win_get_class_icon(Hwnd hwnd);
Hicon win_set_class_icon(Hwnd hwnd, Hicon icon);

// ---- Windows -------------------------------------------------------------------------

enum : uint32_t {
  WS_OVERLAPPED = 0x00000000,
  WS_POPUP = 0x80000000,
  WS_CHILD = 0x40000000,
  WS_MINIMIZE = 0x20000000,
  WS_VISIBLE = 0x10000000,
  WS_DISABLED = 0x08000000,
  WS_CAPTION = 0x00C00000,
  WS_BORDER = 0x00800000,
  WS_SYSMENU = 0x00080000,
  WS_THICKFRAME = 0x00040000,
  WS_MINIMIZEBOX = 0x00020000,
  WS_MAXIMIZEBOX = 0x00010000,
  WS_OVERLAPPEDWINDOW = 0x00CF0000,
};

constexpr int16_t CW_USEDEFAULT = INT16_MIN;

// Creates a window of a registered class. WM_CREATE is sent during creation;
// when it returns -1, or the window is destroyed during its own creation, the
// result is 0 (no window). `param` is kept for win_create_param(). WS_VISIBLE
// shows the window at once. Returns the handle or 0.
Hwnd win_create_window(const char* class_name, const char* window_name, uint32_t style, int16_t x,
                       int16_t y, int16_t width, int16_t height, Hwnd parent, Hinstance instance,
                       void* param);

// The `param` given to win_create_window (nullptr when none or no window).
void* win_create_param(Hwnd hwnd);

// Destroys a window of this process: WM_DESTROY is sent to it, then to its
// child windows; its timers and queued messages go with it. Returns 1, or 0
// when it is not a window of this process.
int win_destroy_window(Hwnd hwnd);

// True for a live window of this or (through the channels) another process.
bool win_is_window(Hwnd hwnd);

// Show commands.
enum : uint16_t {
  SW_HIDE = 0,
  SW_SHOWNORMAL = 1,
  SW_SHOWMINIMIZED = 2,
  SW_SHOWMAXIMIZED = 3,
  SW_SHOWNOACTIVATE = 4,
  SW_SHOW = 5,
  SW_MINIMIZE = 6,
  SW_SHOWMINNOACTIVE = 7,
  SW_SHOWNA = 8,
  SW_RESTORE = 9,
};

// Shows, hides or minimizes a window of this process. A window that becomes
// visible needs painting. Returns true when it was visible before.
bool win_show_window(Hwnd hwnd, uint16_t cmd);
bool win_is_visible(Hwnd hwnd);
bool win_is_iconic(Hwnd hwnd);  // minimized

// Marks the whole client area as needing paint; with `erase` the canvas is
// cleared at the next win_begin_paint. Returns 1, or 0 for no window.
int win_invalidate(Hwnd hwnd, bool erase);
int win_validate(Hwnd hwnd);

// Sends WM_PAINT at once when a visible window needs painting.
void win_update_window(Hwnd hwnd);

// Enables or disables input to a window, also of another process. Returns
// true when the window was disabled before. False for no window.
bool win_enable_window(Hwnd hwnd, bool enable);
bool win_is_enabled(Hwnd hwnd);  // also of another process

// The caption (window text) of a window of this process.
int win_set_window_text(Hwnd hwnd, const char* text);
std::string win_get_window_text(Hwnd hwnd);

Hwnd win_get_parent(Hwnd hwnd);

// Default processing: WM_CLOSE destroys the window; WM_SYSCOMMAND SC_CLOSE
// sends WM_CLOSE, SC_MINIMIZE minimizes, SC_RESTORE restores; WM_PAINT
// begins and ends painting; everything else returns 0.
LResult win_def_window_proc(Hwnd hwnd, uint16_t msg, WParam wparam, LParam lparam);

// ---- System menu -------------------------------------------------------------------

enum : uint16_t {
  MF_STRING = 0x0000,
  MF_ENABLED = 0x0000,
  MF_BYCOMMAND = 0x0000,
  MF_GRAYED = 0x0001,
  MF_DISABLED = 0x0002,
  MF_BYPOSITION = 0x0400,
  MF_SEPARATOR = 0x0800,
};

// The system menu of a window of this process (0 for no window). It starts
// with the standard items: Restore, Move, Size, Minimize, Maximize, a
// separator, Close (position 6), a separator and Switch To.
Hmenu win_get_system_menu(Hwnd hwnd);

// Appends an item (MF_SEPARATOR: a separator; text and id ignored).
int win_append_menu(Hmenu menu, uint16_t flags, uint16_t id, const char* text);

// Enables (MF_ENABLED), greys (MF_GRAYED) or disables (MF_DISABLED) an item
// named by command id or, with MF_BYPOSITION, by position. Returns the item's
// previous state flags, or -1 when there is no such item.
int win_enable_menu_item(Hmenu menu, uint16_t item, uint16_t flags);

struct WinMenuItem {
  uint16_t id = 0;  // command id; 0 for a separator
  uint16_t flags = 0;
  std::string text;
};
std::vector<WinMenuItem> win_menu_items(Hmenu menu);

// ---- Message queue -------------------------------------------------------------------

// Posts to the queue of the window's process (hwnd 0: this process's queue).
// Fails (0) for a window that does not exist or whose process cannot be
// reached. Returns 1 when posted.
int win_post_message(Hwnd hwnd, uint16_t msg, WParam wparam, LParam lparam);

// Calls the window procedure directly, or, for a window of another process,
// sends a request and waits for the reply, serving messages sent to this
// process meanwhile. Returns the procedure's result; 0 when there is no such
// window or its process ended before it replied.
LResult win_send_message(Hwnd hwnd, uint16_t msg, WParam wparam, LParam lparam);

// Makes win_get_message return 0 (WM_QUIT with wParam `code`) once the posted
// messages ahead of it have been handed out.
void win_post_quit_message(int code);

// Waits for the next message for `hwnd` (0: any) in the range min..max (both
// 0: any) and removes it. Returns 1, 0 for WM_QUIT, or -1 when nothing can
// ever arrive (no timer, no peer channel, nothing queued): a loop must test
// for a result greater than 0. In virtual time, waiting jumps the clock to
// the next due timer; a process with live peer channels first gives its peers
// TAV_VIRTUAL_GRACE_MS (default 20) of real time to send something.
int win_get_message(WinMsg* msg, Hwnd hwnd, uint16_t min, uint16_t max);

enum : uint16_t { PM_NOREMOVE = 0x0000, PM_REMOVE = 0x0001 };

// Looks for a message like win_get_message without waiting. A due timer and
// a pending paint count as waiting messages. Without PM_REMOVE the message
// stays (a due timer stays due). Returns 1 when there is one, else 0.
int win_peek_message(WinMsg* msg, Hwnd hwnd, uint16_t min, uint16_t max, uint16_t flags);

// Keyboard translation does not exist here; returns 0.
int win_translate_message(const WinMsg* msg);

// Calls the window procedure of msg->hwnd (or the timer procedure of a
// WM_TIMER with one). Returns its result; 0 for no window.
LResult win_dispatch_message(const WinMsg* msg);

// ---- Timers --------------------------------------------------------------------------

// Sets timer `id` of a window to fire every `ms` milliseconds (at least 1);
// setting it again replaces its period and starts it anew. WM_TIMER carries
// the id in wParam (and the procedure's address stays local: `proc`, when
// given, is called by win_dispatch_message instead of the window procedure).
// Returns the id (non-zero), or 0 for no window of this process or id 0.
uint16_t win_set_timer(Hwnd hwnd, uint16_t id, uint32_t ms, TimerProc proc);

// Kills a timer; a WM_TIMER not yet handed out goes with it. Returns 1, or 0
// when there was no such timer.
int win_kill_timer(Hwnd hwnd, uint16_t id);

// Clock time (clock_now_ms) when the next timer of this process falls due,
// or -1 when none is set.
int64_t win_next_timer_due();

// ---- Message boxes -------------------------------------------------------------------

enum : uint16_t {
  MB_OK = 0x0000,
  MB_OKCANCEL = 0x0001,
  MB_ABORTRETRYIGNORE = 0x0002,
  MB_YESNOCANCEL = 0x0003,
  MB_YESNO = 0x0004,
  MB_RETRYCANCEL = 0x0005,
  MB_TYPEMASK = 0x000F,
  MB_ICONHAND = 0x0010,
  MB_ICONSTOP = 0x0010,
  MB_ICONQUESTION = 0x0020,
  MB_ICONEXCLAMATION = 0x0030,
  MB_ICONASTERISK = 0x0040,
  MB_ICONINFORMATION = 0x0040,
  MB_ICONMASK = 0x00F0,
  MB_DEFBUTTON1 = 0x0000,
  MB_DEFBUTTON2 = 0x0100,
  MB_DEFBUTTON3 = 0x0200,
  MB_DEFMASK = 0x0F00,
  MB_APPLMODAL = 0x0000,
  MB_SYSTEMMODAL = 0x1000,
  MB_TASKMODAL = 0x2000,
};

enum : int { IDOK = 1, IDCANCEL = 2, IDABORT = 3, IDRETRY = 4, IDIGNORE = 5, IDYES = 6, IDNO = 7 };

// Shows a box and returns the desktop's answer, one of the box's buttons
// (1 to 7). The answer comes from the answer script (desktop.h, TAV_ANSWERS),
// else from the box hook the host library installs, else it is the style's
// default button. A scripted answer that is not a button of the box is
// replaced by the default button. A null caption is "Error". Logged.
int win_message_box(Hwnd owner, const char* text, const char* caption, uint16_t style);

// The default button's answer of a style (MB_DEFBUTTON* within its set).
int win_box_default_answer(uint16_t style);

// Whether `answer` is one of the buttons of the style's set.
bool win_box_has_answer(uint16_t style, int answer);

// A beep; logged with its type.
void win_message_beep(uint16_t type);

// ---- Resources -----------------------------------------------------------------------

struct WinStringRes {
  uint16_t id;
  const char* text;
};

// An icon is drawn as text: rows separated by '\n', at most 4 columns by
// 2 rows (32 by 32 pixels).
struct WinIconRes {
  uint16_t id;
  const char* art;
};

// Dialog items and templates; positions and sizes in dialog units (one
// quarter of a character cell across, one eighth down).
enum : uint32_t {
  SS_LEFT = 0x0000,
  SS_CENTER = 0x0001,
  SS_RIGHT = 0x0002,
  BS_PUSHBUTTON = 0x0000,
  BS_DEFPUSHBUTTON = 0x0001,
  DS_MODALFRAME = 0x0080,
};

enum : int { WIN_ITEM_STATIC = 0, WIN_ITEM_BUTTON = 1, WIN_ITEM_EDIT = 2 };

struct WinDlgItem {
  int kind;  // WIN_ITEM_*
  uint16_t id;
  const char* text;
  int16_t x, y, width, height;
  uint32_t style;  // SS_* for statics, BS_* for buttons
};

struct WinDialogRes {
  const char* name;
  const char* caption;
  int16_t x, y, width, height;
  uint32_t style;
  const WinDlgItem* items;
  int item_count;
};

// The resource tables of the program, set once at start-up (the tables must
// outlive the program's use of them).
struct WinResources {
  const WinStringRes* strings = nullptr;
  int string_count = 0;
  const WinIconRes* icons = nullptr;
  int icon_count = 0;
  const WinDialogRes* dialogs = nullptr;
  int dialog_count = 0;
};
void win_set_resources(const WinResources* res);

// Copies string `id` into buf (at most size - 1 characters and a zero byte).
// Returns the number of characters copied; 0 when there is no such string
// (buf then holds an empty text when size > 0).
int win_load_string(Hinstance instance, uint16_t id, char* buf, int size);

// The handle of icon `id` of the program, or of a stock icon (IDI_*); 0 when
// there is no such icon.
Hicon win_load_icon(Hinstance instance, uint16_t id);
Hcursor win_load_cursor(Hinstance instance, uint16_t id);

// The art of an icon handle ("" for none or a stock icon without art).
std::string win_icon_art(Hicon icon);

// ---- Dialogs -------------------------------------------------------------------------

// Runs the modal dialog of template `name` with its dialog procedure: the
// dialog window gets WM_INITDIALOG (lParam `init`), then its own loop serves
// the process's messages until win_end_dialog. The owner is disabled
// meanwhile. The desktop presses its buttons (desktop.h); a dialog with no
// press scripted and no host desktop gets its default push button pressed.
// Returns the result passed to win_end_dialog; -1 when the template is
// missing or WM_QUIT arrived (it is posted again).
int win_dialog_box(Hinstance instance, const char* name, Hwnd owner, DlgProc proc, LParam init);

// Ends the modal loop of dialog `dlg` with `result`. Returns 1, 0 for no dialog.
int win_end_dialog(Hwnd dlg, int result);

// Items of a dialog: their window and text.
Hwnd win_get_dlg_item(Hwnd dlg, uint16_t id);
int win_set_dlg_item_text(Hwnd dlg, uint16_t id, const char* text);
std::string win_get_dlg_item_text(Hwnd dlg, uint16_t id);

// ---- Painting ------------------------------------------------------------------------

// Every window has a canvas of character cells that keeps what it shows.
// A cell is WIN_CELL_WIDTH by WIN_CELL_HEIGHT pixels; text drawn at pixel
// (x, y) lands in column x / WIN_CELL_WIDTH of row y / WIN_CELL_HEIGHT and
// covers what was there (opaque background). The client area (window size
// less frame and caption; 640 by 400 for default sizes) clips it.
constexpr int WIN_CELL_WIDTH = 8;
constexpr int WIN_CELL_HEIGHT = 16;

struct PaintStruct {
  Hdc hdc = 0;
  bool erase = false;
};

// Begins painting: validates the window and clears the canvas when an erase
// was asked for. Returns the device context, 0 for no window.
Hdc win_begin_paint(Hwnd hwnd, PaintStruct* ps);
void win_end_paint(Hwnd hwnd, const PaintStruct* ps);

// A device context for drawing outside WM_PAINT.
Hdc win_get_dc(Hwnd hwnd);
int win_release_dc(Hwnd hwnd, Hdc hdc);

// Draws `len` characters of text (-1: up to its zero byte) at (x, y), and an
// icon at (x, y). Return 1, or 0 for a bad device context.
int win_text_out(Hdc hdc, int x, int y, const char* text, int len);
int win_draw_icon(Hdc hdc, int x, int y, Hicon icon);

// The canvas as text: one line per row, trailing blanks and empty trailing
// rows left off, rows joined by '\n'. Empty for no window.
std::string win_canvas_text(Hwnd hwnd);

// `len` characters of the canvas from pixel (x, y) (blanks beyond its edge).
std::string win_canvas_read(Hwnd hwnd, int x, int y, int len);

// Size of the canvas in cells.
int win_canvas_columns(Hwnd hwnd);
int win_canvas_rows(Hwnd hwnd);

// ---- Programs ------------------------------------------------------------------------

// Starts program `name` with the argument text `args`, as a child joined by
// a peer channel. The name is a DOS program name; a path and an ".exe"
// ending are dropped and the rest is looked for in lower case beside the
// running executable, then (for an installed program in PREFIX/bin or
// PREFIX/libexec/tav2) in the other of those two folders, in TAV_BIN_DIR and
// on PATH ("tav2comm.exe" runs "tav2comm"). The argument text is split into arguments at blanks,
// tabs, CR and LF, double quotes grouping; the child also gets it whole (win_command_line). Returns
// the child's instance handle (32 or more), or 2 (program not found), 8 (no handles left) or 11
// (the start failed).
Hinstance win_load_module(const char* name, const char* args, uint16_t show);

// The same, looked for only beside the running executable and (installed) in
// the other of PREFIX/bin and PREFIX/libexec/tav2: never in TAV_BIN_DIR or on
// PATH. A host starts its task programs so.
Hinstance win_load_own_program(const char* name, const char* args, uint16_t show);

// The Linux path win_load_own_program would start for name; empty when there
// is none. Reads the file system only.
std::string win_own_program_path(const char* name);
// Programs this process starts from now on get signal `sig` from the kernel
// the moment this process ends, however it ends (0: none, the default). A
// child that would start after this process had already gone ends at once.
// Changes only what later win_load_module, win_load_own_program and win_exec
// calls do.
void win_set_program_death_signal(int sig);

// The Linux name of DOS program name `name`: without its path and an ".exe"
// or ".com" ending, in lower case ("C:\\TAV\\CORVO.EXE" gives "corvo"); empty
// when nothing is left. Reads only its argument.
std::string win_program_name(const char* name);

// The same with a whole command line: the program name is its first word.
Hinstance win_exec(const char* command_line, uint16_t show);

// The channel to a child started by this process (nullptr for none).
Channel* win_program_channel(Hinstance instance);

// True while the child is running.
bool win_program_running(Hinstance instance);

// Waits up to `timeout_ms` of real time for the child to end (tests, and a
// host closing down). Returns 1 when it has ended (exit status in *status, if
// given: the exit code, or 128 + signal), 0 when it still runs, -1 for no
// such child.
int win_wait_program(Hinstance instance, int timeout_ms, int* status);

// ---- Tests -----------------------------------------------------------------------------

// Forgets every window, class, timer, queued message, quit request, dialog
// and resource table of this process (channels and children stay). For tests.
void win_reset();
