// Resources of the program (strings, icons, dialog templates) and modal
// dialogs with their own message loop.
#include <cstdio>
#include <cstring>

#include "platform/win/win_internal.h"

namespace {

// Strings, icons and dialog templates are looked up by linear search in one table that the program
// sets. A modal dialog is built from its template as one window plus one per item, then driven by
// a nested message loop until win_end_dialog marks it as ended. Items are drawn onto the dialog's
// canvas. When no message is waiting, a scripted press or the default button is posted as a
// command, unless the desktop is remote; then the loop waits for messages.
constexpr Hicon ICON_BASE = 0x4000;  // program icon handles: ICON_BASE | id

const WinIconRes* find_icon(uint16_t id) {
  const WinResources* r = win_state().resources;
  if (!r) return nullptr;
  for (int i = 0; i < r->icon_count; i++)
    if (r->icons[i].id == id) return &r->icons[i];
  return nullptr;
}

const WinDialogRes* find_dialog(const char* name) {
  const WinResources* r = win_state().resources;
  if (!r || !name) return nullptr;
  std::string want = win_lower(name);
  for (int i = 0; i < r->dialog_count; i++)
    if (r->dialogs[i].name && win_lower(r->dialogs[i].name) == want) return &r->dialogs[i];
  return nullptr;
}

// Text of a label as shown: "&" marks a mnemonic and is not drawn, "&&" is one "&".
std::string shown(const std::string& t) {
  std::string out;
  for (size_t i = 0; i < t.size(); i++) {
    if (t[i] == '&') {
      // Skips the second "&" of a pair, so "R&&D &Go" is shown as "R&D Go".
      if (i + 1 < t.size() && t[i + 1] == '&') out += '&', i++;
      continue;
    }
    out += t[i];
  }
  return out;
}

LResult item_proc(Hwnd hwnd, uint16_t msg, WParam wparam, LParam lparam) {
  // Only painting goes to the default procedure; the visible text of an item is drawn by
  // win_dialog_paint.
  if (msg == WM_PAINT) return win_def_window_proc(hwnd, msg, wparam, lparam);
  return 0;
}

LResult dialog_proc(Hwnd hwnd, uint16_t msg, WParam wparam, LParam lparam) {
  WinWindow* w = win_find(hwnd);
  if (!w) return 0;
  if (msg == WM_PAINT) {
    PaintStruct ps;
    win_begin_paint(hwnd, &ps);
    // The items are drawn before the dialog procedure sees WM_PAINT, so its own drawing lands on
    // top of them.
    win_dialog_paint(w);
  }
  DlgProc p = w->dlg_proc;
  int r = p ? p(hwnd, msg, wparam, lparam) : 0;
  if (msg == WM_PAINT) {
    PaintStruct ps;
    win_end_paint(hwnd, &ps);
    return 0;
  }
  // An unhandled close becomes a cancel command, which leaves it to the dialog procedure to end
  // the dialog.
  if (!r && msg == WM_CLOSE) win_post_message(hwnd, WM_COMMAND, IDCANCEL, 0);
  return r;
}

WinClassRec* internal_class(const char* name, WndProc proc) {
  WinState& s = win_state();
  // The first call creates the record and later ones return the same one. Windows keep a plain
  // pointer to it, so it must outlive them.
  auto& slot = s.classes[name];
  if (!slot) {
    slot = std::make_unique<WinClassRec>();
    slot->name = name;
    slot->proc = proc;
  }
  return slot.get();
}

Hwnd add_window(WinClassRec* cls, Hwnd parent, const char* text) {
  Hwnd h = win_alloc_handle();
  if (!h) return 0;
  WinState& s = win_state();
  auto w = std::make_unique<WinWindow>();
  w->handle = h;
  w->cls = cls;
  w->proc = cls->proc;
  w->parent = parent;
  w->text = text ? text : "";
  s.windows[h] = std::move(w);
  s.order.push_back(h);
  return h;
}

// The push button the desktop presses when nothing else decides.
uint16_t default_button(Hwnd dlg) {
  uint16_t first = 0, ok = 0;
  for (Hwnd h : win_desktop_windows()) {
    WinWindow* it = win_find(h);
    if (!it || it->parent != dlg || it->item_kind != WIN_ITEM_BUTTON) continue;
    // An explicit default button wins at once. Otherwise IDOK comes before the first button, and
    // IDCANCEL serves a dialog without buttons.
    if (it->item_style & BS_DEFPUSHBUTTON) return it->item_id;
    if (!first) first = it->item_id;
    if (it->item_id == IDOK) ok = IDOK;
  }
  if (ok) return ok;
  return first ? first : static_cast<uint16_t>(IDCANCEL);
}

}  // namespace

