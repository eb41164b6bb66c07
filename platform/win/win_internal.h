// State shared by the modules of the window layer (private).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/win/chan.h"
#include "platform/win/desktop.h"
#include "platform/win/win.h"

// Messages the layer serves itself when they arrive for one of its windows
// from another process; never handed to a window procedure.
enum : uint16_t {
  WIN_IMSG_IS_WINDOW = 0xFFF0,
  WIN_IMSG_ENABLE = 0xFFF1,  // wParam: enable; result: was disabled
  WIN_IMSG_IS_ENABLED = 0xFFF2,
  WIN_IMSG_SYSPICK = 0xFFF3,  // wParam: command id; result: posted
  WIN_IMSG_FIRST = 0xFFF0,
};

struct WinClassRec {
  std::string name;  // as registered
  uint16_t style = 0;
  WndProc proc = nullptr;
  Hicon icon = 0;
  Hcursor cursor = 0;
  uint16_t background = 0;
};

struct WinWindow {
  Hwnd handle = 0;
  WinClassRec* cls = nullptr;
  WndProc proc = nullptr;
  std::string text;
  uint32_t style = 0;
  Hwnd parent = 0;
  void* param = nullptr;
  bool visible = false, iconic = false, enabled = true;
  bool invalid = false, erase = false;
  bool creating = false;
  bool destroyed = false;  // WM_DESTROY under way; the window is still valid until it returns
  // Canvas: rows of `cols` cells.
  int cols = 0, rows = 0;
  std::vector<std::string> cells;
  bool drawn = false;  // drawn on since the canvas hook was last called
  // System menu, made on first use.
  bool menu_made = false;
  std::vector<WinMenuItem> menu;
  // Dialogs and their items.
  DlgProc dlg_proc = nullptr;
  bool dlg_ended = false;
  int dlg_result = 0;
  std::string dlg_name;
  int item_kind = -1;  // WIN_ITEM_* for a dialog item
  uint16_t item_id = 0;
  uint32_t item_style = 0;
  int16_t item_x = 0, item_y = 0, item_w = 0, item_h = 0;  // dialog units
};

struct WinTimer {
  Hwnd hwnd = 0;
  uint16_t id = 0;
  uint32_t period = 0;
  int64_t due = 0;
  TimerProc proc = nullptr;
  uint64_t order = 0;  // setting order, to break ties of equal due times
};

struct WinState {
  std::map<Hwnd, std::unique_ptr<WinWindow>> windows;
  std::vector<Hwnd> order;                                      // creation order of live windows
  std::map<std::string, std::unique_ptr<WinClassRec>> classes;  // by lower-case name
  std::deque<WinMsg> queue;
  bool quit = false;
  int quit_code = 0;
  std::vector<WinTimer> timers;
  uint64_t timer_order = 0;
  const WinResources* resources = nullptr;
  Hwnd next_handle = 0;  // next candidate in the own part of the handle block
};

WinState& win_state();
void win_ensure_init();

// The window of this process with that handle (nullptr: none, or destroyed).
WinWindow* win_find(Hwnd hwnd);

// Handle block of this process: [lo, hi); own windows in [lo, own_hi).
struct WinHandleBlock {
  Hwnd lo = 0, own_hi = 0, hi = 0;
};
const WinHandleBlock& win_handle_block();
Hwnd win_alloc_handle();  // 0 when the own part is full

// Classes: the local registry, then those shared by earlier instances.
WinClassRec* win_find_class(const char* name);
std::string win_lower(const char* s);

// Canvas.
void win_canvas_setup(WinWindow* w, int width, int height);
void win_canvas_clear(WinWindow* w);
void win_canvas_put(WinWindow* w, int x, int y, const char* text, int len);
void win_notify_canvas(WinWindow* w);    // calls the hook when visible and drawn
void win_notify_canvas_gone(Hwnd hwnd);  // the window is gone
void win_dialog_paint(WinWindow* dlg);   // redraws a dialog and its items

// The message loop's parts.
bool win_take_message(WinMsg* msg, Hwnd hwnd, uint16_t min, uint16_t max, bool remove);
void win_queue_post(Hwnd hwnd, uint16_t msg, WParam wparam, LParam lparam);
void win_purge_window(Hwnd hwnd);  // queued messages and timers of a destroyed window

// Serves a message that another process sent to a window of this one.
// Sets *ok false when the window does not exist here.
LResult win_serve_send(Hwnd hwnd, uint16_t msg, WParam wparam, LParam lparam, bool* ok);

// Channels, as the window modules see them.
Channel* chan_route(Hwnd hwnd);  // nullptr: this process or nowhere
bool chan_is_local(Hwnd hwnd);
int chan_post_remote(Channel* ch, Hwnd hwnd, uint16_t msg, WParam wparam, LParam lparam);
LResult chan_send_remote(Channel* ch, Hwnd hwnd, uint16_t msg, WParam wparam, LParam lparam,
                         bool* ok);
bool chan_any_alive();
// Waits up to `real_ms` real milliseconds (-1: no limit) for something on the
// channels, then serves what arrived. Returns true when anything arrived.
bool chan_wait(int64_t real_ms);
void chan_setup_from_env();

// Desktop.
void win_desktop_init_from_env();
bool win_desktop_next_press(uint16_t* id);
bool win_desktop_remote();
void win_desktop_record(const WinDesktopEntry& e);
