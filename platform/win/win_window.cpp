// Windows: creation and destruction, show state, enabling, captions, class
// icons, the system menu and default processing.
#include <algorithm>

#include "platform/win/win_internal.h"

// Keeps the windows of this program in a map by handle, with a separate list of handles in
// creation order, and runs their life from creation through showing, painting and text changes to
// destruction. Nearly all functions start by looking the handle up here and return a neutral value
// when it is 0 or unknown. Window procedures are called directly and may destroy windows, so a
// pointer from this lookup must be fetched again after such a call. Enabling, existence checks and
// menu picks also work on handles of other programs: they travel over a channel and are answered
// by win_serve_send on the owner's side.
WinWindow* win_find(Hwnd hwnd) {
  if (hwnd == 0) return nullptr;
  WinState& s = win_state();
  auto it = s.windows.find(hwnd);
  if (it == s.windows.end()) return nullptr;
  return it->second.get();
}

Hwnd win_create_window(const char* class_name, const char* window_name, uint32_t style, int16_t x,
                       int16_t y, int16_t width, int16_t height, Hwnd parent, Hinstance instance,
                       void* param) {
  (void)x;
  (void)y;
  (void)instance;
  WinState& s = win_state();
  WinClassRec* cls = win_find_class(class_name);
  if (!cls) return 0;
  Hwnd h = win_alloc_handle();
  if (h == 0) return 0;
  auto w = std::make_unique<WinWindow>();
  WinWindow* p = w.get();
  p->handle = h;
  p->cls = cls;
  p->proc = cls->proc;
  p->text = window_name ? window_name : "";
  // These three bits are tracked in fields of their own, so the stored style must not hold a
  // second copy that would go stale.
  p->style = style & ~(WS_VISIBLE | WS_MINIMIZE | WS_DISABLED);
  p->parent = parent;
  p->param = param;
  p->enabled = !(style & WS_DISABLED);
  p->creating = true;
  int cw = width == CW_USEDEFAULT ? -1 : width;
  // A default width makes the height default too, even if a height was given.
  int ch = width == CW_USEDEFAULT || height == CW_USEDEFAULT ? -1 : height;
  // Turns the outer size into the size inside the frame, with -1 left alone as "default". A
  // captioned 200 by 100 window gets 192 by 74; with only a border it gets 192 by 92. The caption
  // test compares the full mask because WS_CAPTION consists of several bits, one of them shared
  // with WS_BORDER.
  if (cw >= 0 && (style & (WS_CAPTION | WS_BORDER | WS_THICKFRAME))) cw -= 8;
  if (ch >= 0 && (style & WS_CAPTION) == WS_CAPTION)
    ch -= 26;
  else if (ch >= 0 && (style & (WS_BORDER | WS_THICKFRAME)))
    ch -= 8;
  win_canvas_setup(p, cw, ch);
  // Registered before WM_CREATE so that the procedure can already use the handle. The move
  // transfers ownership only; p still points to the same object.
  s.windows[h] = std::move(w);
  s.order.push_back(h);
  LResult r = p->proc(h, WM_CREATE, 0, 0);
  p = win_find(h);
  if (!p) return 0;  // destroyed during its creation
  p->creating = false;
  // The procedure refused the creation. The window is destroyed the normal way, so it still
  // receives WM_DESTROY.
  if (r == -1) {
    win_destroy_window(h);
    return 0;
  }
  if (style & WS_VISIBLE) win_show_window(h, (style & WS_MINIMIZE) ? SW_SHOWMINNOACTIVE : SW_SHOW);
  return h;
}

void* win_create_param(Hwnd hwnd) {
  WinWindow* w = win_find(hwnd);
  return w ? w->param : nullptr;
}