void win_set_resources(const WinResources* res) {
  win_state().resources = res;
}

int win_load_string(Hinstance instance, uint16_t id, char* buf, int size) {
  (void)instance;
  if (!buf || size <= 0) return 0;
  buf[0] = 0;
  const WinResources* r = win_state().resources;
  if (!r) return 0;
  for (int i = 0; i < r->string_count; i++) {
    if (r->strings[i].id != id || !r->strings[i].text) continue;
    int n = static_cast<int>(strlen(r->strings[i].text));
    // Leaves room for the terminator: with size 5, an eight-character string is cut to four and 4
    // is returned.
    if (n > size - 1) n = size - 1;
    memcpy(buf, r->strings[i].text, static_cast<size_t>(n));
    buf[n] = 0;
    return n;
  }
  return 0;
}

Hicon win_load_icon(Hinstance instance, uint16_t id) {
  (void)instance;
  if (id == IDI_APPLICATION) return IDI_APPLICATION;
  // Ids from 0x4000 up would collide with the marker bit of the handle. Id 5 becomes 0x4005.
  if (id == 0 || id >= ICON_BASE || !find_icon(id)) return 0;
  return static_cast<Hicon>(ICON_BASE | id);
}

Hcursor win_load_cursor(Hinstance instance, uint16_t id) {
  (void)instance;
  return id == IDC_ARROW || id == IDC_WAIT ? id : 0;
}

std::string win_icon_art(Hicon icon) {
  if (icon == IDI_APPLICATION) return "[::]";
  // Both top bits are checked, so 0x8005 isn't taken for icon 5.
  if ((icon & 0xC000) != ICON_BASE) return "";
  const WinIconRes* r = find_icon(static_cast<uint16_t>(icon & ~ICON_BASE));
  return r && r->art ? r->art : "";
}

// ---- Dialogs ---------------------------------------------------------------------

void win_dialog_paint(WinWindow* dlg) {
  win_canvas_clear(dlg);
  for (Hwnd h : win_desktop_windows()) {
    WinWindow* it = win_find(h);
    if (!it || it->parent != dlg->handle || it->item_kind < 0) continue;
    std::string t = shown(it->text);
    if (it->item_kind == WIN_ITEM_BUTTON) t = "[" + t + "]";
    // A cell is 4 dialog units wide and 8 high: x 20, y 16 and width 40 give column 5, row 2 and
    // 10 columns.
    int col = it->item_x / 4, row = it->item_y / 8, width = it->item_w / 4;
    int pad = 0;
    int len = static_cast<int>(t.size());
    // "[OK]" in 10 columns is padded by 3. Text wider than its item starts at the item's left edge
    // and isn't cut to its width.
    if (it->item_kind == WIN_ITEM_BUTTON || (it->item_style & 3) == SS_CENTER)
      pad = len < width ? (width - len) / 2 : 0;
    else if ((it->item_style & 3) == SS_RIGHT)
      pad = len < width ? width - len : 0;
    win_canvas_put(dlg, (col + pad) * WIN_CELL_WIDTH, row * WIN_CELL_HEIGHT, t.c_str(), len);
  }
  win_notify_canvas(dlg);
}

