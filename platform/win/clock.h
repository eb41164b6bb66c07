// The one clock behind all time of a process.
//
// Three modes. Real: wall time. Scaled: real time run faster (or slower) by a
// factor, for demonstrations; every program of a session reads the same
// TAV_TIME_SCALE. Virtual, for tests: time stands still until something moves
// it; the message loop jumps it to the next due timer when it would otherwise
// wait, clock_advance() moves it explicitly, and clock_charge_call() moves it
// by a set cost, which the comm engine interface charges for every call so
// that poll loops see their timers fall due.
//
// Milliseconds count from the moment the clock was set up (like a tick
// count). The time of day is derived from the same clock: real and scaled
// time start from the wall time at set-up, virtual time from a fixed date
// (CLOCK_VIRTUAL_START, Monday 22 February 1993 08:00:00 local time).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

enum ClockMode : int { CLOCK_MODE_REAL = 0, CLOCK_MODE_SCALED = 1, CLOCK_MODE_VIRTUAL = 2 };

// Start of virtual time of day, as seconds of a local calendar date.
constexpr int CLOCK_VIRTUAL_YEAR = 1993, CLOCK_VIRTUAL_MONTH = 2, CLOCK_VIRTUAL_DAY = 22,
              CLOCK_VIRTUAL_HOUR = 8;

// Sets the clock up from the environment: TAV_CLOCK=virtual selects virtual
// time, TAV_TIME_SCALE=<factor> (a positive number, "10" runs ten times fast)
// scaled time, TAV_CALL_COST_MS the cost of one engine call in virtual time.
// Called implicitly by every other clock call and by win_init(). Children
// inherit the environment, so a session runs on one scale; virtual time is
// each process's own.
void clock_init();

// Switches to real time run at `scale` (1.0: plain real time). A scale of 0 or
// below is refused (returns 0); returns 1. Milliseconds restart from 0.
int clock_set_real(double scale);

// Switches to virtual time at 0 ms and the fixed start date.
void clock_set_virtual();

ClockMode clock_mode();
double clock_scale();  // 1.0 for real and virtual time

// Milliseconds since set-up, never going back.
int64_t clock_now_ms();

// The same as a 32-bit tick count (wraps after 49 days) and as the time
// stamp of window messages.
uint32_t clock_tick_count();

// Virtual time only: moves time on by `ms` (negative values are ignored).
// Real and scaled time are not changed. Due timers fire at the next look
// into the message queue.
void clock_advance(int64_t ms);

// The cost of one comm engine call in virtual time (default 5 ms, or
// TAV_CALL_COST_MS), and the call that charges it; real time is not changed.
void clock_set_call_cost(int ms);
int clock_call_cost();
void clock_charge_call();

// Waits `ms` milliseconds of clock time without looking at messages: virtual
// time advances at once, scaled time sleeps ms / scale of real time. Has the
// form of the DOS layer's sleep hook, which win_init() sets to it.
void clock_sleep_ms(int ms);

// Time of day as seconds since 1 January 1970 (virtual: from the fixed start
// date), and broken down into local time. Always use clock_local_time() to
// break it down: virtual time is local time without a time zone.
time_t clock_time();
void clock_local_time(struct tm* out);

// The standard 24-character time text "Www Mmm DD hh:mm:ss YYYY" of the
// current local time (no line end), e.g. "Mon Feb 22 08:00:00 1993".
std::string clock_time_text();

// Real milliseconds until clock time `due_ms` is reached (0 when it has; -1 in
// virtual time, where waiting never makes time pass). Used by the message loop.
int64_t clock_real_wait_ms(int64_t due_ms);
