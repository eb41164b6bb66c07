// Windows, the message loop, timers and the virtual clock, painting into canvases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win/desktop.h"
#include "platform/win/win.h"
#include "win_test_env.h"

namespace {

// Creates windows of one recording class and checks the order and content of the messages they
// get, then the timers, the clock, system menus and canvas drawing. The window procedure appends
// what it receives to g_seen, which tests clear before the step they want to look at. Under the
// virtual clock, win_get_message moves time on to the next timer instead of waiting, so tests can
// compare exact times. The WinClock tests do without the fixture and set the clock mode
// themselves.
struct Seen {
  uint16_t msg;
  WParam wparam;
};
std::vector<Seen> g_seen;
// Read by record_proc during WM_CREATE, so a test must set them before it creates the window.
bool g_fail_create = false, g_destroy_in_create = false;

// Recorded system messages still go on to the default procedure, which a paint needs in order to
// stop being pending. Messages from WM_USER up return wparam + 100, so a sender can tell that the
// procedure really ran.
LResult record_proc(Hwnd hwnd, uint16_t msg, WParam wparam, LParam lparam) {
  switch (msg) {
    case WM_CREATE:
      g_seen.push_back({msg, wparam});
      // Destroying calls this procedure again with WM_DESTROY before it returns, which is why
      // WM_CREATE is recorded first.
      if (g_destroy_in_create) win_destroy_window(hwnd);
      return g_fail_create ? -1 : 0;
    case WM_PAINT:
    case WM_TIMER:
    case WM_DESTROY:
    case WM_SYSCOMMAND:
      g_seen.push_back({msg, wparam});
      return win_def_window_proc(hwnd, msg, wparam, lparam);
    default:
      if (msg >= WM_USER) {
        g_seen.push_back({msg, wparam});
        return wparam + 100;
      }
      return win_def_window_proc(hwnd, msg, wparam, lparam);
  }
}

class WinLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(win_test_private_runtime());
    win_reset();
    // Tests compare absolute times such as 600, so the virtual clock has to begin at 0 for each of
    // them.
    clock_set_virtual();
    g_seen.clear();
    g_fail_create = g_destroy_in_create = false;
    WinClass c;
    c.proc = record_proc;
    c.class_name = "Recorder";
    ASSERT_EQ(win_register_class(&c), 1);
  }
  // The default style lacks WS_VISIBLE, so the window starts hidden with no paint pending; tests
  // that need a paint show it themselves.
  Hwnd make(uint32_t style = WS_OVERLAPPEDWINDOW) {
    return win_create_window("recorder", "R", style, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                             CW_USEDEFAULT, 0, win_instance(), nullptr);
  }
  // Gets and dispatches `n` messages; returns their numbers.
  std::vector<uint16_t> run(int n) {
    std::vector<uint16_t> out;
    WinMsg m;
    for (int i = 0; i < n; i++) {
      // Stops early on WM_QUIT (0) or when nothing can arrive any more (-1), so the result can be
      // shorter than `n`.
      if (win_get_message(&m, 0, 0, 0) <= 0) break;
      out.push_back(m.message);
      win_dispatch_message(&m);
    }
    return out;
  }
};

TEST_F(WinLoop, CreationSendsCreateAndFailedCreationYieldsNoWindow) {
  Hwnd w = make();
  ASSERT_NE(w, 0);
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].msg, WM_CREATE);
  EXPECT_TRUE(win_is_window(w));
  EXPECT_FALSE(win_is_visible(w));

  g_fail_create = true;
  EXPECT_EQ(make(), 0);
  g_fail_create = false;
  g_destroy_in_create = true;
  g_seen.clear();
  // The handler reported success this time, but the window was destroyed meanwhile, so creation
  // must still yield 0.
  EXPECT_EQ(make(), 0);
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[1].msg, WM_DESTROY);
  EXPECT_EQ(win_desktop_windows().size(), 1u);

  EXPECT_EQ(win_create_window("NoSuchClass", "", 0, 0, 0, 0, 0, 0, 0, nullptr), 0);
  WinClass again;
  again.proc = record_proc;
  again.class_name = "RECORDER";
  EXPECT_EQ(win_register_class(&again), 0);  // names ignore case
}

