// Temporary bodies of the window layer while it is being written.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "platform/win/chan.h"
#include "platform/win/clock.h"
#include "platform/win/desktop.h"
#include "platform/win/win.h"

// Nothing is created, queued, drawn or waited for here: the bodies ignore their arguments, write
// no output parameters and, apart from the log, return a value-initialised result, which is zero,
// false, a null pointer or an empty object. The log is the one object kept, and it stays empty.
// Several functions also have working bodies in the paint, queue and resource modules, and a
// program can link only one definition of each.
int win_init(const char* program, int argc, char** argv) {
  return {};
}
// The result is a null pointer, not an empty string, so it must be tested before it goes to a
// string function.
const char* win_program_name() {
  return {};
}
Hinstance win_instance() {
  return {};
}
Hinstance win_previous_instance() {
  return {};
}
const char* win_command_line() {
  return {};
}
uint16_t win_start_show() {
  return {};
}
int win_register_class(const WinClass* cls) {
  return {};
}
Hicon win_get_class_icon(Hwnd hwnd) {
  return {};
}
Hicon win_set_class_icon(Hwnd hwnd, Hicon icon) {
  return {};
}
// Handle 0 is also what the layer uses for "no window".
Hwnd win_create_window(const char* class_name, const char* window_name, uint32_t style, int16_t x,
                       int16_t y, int16_t width, int16_t height, Hwnd parent, Hinstance instance,
                       void* param) {
  return {};
}
void* win_create_param(Hwnd hwnd) {
  return {};
}
int win_destroy_window(Hwnd hwnd) {
  return {};
}
bool win_is_window(Hwnd hwnd) {
  return {};
}
bool win_show_window(Hwnd hwnd, uint16_t cmd) {
  return {};
}
bool win_is_visible(Hwnd hwnd) {
  return {};
}
bool win_is_iconic(Hwnd hwnd) {
  return {};
}
int win_invalidate(Hwnd hwnd, bool erase) {
  return {};
}
int win_validate(Hwnd hwnd) {
  return {};
}
void win_update_window(Hwnd hwnd) {}
bool win_enable_window(Hwnd hwnd, bool enable) {
  return {};
}
bool win_is_enabled(Hwnd hwnd) {
  return {};
}
int win_set_window_text(Hwnd hwnd, const char* text) {
  return {};
}
// Unlike the functions returning const char*, this gives a real, empty string that can be used
// directly.
std::string win_get_window_text(Hwnd hwnd) {
  return {};
}
Hwnd win_get_parent(Hwnd hwnd) {
  return {};
}
LResult win_def_window_proc(Hwnd hwnd, uint16_t msg, WParam wparam, LParam lparam) {
  return {};
}
Hmenu win_get_system_menu(Hwnd hwnd) {
  return {};
}
int win_append_menu(Hmenu menu, uint16_t flags, uint16_t id, const char* text) {
  return {};
}
int win_enable_menu_item(Hmenu menu, uint16_t item, uint16_t flags) {
  return {};
}
std::vector<WinMenuItem> win_menu_items(Hmenu menu) {
  return {};
}
int win_post_message(Hwnd hwnd, uint16_t msg, WParam wparam, LParam lparam) {
  return {};
}
LResult win_send_message(Hwnd hwnd, uint16_t msg, WParam wparam, LParam lparam) {
  return {};
}
void win_post_quit_message(int code) {}
// 0 is also what win_queue.cpp returns for WM_QUIT, so a loop that runs while the result is
// positive ends at once.
int win_get_message(WinMsg* msg, Hwnd hwnd, uint16_t min, uint16_t max) {
  return {};
}
// 0 means no message. msg isn't filled in, so the caller must not read it.
int win_peek_message(WinMsg* msg, Hwnd hwnd, uint16_t min, uint16_t max, uint16_t flags) {
  return {};
}
int win_translate_message(const WinMsg* msg) {
  return {};
}
LResult win_dispatch_message(const WinMsg* msg) {
  return {};
}
uint16_t win_set_timer(Hwnd hwnd, uint16_t id, uint32_t ms, TimerProc proc) {
  return {};
}
int win_kill_timer(Hwnd hwnd, uint16_t id) {
  return {};
}
// Here the result is 0, while win_queue.cpp uses -1 for "no timer"; a caller comparing with -1
// sees a timer due at time 0.
int64_t win_next_timer_due() {
  return {};
}
int win_message_box(Hwnd owner, const char* text, const char* caption, uint16_t style) {
  return {};
}
int win_box_default_answer(uint16_t style) {
  return {};
}
bool win_box_has_answer(uint16_t style, int answer) {
  return {};
}
void win_message_beep(uint16_t type) {}
void win_set_resources(const WinResources* res) {}
// buf isn't even terminated, so a caller must go by the returned length of 0 or clear the buffer
// first.
int win_load_string(Hinstance instance, uint16_t id, char* buf, int size) {
  return {};
}
Hicon win_load_icon(Hinstance instance, uint16_t id) {
  return {};
}
Hcursor win_load_cursor(Hinstance instance, uint16_t id) {
  return {};
}
std::string win_icon_art(Hicon icon) {
  return {};
}
// Returns 0, not the -1 that win_res.cpp gives for a dialog it can't open. proc is never called,
// so it sees no WM_INITDIALOG.
int win_dialog_box(Hinstance instance, const char* name, Hwnd owner, DlgProc proc, LParam init) {
  return {};
}
int win_end_dialog(Hwnd dlg, int result) {
  return {};
}
Hwnd win_get_dlg_item(Hwnd dlg, uint16_t id) {
  return {};
}
int win_set_dlg_item_text(Hwnd dlg, uint16_t id, const char* text) {
  return {};
}
std::string win_get_dlg_item_text(Hwnd dlg, uint16_t id) {
  return {};
}
// ps stays as the caller left it; only the 0 result tells that there is no device context.
Hdc win_begin_paint(Hwnd hwnd, PaintStruct* ps) {
  return {};
}
void win_end_paint(Hwnd hwnd, const PaintStruct* ps) {}
Hdc win_get_dc(Hwnd hwnd) {
  return {};
}
int win_release_dc(Hwnd hwnd, Hdc hdc) {
  return {};
}
int win_text_out(Hdc hdc, int x, int y, const char* text, int len) {
  return {};
}
int win_draw_icon(Hdc hdc, int x, int y, Hicon icon) {
  return {};
}
std::string win_canvas_text(Hwnd hwnd) {
  return {};
}
// The result is empty whatever len is, whereas win_paint.cpp pads to len blanks. Check the size
// before indexing.
std::string win_canvas_read(Hwnd hwnd, int x, int y, int len) {
  return {};
}
int win_canvas_columns(Hwnd hwnd) {
  return {};
}
int win_canvas_rows(Hwnd hwnd) {
  return {};
}
Hinstance win_load_module(const char* name, const char* args, uint16_t show) {
  return {};
}
Hinstance win_exec(const char* command_line, uint16_t show) {
  return {};
}
Channel* win_program_channel(Hinstance instance) {
  return {};
}
bool win_program_running(Hinstance instance) {
  return {};
}
// status isn't written, so its value after the call is the caller's own.
int win_wait_program(Hinstance instance, int timeout_ms, int* status) {
  return {};
}
void win_reset() {}
void win_desktop_script_answers(const std::vector<int>& answers) {}
int win_desktop_script_answers_text(const char* text) {
  return {};
}
size_t win_desktop_answers_left() {
  return {};
}
void win_desktop_script_presses(const std::vector<uint16_t>& ids) {}
int win_desktop_press(Hwnd dlg, uint16_t id) {
  return {};
}
int win_desktop_pick_system_menu(Hwnd hwnd, uint16_t id) {
  return {};
}
// Loops over the windows end at once, so a search for a dialog item by this list finds nothing.
std::vector<Hwnd> win_desktop_windows() {
  return {};
}
void win_set_box_hook(WinBoxHook hook) {}
void win_set_canvas_hook(WinCanvasHook hook) {}
void win_set_remote_desktop(bool remote) {}
const std::vector<WinDesktopEntry>& win_desktop_log() {
  // Static because the function returns a reference, which must stay valid after the call. Each
  // call gives the same object.
  static std::vector<WinDesktopEntry> log;
  return log;
}
void win_desktop_log_clear() {}
std::string win_desktop_entry_text(const WinDesktopEntry& e) {
  return {};
}
void chan_register(const char* name, ChanHandler handler, void* user) {}
// reply is left untouched, so it holds no answer to read.
int chan_call(Channel* ch, const char* name, const ChanArgs& args, ChanReply* reply) {
  return {};
}
Channel* chan_parent() {
  return {};
}
bool chan_alive(const Channel* ch) {
  return {};
}
uint16_t chan_instance(const Channel* ch) {
  return {};
}
void chan_on_close(Channel* ch, ChanCloseFn fn, void* user) {}
void chan_pump() {}
void clock_init() {}
int clock_set_real(double scale) {
  return {};
}
void clock_set_virtual() {}
// Gives the mode whose value is zero.
ClockMode clock_mode() {
  return {};
}
double clock_scale() {
  return {};
}
// Time stands still at 0, and clock_advance doesn't move it, so a loop waiting for a later time
// would not end.
int64_t clock_now_ms() {
  return {};
}
uint32_t clock_tick_count() {
  return {};
}
void clock_advance(int64_t ms) {}
void clock_set_call_cost(int ms) {}
int clock_call_cost() {
  return {};
}
void clock_charge_call() {}
void clock_sleep_ms(int ms) {}
time_t clock_time() {
  return {};
}
// out keeps its old contents; a caller that prints it must have set it before.
void clock_local_time(struct tm* out) {}
std::string clock_time_text() {
  return {};
}
// A wait of 0 means no pause: real_sleep in win_queue.cpp returns at once for it.
int64_t clock_real_wait_ms(int64_t due_ms) {
  return {};
}