int win_dialog_box(Hinstance instance, const char* name, Hwnd owner, DlgProc proc, LParam init) {
  (void)instance;
  const WinDialogRes* res = find_dialog(name);
  if (!res || !proc) return -1;
  WinClassRec* dcls = internal_class("#dialog", dialog_proc);
  WinClassRec* icls = internal_class("#item", item_proc);
  Hwnd dlg = add_window(dcls, owner, res->caption);
  if (!dlg) return -1;
  WinWindow* d = win_find(dlg);
  d->dlg_proc = proc;
  d->dlg_name = res->name;
  d->style = res->style | WS_POPUP;
  // The size must be set before the clear, which allocates the cells from it.
  d->cols = res->width / 4;
  d->rows = res->height / 8;
  win_canvas_clear(d);
  Hwnd first = 0;
  for (int i = 0; i < res->item_count; i++) {
    const WinDlgItem& di = res->items[i];
    Hwnd h = add_window(icls, dlg, di.text);
    // With no handle left, the dialog goes on with the items made so far.
    if (!h) break;
    WinWindow* it = win_find(h);
    it->item_kind = di.kind;
    it->item_id = di.id;
    it->item_style = di.style;
    it->item_x = di.x;
    it->item_y = di.y;
    it->item_w = di.width;
    it->item_h = di.height;
    it->style = WS_CHILD | WS_VISIBLE;
    if (!first) first = h;
  }
  bool owner_was_disabled = false;
  if (owner) owner_was_disabled = win_enable_window(owner, false);
  // Runs before the dialog is shown, so the procedure can fill in the items first.
  proc(dlg, WM_INITDIALOG, first, init);
  int result = -1;
  // The procedure may already have destroyed the dialog; the result then stays -1.
  if (win_find(dlg)) {
    win_show_window(dlg, SW_SHOWNORMAL);
    win_dialog_paint(win_find(dlg));
    int presses = 0;
    for (;;) {
      WinWindow* dw = win_find(dlg);
      if (!dw) break;
      // Checked before another message is taken, so once the dialog has ended no further message
      // is dispatched from here.
      if (dw->dlg_ended) {
        result = dw->dlg_result;
        break;
      }
      WinMsg m;
      // Not limited to the dialog, so the program's other windows and timers keep being served
      // meanwhile.
      if (win_peek_message(&m, 0, 0, 0, PM_REMOVE)) {
        if (m.message == WM_QUIT) {
          // Quit was taken out by the peek, so it is raised again for the outer loop. The cast
          // restores a negative code: 0xFFFF becomes -1.
          win_post_quit_message(static_cast<int16_t>(m.wparam));
          break;
        }
        win_translate_message(&m);
        win_dispatch_message(&m);
        continue;
      }
      uint16_t id = 0;
      if (win_desktop_next_press(&id) || !win_desktop_remote()) {
        if (!id) id = default_button(dlg);
        // Fifty presses are posted at most; needing another gives up with -1.
        if (++presses > 50) {
          fprintf(stderr, "window layer: dialog %s does not end; given up\n", res->name);
          break;
        }
        win_post_message(dlg, WM_COMMAND, id, 0);
        continue;
      }
      int r = win_get_message(&m, 0, 0, 0);
      if (r == 0) win_post_quit_message(static_cast<int16_t>(m.wparam));
      // Both quit and a failed wait end the dialog, but only quit is passed on.
      if (r <= 0) break;
      win_translate_message(&m);
      win_dispatch_message(&m);
    }
  }
  win_destroy_window(dlg);
  // An owner that was already disabled before the dialog stays disabled.
  if (owner) win_enable_window(owner, !owner_was_disabled);
  WinDesktopEntry e;
  e.kind = WIN_LOG_DIALOG;
  e.caption = res->name;
  e.answer = result;
  win_desktop_record(e);
  return result;
}

int win_end_dialog(Hwnd dlg, int result) {
  WinWindow* w = win_find(dlg);
  if (!w || !w->dlg_proc) return 0;
  // Only marks the dialog; its window lives on until the loop in win_dialog_box sees the mark, so
  // the calling procedure can finish normally.
  w->dlg_ended = true;
  w->dlg_result = result;
  return 1;
}

static WinWindow* dlg_item(Hwnd dlg, uint16_t id) {
  for (Hwnd h : win_desktop_windows()) {
    WinWindow* it = win_find(h);
    // If ids repeat within a dialog, the first match in the desktop's window order is used.
    if (it && it->parent == dlg && it->item_kind >= 0 && it->item_id == id) return it;
  }
  return nullptr;
}

Hwnd win_get_dlg_item(Hwnd dlg, uint16_t id) {
  WinWindow* it = dlg_item(dlg, id);
  return it ? it->handle : 0;
}

int win_set_dlg_item_text(Hwnd dlg, uint16_t id, const char* text) {
  WinWindow* it = dlg_item(dlg, id);
  return it ? win_set_window_text(it->handle, text) : 0;
}

std::string win_get_dlg_item_text(Hwnd dlg, uint16_t id) {
  WinWindow* it = dlg_item(dlg, id);
  return it ? it->text : std::string();
}