TEST_F(WinLoop, PostedMessagesComeBeforePaintAndPaintBeforeTimers) {
  Hwnd w = make();
  win_set_timer(w, 1, 10, nullptr);
  clock_advance(10);                  // the timer is due
  win_show_window(w, SW_SHOWNORMAL);  // paint pending
  win_post_message(w, WM_USER + 1, 1, 0);
  win_post_message(w, WM_USER + 2, 2, 0);
  // All four are waiting before the first is fetched. The timer fell due first and is delivered
  // last, so kind and not age sets the order, except among posted messages.
  std::vector<uint16_t> got = run(4);
  EXPECT_EQ(got, (std::vector<uint16_t>{WM_USER + 1, WM_USER + 2, WM_PAINT, WM_TIMER}));

  // Quit comes after the posted messages ahead of it, before paint.
  win_invalidate(w, false);
  win_post_message(w, WM_USER + 3, 0, 0);
  win_post_quit_message(9);
  WinMsg m;
  ASSERT_EQ(win_get_message(&m, 0, 0, 0), 1);
  EXPECT_EQ(m.message, WM_USER + 3);
  // A return of 0 still fills in the message, with the exit code in wparam. The queue works on
  // afterwards and delivers the paint that quit overtook.
  ASSERT_EQ(win_get_message(&m, 0, 0, 0), 0);
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_EQ(m.wparam, 9);
  ASSERT_EQ(win_get_message(&m, 0, 0, 0), 1);
  EXPECT_EQ(m.message, WM_PAINT);
}

TEST_F(WinLoop, SendCallsTheProcedureAtOnce) {
  Hwnd w = make();
  EXPECT_EQ(win_send_message(w, WM_USER + 5, 5, 0), 105);
  EXPECT_EQ(win_send_message(0x7777, WM_USER + 5, 5, 0), 0);
  EXPECT_EQ(win_post_message(0x7777, WM_USER, 0, 0), 0);
}

TEST_F(WinLoop, VirtualClockJumpsToTheNextTimer) {
  Hwnd w = make();
  win_set_timer(w, 1, 600, nullptr);
  win_set_timer(w, 2, 3000, nullptr);
  WinMsg m;
  std::vector<std::pair<int64_t, int>> ticks;
  // The timers repeat for ever, so the count of 7 ends the loop.
  while (ticks.size() < 7 && win_get_message(&m, 0, 0, 0) > 0) {
    if (m.message == WM_TIMER) ticks.push_back({clock_now_ms(), m.wparam});
  }
  // At 3000 both timers are due, the fifth period of timer 1 (5 * 600) and the first of timer 2,
  // and each is delivered without time moving on between them.
  std::vector<std::pair<int64_t, int>> want = {{600, 1},  {1200, 1}, {1800, 1}, {2400, 1},
                                               {3000, 1}, {3000, 2}, {3600, 1}};
  EXPECT_EQ(ticks, want);
}

TEST_F(WinLoop, TimersAreReplacedAndKilled) {
  Hwnd w = make();
  EXPECT_EQ(win_set_timer(w, 1, 1000, nullptr), 1);
  clock_advance(900);
  EXPECT_EQ(win_set_timer(w, 1, 3000, nullptr), 1);  // new period, counted from now
  WinMsg m;
  ASSERT_EQ(win_get_message(&m, 0, 0, 0), 1);
  EXPECT_EQ(m.message, WM_TIMER);
  // 900 + 3000; the replaced timer would have fired at 1000.
  EXPECT_EQ(clock_now_ms(), 3900);

  // A due timer that is killed delivers nothing.
  win_set_timer(w, 2, 50, nullptr);
  // Both timers are now overdue, so killing them has to withdraw ticks that are already waiting.
  clock_advance(60000);
  EXPECT_EQ(win_kill_timer(w, 1), 1);
  EXPECT_EQ(win_kill_timer(w, 2), 1);
  EXPECT_EQ(win_kill_timer(w, 2), 0);
  EXPECT_EQ(win_peek_message(&m, 0, 0, 0, PM_REMOVE), 0);
  EXPECT_EQ(win_next_timer_due(), -1);
  EXPECT_EQ(win_get_message(&m, 0, 0, 0), -1);  // nothing can ever arrive

  // Destroying the window takes its timers.
  win_set_timer(w, 3, 10, nullptr);
  win_destroy_window(w);
  EXPECT_EQ(win_next_timer_due(), -1);
  EXPECT_EQ(win_set_timer(w, 3, 10, nullptr), 0);
}