int win_destroy_window(Hwnd hwnd) {
  WinWindow* w = win_find(hwnd);
  if (!w || w->destroyed) return 0;  // gone, or being destroyed already
  WinState& s = win_state();
  // Read before WM_DESTROY, whose handler may hide the window; hiding sends its own notice.
  bool was_visible = w->visible;
  // Set before the procedure runs, so that a nested destroy call from its handler returns at once.
  // The window stays findable until its children are gone.
  w->destroyed = true;
  w->proc(hwnd, WM_DESTROY, 0, 0);
  // Then its children, in creation order.
  std::vector<Hwnd> kids;
  // Collected first because each recursive call erases from the order list, which would break this
  // loop.
  for (Hwnd k : s.order) {
    auto it = s.windows.find(k);
    if (it != s.windows.end() && !it->second->destroyed && it->second->parent == hwnd)
      kids.push_back(k);
  }
  for (Hwnd k : kids) win_destroy_window(k);
  win_purge_window(hwnd);
  s.order.erase(std::remove(s.order.begin(), s.order.end(), hwnd), s.order.end());
  s.windows.erase(hwnd);
  if (was_visible) win_notify_canvas_gone(hwnd);
  return 1;
}

bool win_is_window(Hwnd hwnd) {
  if (hwnd == 0) return false;
  if (chan_is_local(hwnd)) return win_find(hwnd) != nullptr;
  Channel* ch = chan_route(hwnd);
  if (!ch) return false;
  bool ok = false;
  LResult r = chan_send_remote(ch, hwnd, WIN_IMSG_IS_WINDOW, 0, 0, &ok);
  return ok && r != 0;
}

// Returns whether the window was visible before, not whether the call succeeded.
bool win_show_window(Hwnd hwnd, uint16_t cmd) {
  WinWindow* w = win_find(hwnd);
  if (!w) return false;
  bool was = w->visible;
  bool vis = w->visible, icon = w->iconic;
  switch (cmd) {
    case SW_HIDE:
      // The iconic flag is kept, so a minimized window that is hidden and then shown with SW_SHOW
      // comes back minimized.
      vis = false;
      break;
    case SW_SHOWMINIMIZED:
    case SW_MINIMIZE:
    case SW_SHOWMINNOACTIVE:
      vis = true;
      icon = true;
      break;
    case SW_SHOW:
    case SW_SHOWNA:
      vis = true;
      break;
    default:  // normal, maximized, no-activate, restore
      vis = true;
      icon = false;
      break;
  }
  // Repeating the current state causes neither a repaint nor a canvas notice.
  bool changed = vis != w->visible || icon != w->iconic;
  w->visible = vis;
  w->iconic = icon;
  if (changed && vis) {
    w->invalid = true;
    w->erase = true;
  }
  if (changed) {
    w->drawn = true;
    if (vis)
      win_notify_canvas(w);
    else
      win_notify_canvas_gone(hwnd);
  }
  return was;
}

bool win_is_visible(Hwnd hwnd) {
  WinWindow* w = win_find(hwnd);
  return w && w->visible;
}

bool win_is_iconic(Hwnd hwnd) {
  WinWindow* w = win_find(hwnd);
  // A hidden window does not count as iconic, even while its flag is set.
  return w && w->visible && w->iconic;
}

int win_invalidate(Hwnd hwnd, bool erase) {
  WinWindow* w = win_find(hwnd);
  if (!w) return 0;
  w->invalid = true;
  // Passing false does not cancel an erase requested earlier.
  if (erase) w->erase = true;
  return 1;
}

int win_validate(Hwnd hwnd) {
  WinWindow* w = win_find(hwnd);
  if (!w) return 0;
  w->invalid = false;
  return 1;
}

void win_update_window(Hwnd hwnd) {
  WinWindow* w = win_find(hwnd);
  // Paints at once through a direct call. A hidden window stays invalid and can be painted after
  // it is shown.
  if (w && w->visible && w->invalid) w->proc(hwnd, WM_PAINT, 0, 0);
}

bool win_enable_window(Hwnd hwnd, bool enable) {
  if (hwnd == 0) return false;
  if (!chan_is_local(hwnd)) {
    Channel* ch = chan_route(hwnd);
    // Stays false without a route, so an unreachable window gives the same answer as one that was
    // not disabled.
    bool ok = false;
    LResult r = ch ? chan_send_remote(ch, hwnd, WIN_IMSG_ENABLE, enable ? 1 : 0, 0, &ok) : 0;
    return ok && r != 0;
  }
  WinWindow* w = win_find(hwnd);
  if (!w) return false;
  bool was_disabled = !w->enabled;
  w->enabled = enable;
  return was_disabled;
}

