// Painting into window canvases: device contexts, text and icons, and the
// canvas as text for the desktop.
#include <cstring>

#include "platform/win/win_internal.h"

namespace {

// Drawing goes into a grid of character cells kept in each window, and pixel positions are divided
// down to cells. A device context is the window's own handle, so the calls that take one look the
// window up again and do nothing when it is gone. Drawing sets a flag on the window; ending a
// paint or releasing the context hands a visible, changed window to one process-wide hook. The
// desktop side then reads the cells back as text.
WinCanvasHook g_canvas_hook = nullptr;

// A device context is the handle of its window.
WinWindow* dc_window(Hdc hdc) {
  return win_find(hdc);
}

}  // namespace

void win_set_canvas_hook(WinCanvasHook hook) {
  g_canvas_hook = hook;
}

void win_canvas_setup(WinWindow* w, int width, int height) {
  // Only negative sizes take the default of 640 by 400. A zero size is kept and gives a canvas
  // without cells.
  if (width < 0) width = 640;
  if (height < 0) height = 400;
  w->cols = width / WIN_CELL_WIDTH;
  w->rows = height / WIN_CELL_HEIGHT;
  win_canvas_clear(w);
}

void win_canvas_clear(WinWindow* w) {
  w->cells.assign(static_cast<size_t>(w->rows), std::string(static_cast<size_t>(w->cols), ' '));
  w->drawn = true;
}

void win_canvas_put(WinWindow* w, int x, int y, const char* text, int len) {
  if (!text) return;
  if (len < 0) len = static_cast<int>(strlen(text));
  if (y < 0) return;
  int row = y / WIN_CELL_HEIGHT;
  if (row >= w->rows) return;
  // Rounds down, because plain division would put x = -1 into column 0. Here it gives column -1:
  // the first character is clipped and the second lands in column 0.
  int col = x >= 0 ? x / WIN_CELL_WIDTH : -((-x + WIN_CELL_WIDTH - 1) / WIN_CELL_WIDTH);
  std::string& line = w->cells[static_cast<size_t>(row)];
  for (int i = 0; i < len; i++) {
    int c = col + i;
    if (c < 0) continue;
    if (c >= w->cols) break;
    // Compared unsigned, so that bytes from 0x80 up are kept even where char is signed.
    unsigned char ch = static_cast<unsigned char>(text[i]);
    line[static_cast<size_t>(c)] = ch < 0x20 ? '?' : static_cast<char>(ch);  // no glyph
  }
  w->drawn = true;
}

void win_notify_canvas(WinWindow* w) {
  if (!w->visible || !w->drawn) return;
  // Cleared before the hook runs, so anything drawn during the hook counts as a new change.
  w->drawn = false;
  if (g_canvas_hook) g_canvas_hook(w->handle);
}

void win_notify_canvas_gone(Hwnd hwnd) {
  if (g_canvas_hook) g_canvas_hook(hwnd);
}

Hdc win_begin_paint(Hwnd hwnd, PaintStruct* ps) {
  WinWindow* w = win_find(hwnd);
  if (!w) return 0;
  PaintStruct local;
  if (!ps) ps = &local;
  ps->hdc = hwnd;
  ps->erase = w->erase;
  if (w->erase) win_canvas_clear(w);
  // Until this is cleared, win_take_message keeps producing WM_PAINT for the window.
  w->invalid = false;
  w->erase = false;
  return hwnd;
}

void win_end_paint(Hwnd hwnd, const PaintStruct* ps) {
  (void)ps;
  WinWindow* w = win_find(hwnd);
  if (w) win_notify_canvas(w);
}

Hdc win_get_dc(Hwnd hwnd) {
  return win_find(hwnd) ? hwnd : 0;
}

int win_release_dc(Hwnd hwnd, Hdc hdc) {
  WinWindow* w = win_find(hwnd);
  if (!w || hdc != hwnd) return 0;
  win_notify_canvas(w);
  return 1;
}

int win_text_out(Hdc hdc, int x, int y, const char* text, int len) {
  WinWindow* w = dc_window(hdc);
  if (!w || !text) return 0;
  win_canvas_put(w, x, y, text, len);
  return 1;
}

int win_draw_icon(Hdc hdc, int x, int y, Hicon icon) {
  WinWindow* w = dc_window(hdc);
  if (!w || icon == 0) return 0;
  std::string art = win_icon_art(icon);
  int row = 0;
  size_t pos = 0;
  // At most two lines of four cells are drawn. For "ab\ncd" pos goes 0, 3, 6 and then passes the
  // size.
  while (pos <= art.size() && row < 2) {
    size_t end = art.find('\n', pos);
    if (end == std::string::npos) end = art.size();
    std::string line = art.substr(pos, end - pos);
    if (line.size() > 4) line.resize(4);
    win_canvas_put(w, x, y + row * WIN_CELL_HEIGHT, line.c_str(), static_cast<int>(line.size()));
    row++;
    pos = end + 1;
  }
  return 1;
}

std::string win_canvas_text(Hwnd hwnd) {
  WinWindow* w = win_find(hwnd);
  if (!w) return "";
  std::vector<std::string> lines;
  for (const auto& r : w->cells) {
    size_t end = r.find_last_not_of(' ');
    lines.push_back(end == std::string::npos ? std::string() : r.substr(0, end + 1));
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string win_canvas_read(Hwnd hwnd, int x, int y, int len) {
  // Positions outside the canvas stay blank, so the result has len characters even without a
  // window.
  std::string out(len > 0 ? static_cast<size_t>(len) : 0, ' ');
  WinWindow* w = win_find(hwnd);
  if (!w || y < 0) return out;
  int row = y / WIN_CELL_HEIGHT, col = x >= 0 ? x / WIN_CELL_WIDTH : -1;
  if (row >= w->rows) return out;
  for (int i = 0; i < len; i++) {
    int c = col + i;
    if (c >= 0 && c < w->cols)
      out[static_cast<size_t>(i)] = w->cells[static_cast<size_t>(row)][static_cast<size_t>(c)];
  }
  return out;
}

int win_canvas_columns(Hwnd hwnd) {
  WinWindow* w = win_find(hwnd);
  return w ? w->cols : 0;
}

int win_canvas_rows(Hwnd hwnd) {
  WinWindow* w = win_find(hwnd);
  return w ? w->rows : 0;
}