TEST_F(WinLoop, PeekSeesADueTimerAndPaintWithoutRemovingThem) {
  Hwnd w = make();
  win_set_timer(w, 1, 600, nullptr);
  WinMsg m;
  // Unlike win_get_message, a peek never moves the virtual clock, so the timer at 600 stays out of
  // reach.
  EXPECT_EQ(win_peek_message(&m, 0, 0, 0, PM_NOREMOVE), 0);
  clock_advance(599);
  EXPECT_EQ(win_peek_message(&m, 0, 0, 0, PM_NOREMOVE), 0);
  // A poll loop charging each engine call sees the timer fall due.
  int polls = 0;
  clock_set_call_cost(5);
  // One charge moves the clock from 599 to 604, past the due time, so a single pass is expected.
  // The limit of 100 keeps a failure from looping for ever.
  while (!win_peek_message(&m, 0, 0, 0, PM_NOREMOVE) && polls < 100) {
    clock_charge_call();
    polls++;
  }
  EXPECT_EQ(polls, 1);
  EXPECT_EQ(m.message, WM_TIMER);
  EXPECT_EQ(win_peek_message(&m, 0, 0, 0, PM_NOREMOVE), 1);  // still there
  EXPECT_EQ(win_peek_message(&m, 0, 0, 0, PM_REMOVE), 1);
  EXPECT_EQ(m.message, WM_TIMER);
  EXPECT_EQ(win_peek_message(&m, 0, 0, 0, PM_NOREMOVE), 0);

  // A pending paint is a waiting message until the window is painted.
  win_show_window(w, SW_SHOWMINNOACTIVE);
  EXPECT_TRUE(win_is_iconic(w));
  EXPECT_EQ(win_peek_message(&m, 0, 0, 0, PM_REMOVE), 1);
  EXPECT_EQ(m.message, WM_PAINT);
  EXPECT_EQ(win_peek_message(&m, 0, 0, 0, PM_NOREMOVE), 1);
  win_dispatch_message(&m);  // default processing validates
  EXPECT_EQ(win_peek_message(&m, 0, 0, 0, PM_NOREMOVE), 0);
}

TEST_F(WinLoop, DestroyingAWindowDropsItsQueuedMessages) {
  Hwnd a = make(), b = make();
  win_post_message(a, WM_USER + 1, 0, 0);
  win_post_message(b, WM_USER + 2, 0, 0);
  // Drops the two WM_CREATE entries, so that only what the destruction sends is counted.
  g_seen.clear();
  EXPECT_EQ(win_destroy_window(a), 1);
  EXPECT_EQ(win_destroy_window(a), 0);
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].msg, WM_DESTROY);
  WinMsg m;
  // The message for `a` was posted first, so getting the one for `b` proves the other was dropped.
  ASSERT_EQ(win_peek_message(&m, 0, 0, 0, PM_REMOVE), 1);
  EXPECT_EQ(m.hwnd, b);
  EXPECT_FALSE(win_is_window(a));
}