bool win_is_enabled(Hwnd hwnd) {
  if (hwnd == 0) return false;
  if (!chan_is_local(hwnd)) {
    Channel* ch = chan_route(hwnd);
    bool ok = false;
    LResult r = ch ? chan_send_remote(ch, hwnd, WIN_IMSG_IS_ENABLED, 0, 0, &ok) : 0;
    return ok && r != 0;
  }
  WinWindow* w = win_find(hwnd);
  return w && w->enabled;
}

int win_set_window_text(Hwnd hwnd, const char* text) {
  WinWindow* w = win_find(hwnd);
  if (!w) return 0;
  w->text = text ? text : "";
  // A dialog item is redrawn by painting its parent dialog; other windows notify their own canvas.
  if (w->item_kind >= 0) {
    WinWindow* dlg = win_find(w->parent);
    if (dlg) win_dialog_paint(dlg);
  } else if (w->visible) {
    w->drawn = true;
    win_notify_canvas(w);
  }
  return 1;
}

std::string win_get_window_text(Hwnd hwnd) {
  WinWindow* w = win_find(hwnd);
  return w ? w->text : std::string();
}

Hwnd win_get_parent(Hwnd hwnd) {
  WinWindow* w = win_find(hwnd);
  return w ? w->parent : 0;
}

Hicon win_get_class_icon(Hwnd hwnd) {
  WinWindow* w = win_find(hwnd);
  return w ? w->cls->icon : 0;
}

Hicon win_set_class_icon(Hwnd hwnd, Hicon icon) {
  WinWindow* w = win_find(hwnd);
  if (!w) return 0;
  Hicon old = w->cls->icon;
  // The icon belongs to the class record, so the change reaches all windows sharing that class.
  w->cls->icon = icon;
  return old;
}

// ---- System menu ------------------------------------------------------------------

static void make_menu(WinWindow* w) {
  // Built on first use and only once; rebuilding would lose appended items and changed flags.
  if (w->menu_made) return;
  w->menu_made = true;
  w->menu = {{SC_RESTORE, MF_GRAYED, "&Restore"},
             {SC_MOVE, 0, "&Move"},
             {SC_SIZE, 0, "&Size"},
             {SC_MINIMIZE, 0, "Mi&nimize"},
             {SC_MAXIMIZE, 0, "Ma&ximize"},
             {0, MF_SEPARATOR, ""},
             {SC_CLOSE, 0, "&Close"},
             {0, MF_SEPARATOR, ""},
             {SC_TASKLIST, 0, "S&witch To..."}};
}

// A menu handle is the handle of its window.
static WinWindow* menu_window(Hmenu menu) {
  WinWindow* w = win_find(menu);
  if (w) make_menu(w);
  return w;
}

Hmenu win_get_system_menu(Hwnd hwnd) {
  return menu_window(hwnd) ? hwnd : 0;
}

int win_append_menu(Hmenu menu, uint16_t flags, uint16_t id, const char* text) {
  WinWindow* w = menu_window(menu);
  if (!w) return 0;
  if (flags & MF_SEPARATOR)
    w->menu.push_back({0, MF_SEPARATOR, ""});
  else
    w->menu.push_back(
        {id, static_cast<uint16_t>(flags & (MF_GRAYED | MF_DISABLED)), text ? text : ""});
  return 1;
}

