// The message queue and loop: posting, sending, getting, peeking and
// dispatching messages, and the window timers.
#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>

#include "platform/win/win_internal.h"

namespace {

// Messages come from four sources, tried in a fixed order: the posted queue, the quit flag,
// windows marked invalid and timers that are due. Getting a message repeats that search, and
// between tries it serves the channels, then sleeps or moves the virtual clock to the next timer.
// Peeking searches once. Dispatching hands the message to a timer's own callback or to the
// window's procedure. Queue, timers and quit flag all live in the shared window state.
bool matches(const WinMsg& m, Hwnd hwnd, uint16_t min, uint16_t max) {
  if (hwnd != 0 && m.hwnd != hwnd) return false;
  if (min == 0 && max == 0) return true;
  return m.message >= min && m.message <= max;
}

// The same range rule as for queued messages, for those that are made only when asked for: 0 and 0
// together mean no filter.
bool in_range(uint16_t msg, uint16_t min, uint16_t max) {
  return (min == 0 && max == 0) || (msg >= min && msg <= max);
}

WinMsg make(Hwnd hwnd, uint16_t msg, WParam wparam, LParam lparam) {
  WinMsg m;
  m.hwnd = hwnd;
  m.message = msg;
  m.wparam = wparam;
  m.lparam = lparam;
  m.time = clock_tick_count();
  return m;
}

// The earliest due timer that passes the filter (nullptr: none).
WinTimer* next_timer(Hwnd hwnd, bool due_only) {
  WinState& s = win_state();
  WinTimer* best = nullptr;
  int64_t now = clock_now_ms();
  for (auto& t : s.timers) {
    if (hwnd != 0 && t.hwnd != hwnd) continue;
    if (due_only && t.due > now) continue;
    // Of two timers due at 100 with orders 3 and 5, the one with order 3 wins.
    if (!best || t.due < best->due || (t.due == best->due && t.order < best->order)) best = &t;
  }
  return best;
}

// Milliseconds of real time a virtual-time process with peers waits for them
// before it lets the clock jump to its next timer.
int64_t virtual_grace_ms() {
  // -2 means not read yet, so the environment is consulted once. A negative setting becomes 0,
  // which can't be mistaken for that mark.
  static int64_t v = -2;
  if (v == -2) {
    const char* e = getenv("TAV_VIRTUAL_GRACE_MS");
    v = e && *e ? atoll(e) : 20;
    if (v < 0) v = 0;
  }
  return v;
}

void real_sleep(int64_t ms) {
  if (ms <= 0) return;
  // nanosleep needs the nanoseconds below one billion, hence the split: 1500 ms is 1 s and
  // 500000000 ns.
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  nanosleep(&ts, nullptr);
}

}  // namespace

void win_queue_post(Hwnd hwnd, uint16_t msg, WParam wparam, LParam lparam) {
  win_state().queue.push_back(make(hwnd, msg, wparam, lparam));
}

void win_purge_window(Hwnd hwnd) {
  WinState& s = win_state();
  s.queue.erase(std::remove_if(s.queue.begin(), s.queue.end(),
                               [hwnd](const WinMsg& m) { return m.hwnd == hwnd; }),
                s.queue.end());
  s.timers.erase(std::remove_if(s.timers.begin(), s.timers.end(),
                                [hwnd](const WinTimer& t) { return t.hwnd == hwnd; }),
                 s.timers.end());
}

int win_post_message(Hwnd hwnd, uint16_t msg, WParam wparam, LParam lparam) {
  win_ensure_init();
  // These numbers are reserved for requests between processes, so callers can't post them.
  if (msg >= WIN_IMSG_FIRST) return 0;
  if (hwnd == 0) {
    // A message without a window is found only by a caller that doesn't filter by window.
    win_queue_post(0, msg, wparam, lparam);
    return 1;
  }
  if (chan_is_local(hwnd)) {
    if (!win_find(hwnd)) return 0;
    win_queue_post(hwnd, msg, wparam, lparam);
    return 1;
  }
  Channel* ch = chan_route(hwnd);
  return ch ? chan_post_remote(ch, hwnd, msg, wparam, lparam) : 0;
}

LResult win_send_message(Hwnd hwnd, uint16_t msg, WParam wparam, LParam lparam) {
  win_ensure_init();
  if (msg >= WIN_IMSG_FIRST || hwnd == 0) return 0;
  if (chan_is_local(hwnd)) {
    WinWindow* w = win_find(hwnd);
    // Runs the procedure at once, ahead of anything queued, and passes its result back.
    return w ? w->proc(hwnd, msg, wparam, lparam) : 0;
  }
  Channel* ch = chan_route(hwnd);
  bool ok = false;
  return ch ? chan_send_remote(ch, hwnd, msg, wparam, lparam, &ok) : 0;
}

void win_post_quit_message(int code) {
  WinState& s = win_state();
  // A flag rather than a queue entry, so messages already posted are delivered first. A second
  // call replaces the code.
  s.quit = true;
  s.quit_code = code;
}