TEST_F(WinLoop, SystemMenuGreysItemsAndDeliversPicks) {
  Hwnd w = make();
  Hmenu menu = win_get_system_menu(w);
  ASSERT_NE(menu, 0);
  // Close is the seventh entry of the standard system menu, after five commands and a separator;
  // the greying by position below relies on that.
  EXPECT_EQ(win_menu_items(menu)[6].id, SC_CLOSE);
  win_append_menu(menu, MF_SEPARATOR, 0, nullptr);
  win_append_menu(menu, MF_STRING, 110, "&About");
  // The return value is the item's earlier state, 0 for enabled. The next call has no
  // MF_BYPOSITION, so 99 is taken as an id, which is not found.
  EXPECT_EQ(win_enable_menu_item(menu, 6, MF_BYPOSITION | MF_GRAYED), 0);
  EXPECT_EQ(win_enable_menu_item(menu, 99, MF_GRAYED), -1);
  EXPECT_EQ(win_desktop_pick_system_menu(w, SC_CLOSE), 0);  // greyed
  EXPECT_EQ(win_desktop_pick_system_menu(w, 110), 1);
  g_seen.clear();
  // A pick is only queued; the procedure sees it once the loop dispatches it.
  run(1);
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].msg, WM_SYSCOMMAND);
  EXPECT_EQ(g_seen[0].wparam, 110);
  EXPECT_TRUE(win_is_window(w));
}

TEST_F(WinLoop, EnableAndShowStates) {
  Hwnd w = make();
  EXPECT_TRUE(win_is_enabled(w));
  // The result tells whether the window was disabled before the call, hence false first and true
  // when it is enabled again.
  EXPECT_FALSE(win_enable_window(w, false));
  EXPECT_FALSE(win_is_enabled(w));
  EXPECT_TRUE(win_enable_window(w, true));
  // The result is the earlier visibility, not success: false for a window that was hidden, then
  // true below.
  EXPECT_FALSE(win_show_window(w, SW_SHOWMINNOACTIVE));
  EXPECT_TRUE(win_is_iconic(w));
  EXPECT_TRUE(win_show_window(w, SW_HIDE));
  EXPECT_FALSE(win_is_visible(w));
  EXPECT_FALSE(win_is_enabled(0x7777));
}

TEST(WinClock, VirtualTimeOfDayStartsAtTheFixedDate) {
  clock_set_virtual();
  EXPECT_EQ(clock_time_text(), "Mon Feb 22 08:00:00 1993");
  clock_advance(61500);
  // 61500 ms is one minute and 1.5 seconds; the text drops the fraction.
  EXPECT_EQ(clock_time_text(), "Mon Feb 22 08:01:01 1993");
  // Virtual time passes without real waiting, so there is no real wait to report; a sleep simply
  // adds to the clock.
  EXPECT_EQ(clock_real_wait_ms(1000000), -1);
  clock_sleep_ms(1000);
  EXPECT_EQ(clock_now_ms(), 62500);
  // A day of the month below 10 has a leading zero.
  clock_advance(7 * 24 * 3600 * 1000LL);
  EXPECT_EQ(clock_time_text(), "Mon Mar 01 08:01:02 1993");
}

TEST(WinClock, ScaledTimeRunsFaster) {
  ASSERT_EQ(clock_set_real(100.0), 1);
  EXPECT_EQ(clock_mode(), CLOCK_MODE_SCALED);
  // 1000 ms of clock time at 100 times the speed takes 10 real ms. A factor of 0 is refused below.
  EXPECT_EQ(clock_real_wait_ms(clock_now_ms() + 1000), 10);
  EXPECT_EQ(clock_set_real(0), 0);
  EXPECT_EQ(clock_set_real(1.0), 1);
  EXPECT_EQ(clock_mode(), CLOCK_MODE_REAL);
  // The clock mode is shared by the whole process, so it is put back for the tests that follow.
  clock_set_virtual();
}

// ---- Canvas ------------------------------------------------------------------------

WinIconRes kIcons[] = {{1, "<1>\n[1]"}, {2, "<2>"}};
WinResources kRes = {nullptr, 0, kIcons, 2, nullptr, 0};