// Returns the previous gray and disabled bits, 0 for an item that was enabled, or -1 when no item
// matches.
int win_enable_menu_item(Hmenu menu, uint16_t item, uint16_t flags) {
  WinWindow* w = menu_window(menu);
  if (!w) return -1;
  WinMenuItem* it = nullptr;
  if (flags & MF_BYPOSITION) {
    // Positions count separators: in the initial menu 5 is a separator and 6 is Close.
    if (item < w->menu.size()) it = &w->menu[item];
  } else {
    for (auto& m : w->menu)
      if (!(m.flags & MF_SEPARATOR) && m.id == item) it = &m;
  }
  if (!it) return -1;
  int old = it->flags & (MF_GRAYED | MF_DISABLED);
  // The separator bit survives, whatever flags the caller passes.
  it->flags =
      static_cast<uint16_t>((it->flags & MF_SEPARATOR) | (flags & (MF_GRAYED | MF_DISABLED)));
  return old;
}

std::vector<WinMenuItem> win_menu_items(Hmenu menu) {
  WinWindow* w = menu_window(menu);
  return w ? w->menu : std::vector<WinMenuItem>();
}

// Picks an item for the desktop; 1 when WM_SYSCOMMAND was posted.
static int pick_local(Hwnd hwnd, uint16_t id) {
  WinWindow* w = menu_window(hwnd);
  // Id 0 is refused because separators carry it.
  if (!w || id == 0) return 0;
  for (auto& m : w->menu) {
    if ((m.flags & MF_SEPARATOR) || m.id != id) continue;
    if (m.flags & (MF_GRAYED | MF_DISABLED)) return 0;
    return win_post_message(hwnd, WM_SYSCOMMAND, id, 0);
  }
  return 0;
}

int win_desktop_pick_system_menu(Hwnd hwnd, uint16_t id) {
  if (chan_is_local(hwnd)) return pick_local(hwnd, id);
  Channel* ch = chan_route(hwnd);
  bool ok = false;
  LResult r = ch ? chan_send_remote(ch, hwnd, WIN_IMSG_SYSPICK, id, 0, &ok) : 0;
  return ok && r != 0 ? 1 : 0;
}

std::vector<Hwnd> win_desktop_windows() {
  WinState& s = win_state();
  std::vector<Hwnd> out;
  for (Hwnd h : s.order)
    if (win_find(h)) out.push_back(h);
  return out;
}

// Through ok the caller can tell a missing window from a genuine answer of 0.
LResult win_serve_send(Hwnd hwnd, uint16_t msg, WParam wparam, LParam lparam, bool* ok) {
  WinWindow* w = win_find(hwnd);
  *ok = w != nullptr;
  if (!w) return 0;
  switch (msg) {
    case WIN_IMSG_IS_WINDOW:
      return 1;
    case WIN_IMSG_ENABLE:
      return win_enable_window(hwnd, wparam != 0) ? 1 : 0;
    case WIN_IMSG_IS_ENABLED:
      return w->enabled ? 1 : 0;
    case WIN_IMSG_SYSPICK:
      return pick_local(hwnd, wparam);
    default:
      // Unknown internal messages stop here and do not reach the window procedure.
      if (msg >= WIN_IMSG_FIRST) return 0;
      return w->proc(hwnd, msg, wparam, lparam);
  }
}

LResult win_def_window_proc(Hwnd hwnd, uint16_t msg, WParam wparam, LParam lparam) {
  (void)lparam;
  switch (msg) {
    case WM_CLOSE:
      win_destroy_window(hwnd);
      return 0;
    case WM_SYSCOMMAND:
      // The low four bits are reserved for the system and must be masked off: 0xF063 becomes
      // 0xF060, SC_CLOSE.
      switch (wparam & 0xFFF0) {
        case SC_CLOSE:
          // Sent rather than destroying directly, so that the window's own procedure can handle or
          // refuse WM_CLOSE.
          win_send_message(hwnd, WM_CLOSE, 0, 0);
          break;
        case SC_MINIMIZE:
          win_show_window(hwnd, SW_MINIMIZE);
          break;
        case SC_RESTORE:
        case SC_MAXIMIZE:
          win_show_window(hwnd, SW_RESTORE);
          break;
        default:
          break;
      }
      return 0;
    case WM_PAINT: {
      PaintStruct ps;
      win_begin_paint(hwnd, &ps);
      win_end_paint(hwnd, &ps);
      return 0;
    }
    default:
      return 0;
  }
}