bool win_take_message(WinMsg* out, Hwnd hwnd, uint16_t min, uint16_t max, bool remove) {
  WinState& s = win_state();
  // Posted messages, in order.
  for (auto it = s.queue.begin(); it != s.queue.end(); ++it) {
    if (!matches(*it, hwnd, min, max)) continue;
    *out = *it;
    if (remove) s.queue.erase(it);
    return true;
  }
  // The quit request.
  if (s.quit) {
    *out = make(0, WM_QUIT, static_cast<WParam>(s.quit_code), 0);
    // The filter isn't consulted for quit, so it also reaches a caller asking for one window or
    // range. A peek without removal leaves it pending.
    if (remove) s.quit = false;
    return true;
  }
  // A window that needs painting.
  if (in_range(WM_PAINT, min, max)) {
    for (Hwnd h : s.order) {
      if (hwnd != 0 && h != hwnd) continue;
      WinWindow* w = win_find(h);
      if (w && w->visible && w->invalid && !w->destroyed) {
        *out = make(h, WM_PAINT, 0, 0);
        // The window stays invalid here, even with remove set; win_begin_paint clears the mark. A
        // procedure that doesn't validate its window gets WM_PAINT again.
        return true;
      }
    }
  }
  // A due timer.
  if (in_range(WM_TIMER, min, max)) {
    WinTimer* t = next_timer(hwnd, true);
    if (t) {
      *out = make(t->hwnd, WM_TIMER, t->id, 0);
      // Counted from now, not from the old due time, so missed periods are dropped: due at 100
      // with period 50 but taken at 230, it is next due at 280.
      if (remove) t->due = clock_now_ms() + t->period;
      return true;
    }
  }
  return false;
}

int win_get_message(WinMsg* msg, Hwnd hwnd, uint16_t min, uint16_t max) {
  win_ensure_init();
  for (;;) {
    chan_pump();
    if (win_take_message(msg, hwnd, min, max, true)) return msg->message == WM_QUIT ? 0 : 1;
    // Timers count only if the filter lets WM_TIMER through; otherwise their coming due could not
    // end the wait.
    WinTimer* t = in_range(WM_TIMER, min, max) ? next_timer(hwnd, false) : nullptr;
    int64_t due = t ? t->due : -1;
    bool peers = chan_any_alive();
    if (due < 0 && !peers) {
      fprintf(stderr, "window layer: the message loop would wait for ever (no timer, no peer)\n");
      return -1;
    }
    if (clock_mode() == CLOCK_MODE_VIRTUAL) {
      if (due < 0) {
        chan_wait(-1);
        continue;
      }
      // Peers get a short real wait first, so that what they send is served before virtual time
      // moves on.
      if (peers && chan_wait(virtual_grace_ms())) continue;
      int64_t now = clock_now_ms();
      // At 100 with a timer due at 350 the clock jumps by 250, and the next pass finds the timer
      // due.
      if (due > now) clock_advance(due - now);
      continue;
    }
    // The wait may end early or bring nothing that passes the filter; the loop simply looks again.
    int64_t wait = due < 0 ? -1 : clock_real_wait_ms(due);
    if (peers)
      chan_wait(wait);
    else
      real_sleep(wait);
  }
}

int win_peek_message(WinMsg* msg, Hwnd hwnd, uint16_t min, uint16_t max, uint16_t flags) {
  win_ensure_init();
  chan_pump();
  return win_take_message(msg, hwnd, min, max, (flags & PM_REMOVE) != 0) ? 1 : 0;
}

int win_translate_message(const WinMsg* msg) {
  (void)msg;
  return 0;
}

LResult win_dispatch_message(const WinMsg* msg) {
  if (!msg) return 0;
  if (msg->message == WM_TIMER) {
    WinState& s = win_state();
    for (auto& t : s.timers) {
      if (t.hwnd == msg->hwnd && t.id == msg->wparam && t.proc) {
        // Nothing touches the timer list after this call, since the callback may set or kill
        // timers and so invalidate the loop's reference.
        TimerProc p = t.proc;
        p(msg->hwnd, WM_TIMER, t.id, clock_tick_count());
        return 0;
      }
    }
  }
  WinWindow* w = win_find(msg->hwnd);
  if (!w || msg->message >= WIN_IMSG_FIRST) return 0;
  return w->proc(msg->hwnd, msg->message, msg->wparam, msg->lparam);
}

// ---- Timers ------------------------------------------------------------------------

uint16_t win_set_timer(Hwnd hwnd, uint16_t id, uint32_t ms, TimerProc proc) {
  WinState& s = win_state();
  if (id == 0 || !win_find(hwnd)) return 0;
  // A zero period would leave the timer due again at the same moment, and virtual time would never
  // get past it.
  if (ms == 0) ms = 1;
  int64_t now = clock_now_ms();
  for (auto& t : s.timers) {
    if (t.hwnd == hwnd && t.id == id) {
      t.period = ms;
      t.due = now + ms;
      t.proc = proc;
      // Setting a timer again also moves it behind others with the same due time.
      t.order = ++s.timer_order;
      return id;
    }
  }
  WinTimer t;
  t.hwnd = hwnd;
  t.id = id;
  t.period = ms;
  t.due = now + ms;
  t.proc = proc;
  t.order = ++s.timer_order;
  s.timers.push_back(t);
  return id;
}

int win_kill_timer(Hwnd hwnd, uint16_t id) {
  WinState& s = win_state();
  for (auto it = s.timers.begin(); it != s.timers.end(); ++it) {
    if (it->hwnd == hwnd && it->id == id) {
      s.timers.erase(it);
      return 1;
    }
  }
  return 0;
}

int64_t win_next_timer_due() {
  WinTimer* t = next_timer(0, false);
  return t ? t->due : -1;
}