TEST_F(WinLoop, CanvasKeepsTheLatestTextAtAPosition) {
  win_set_resources(&kRes);
  Hwnd w = win_create_window("Recorder", "Update", WS_VISIBLE | WS_CAPTION | WS_SYSMENU,
                             CW_USEDEFAULT, CW_USEDEFAULT, 330, 194, 0, win_instance(), nullptr);
  ASSERT_NE(w, 0);
  // Cells are 8 by 16 pixels. The full 330 by 194 would hold 41 columns and 12 rows, so the canvas
  // covers less than the window's outer size.
  EXPECT_EQ(win_canvas_columns(w), 40);
  EXPECT_EQ(win_canvas_rows(w), 10);
  Hdc dc = win_get_dc(w);
  win_text_out(dc, 10, 120, "Copying: C:\\KIT\\A-VERY-LONG-NAME.TXT ", -1);
  // The 114 blanks run far past the 40 columns and are clipped. Without them the end of the longer
  // "Copying" text would remain behind the shorter one drawn next.
  win_text_out(dc, 10, 120, std::string(114, ' ').c_str(), -1);  // erases the line
  win_text_out(dc, 10, 120, "Checking for: CORVO", -1);
  win_text_out(dc, 10, 34, "Updating CORVO Network Connect...", -1);
  // The icon's text has two lines: pixel 143, 70 is column 17, row 4, and the second line goes one
  // row down, where it is read at y 86.
  win_draw_icon(dc, 143, 70, win_load_icon(0, 1));
  win_release_dc(w, dc);
  EXPECT_EQ(win_canvas_read(w, 10, 120, 21), "Checking for: CORVO  ");
  EXPECT_EQ(win_canvas_read(w, 10, 34, 8), "Updating");
  EXPECT_EQ(win_canvas_read(w, 143, 70, 3), "<1>");
  EXPECT_EQ(win_canvas_read(w, 143, 86, 3), "[1]");
  // Pixel rows 34, 70 and 120 fall in text rows 2, 4 and 7. Trailing blanks and empty rows at the
  // end are left out.
  EXPECT_EQ(
      win_canvas_text(w),
      "\n\n Updating CORVO Network Connect...\n\n                 <1>\n                 [1]\n\n"
      " Checking for: CORVO");
  // Text past the right edge is clipped; an erasing paint clears the canvas.
  win_text_out(dc, 300, 0, "ABCDEFGH", -1);
  EXPECT_EQ(win_canvas_read(w, 296, 0, 8), "ABC     ");  // columns 37 to 39
  win_invalidate(w, true);
  WinMsg m;
  ASSERT_EQ(win_get_message(&m, 0, 0, 0), 1);
  ASSERT_EQ(m.message, WM_PAINT);
  // The canvas is cleared while the paint is processed: record_proc hands WM_PAINT to the default
  // procedure, which does the erasing.
  win_dispatch_message(&m);
  EXPECT_EQ(win_canvas_text(w), "");
}

std::vector<Hwnd> g_canvas_calls;
void canvas_hook(Hwnd h) {
  g_canvas_calls.push_back(h);
}

TEST_F(WinLoop, CanvasHookHearsOfVisibleChangesOnly) {
  win_set_canvas_hook(canvas_hook);
  g_canvas_calls.clear();
  Hwnd w = make();
  Hdc dc = win_get_dc(w);
  win_text_out(dc, 0, 0, "hidden", -1);
  win_release_dc(w, dc);
  EXPECT_TRUE(g_canvas_calls.empty());
  win_show_window(w, SW_SHOWNORMAL);
  // Showing the window is itself a visible change and counts once, though the text was drawn while
  // it was hidden.
  EXPECT_EQ(g_canvas_calls.size(), 1u);
  dc = win_get_dc(w);
  win_release_dc(w, dc);  // nothing drawn
  EXPECT_EQ(g_canvas_calls.size(), 1u);
  dc = win_get_dc(w);
  win_text_out(dc, 0, 0, "shown", -1);
  win_release_dc(w, dc);
  // Drawing and releasing together give one call, not two.
  EXPECT_EQ(g_canvas_calls.size(), 2u);
  win_destroy_window(w);
  EXPECT_EQ(g_canvas_calls.size(), 3u);
  // The hook is global, so it is removed before other tests change visible windows.
  win_set_canvas_hook(nullptr);
}

}  // namespace
