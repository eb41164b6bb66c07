// The desktop: what stands for the user in front of the screen.
//
// It answers message boxes, presses dialog buttons and picks system-menu
// items, and it keeps a log of every box and beep. Answers come from a script
// (tests set one; TAV_ANSWERS sets one for unattended runs, e.g. "6,7,1" or
// "yes,no,ok"), else from the host's desktop (the host library installs the
// hooks below in a task started by the host), else the default button.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win/win.h"

// ---- Answer script ----------------------------------------------------------------

// Replaces the answer script: each box takes the next answer. TAV_ANSWERS is
// read by win_init(); its entries are numbers 1 to 7 or the names ok, cancel,
// abort, retry, ignore, yes, no (case ignored), separated by commas or blanks.
// Returns 0 and leaves the script alone for a malformed text, else 1.
void win_desktop_script_answers(const std::vector<int>& answers);
int win_desktop_script_answers_text(const char* text);

// Answers still unused.
size_t win_desktop_answers_left();

// Replaces the script of dialog button presses: each time a modal dialog's
// loop would wait, the next id is pressed in it.
void win_desktop_script_presses(const std::vector<uint16_t>& ids);

// ---- Acting on windows ----------------------------------------------------------------

// Presses button `id` of a dialog, also of another process (posts WM_COMMAND
// with the id to it). Returns 1 when posted.
int win_desktop_press(Hwnd dlg, uint16_t id);

// Picks a system-menu item of a window, also of another process: an enabled
// item gets WM_SYSCOMMAND with its command id posted; a greyed or disabled
// item, or none, does nothing (0). Returns 1 when posted.
int win_desktop_pick_system_menu(Hwnd hwnd, uint16_t id);

// Windows of this process, in creation order.
std::vector<Hwnd> win_desktop_windows();

// ---- Host hooks ------------------------------------------------------------------------

// Answers a box on the host's desktop: returns 1 to 7, or 0 when the host
// could not answer (the default button is then taken).
using WinBoxHook = int (*)(Hwnd owner, const char* text, const char* caption, uint16_t style);
void win_set_box_hook(WinBoxHook hook);

// Called when a visible window's canvas, caption or show state has changed
// (once per win_end_paint / win_release_dc that drew, and on show, hide and
// destroy). The hook reads the window with win_canvas_text,
// win_get_window_text, win_is_visible and win_is_iconic; a destroyed window
// is reported once with win_is_window false.
using WinCanvasHook = void (*)(Hwnd hwnd);
void win_set_canvas_hook(WinCanvasHook hook);

// With a remote desktop (the host shows dialogs and presses their buttons),
// a modal dialog with no press scripted waits for the host instead of taking
// its default button.
void win_set_remote_desktop(bool remote);

// ---- Log -----------------------------------------------------------------------------------

enum : int { WIN_LOG_BOX = 0, WIN_LOG_BEEP = 1, WIN_LOG_DIALOG = 2 };

// Answer sources of a box.
enum : int { WIN_ANSWER_SCRIPT = 0, WIN_ANSWER_HOST = 1, WIN_ANSWER_DEFAULT = 2 };

struct WinDesktopEntry {
  int kind = WIN_LOG_BOX;
  uint16_t style = 0;  // box style; beep type
  int answer = 0;      // box answer; dialog result
  int source = WIN_ANSWER_DEFAULT;
  std::string caption;  // box caption; dialog template name
  std::string text;     // box text
};

// Every box, beep and dialog of this process so far. When TAV_DESKTOP_LOG
// names a file, each entry is also appended to it as one line.
const std::vector<WinDesktopEntry>& win_desktop_log();
void win_desktop_log_clear();

// One entry as a line of text: "box <style hex> \"caption\" \"text\" -> N (script)",
// "beep N", "dialog NAME -> N".
std::string win_desktop_entry_text(const WinDesktopEntry& e);
