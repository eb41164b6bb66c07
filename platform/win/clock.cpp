// The process clock: real, scaled and virtual time, and the time of day.
#include "platform/win/clock.h"

#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

struct ClockState {
  bool ready = false;
  ClockMode mode = CLOCK_MODE_REAL;
  double scale = 1.0;
  int64_t real_start_ns = 0;  // CLOCK_MONOTONIC at set-up
  int64_t wall_start_ms = 0;  // time of day at set-up (ms since 1970)
  int64_t virtual_ms = 0;     // virtual time
  int call_cost = 5;
};

// Shared by every function here; until `ready` is set the other fields hold only defaults, so
// public calls go through ensure() or set the mode themselves.
ClockState g;

int64_t mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t wall_ms() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The fixed start of virtual time, as seconds of a calendar date without zone.
time_t virtual_epoch() {
  struct tm t;
  memset(&t, 0, sizeof t);
  t.tm_year = CLOCK_VIRTUAL_YEAR - 1900;
  t.tm_mon = CLOCK_VIRTUAL_MONTH - 1;
  t.tm_mday = CLOCK_VIRTUAL_DAY;
  t.tm_hour = CLOCK_VIRTUAL_HOUR;
  // timegm reads the fields as UTC, so the TZ setting has no effect; clock_local_time() undoes it
  // with gmtime_r and gets 08:00 back in any zone.
  return timegm(&t);
}

// Samples both system clocks afresh, which is what makes milliseconds restart from 0; `virtual_ms`
// and the call cost stay as they are.
void start_real(double scale) {
  g.mode = scale == 1.0 ? CLOCK_MODE_REAL : CLOCK_MODE_SCALED;
  g.scale = scale;
  g.real_start_ns = mono_ns();
  g.wall_start_ms = wall_ms();
}

void ensure() {
  if (!g.ready) clock_init();
}

}  // namespace

void clock_init() {
  if (g.ready) return;
  g.ready = true;
  const char* cost = getenv("TAV_CALL_COST_MS");
  if (cost && *cost) {
    char* end = nullptr;
    long v = strtol(cost, &end, 10);
    // The whole text must be a number: "12" is taken, while "12x", -1 or 60001 leaves the cost as
    // it was.
    if (end && *end == 0 && v >= 0 && v <= 60000) g.call_cost = static_cast<int>(v);
  }
  const char* mode = getenv("TAV_CLOCK");
  // Virtual time wins: it returns before TAV_TIME_SCALE is read.
  if (mode && strcasecmp(mode, "virtual") == 0) {
    clock_set_virtual();
    return;
  }
  double scale = 1.0;
  const char* s = getenv("TAV_TIME_SCALE");
  if (s && *s) {
    char* end = nullptr;
    double v = strtod(s, &end);
    if (end && *end == 0 && std::isfinite(v) && v > 0) scale = v;
  }
  start_real(scale);
}

int clock_set_real(double scale) {
  // Written as a negation so that NaN, which fails every comparison, is refused too.
  if (!(scale > 0) || !std::isfinite(scale)) return 0;
  // Without this the next ensure() would run clock_init() and replace the chosen scale with the
  // environment's.
  g.ready = true;
  start_real(scale);
  return 1;
}

void clock_set_virtual() {
  g.ready = true;
  g.mode = CLOCK_MODE_VIRTUAL;
  g.scale = 1.0;
  g.virtual_ms = 0;
}

ClockMode clock_mode() {
  ensure();
  return g.mode;
}

double clock_scale() {
  ensure();
  return g.mode == CLOCK_MODE_SCALED ? g.scale : 1.0;
}

int64_t clock_now_ms() {
  ensure();
  if (g.mode == CLOCK_MODE_VIRTUAL) return g.virtual_ms;
  double real_ms = static_cast<double>(mono_ns() - g.real_start_ns) / 1e6;
  return static_cast<int64_t>(real_ms * g.scale);
}

uint32_t clock_tick_count() {
  return static_cast<uint32_t>(clock_now_ms());
}

void clock_advance(int64_t ms) {
  ensure();
  if (g.mode == CLOCK_MODE_VIRTUAL && ms > 0) g.virtual_ms += ms;
}

void clock_set_call_cost(int ms) {
  // Set-up comes first, or a later clock_init() could overwrite this cost with TAV_CALL_COST_MS.
  ensure();
  g.call_cost = ms < 0 ? 0 : ms;
}

int clock_call_cost() {
  ensure();
  return g.call_cost;
}

void clock_charge_call() {
  clock_advance(clock_call_cost());
}

void clock_sleep_ms(int ms) {
  ensure();
  if (ms <= 0) return;
  if (g.mode == CLOCK_MODE_VIRTUAL) {
    g.virtual_ms += ms;
    return;
  }
  // 50 ms at scale 10 becomes 5 real ms: tv_sec 0, tv_nsec 5000000.
  double real_ms = ms / g.scale;
  timespec ts;
  ts.tv_sec = static_cast<time_t>(real_ms / 1000);
  ts.tv_nsec = static_cast<long>(std::fmod(real_ms, 1000.0) * 1e6);
  // A signal ends nanosleep early with the remainder stored in `ts`, so each retry sleeps only
  // what is left.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

time_t clock_time() {
  ensure();
  if (g.mode == CLOCK_MODE_VIRTUAL) return virtual_epoch() + g.virtual_ms / 1000;
  // Added as milliseconds before dividing, so fractions carry: a start at .700 s moves to the next
  // second after 300 ms.
  return static_cast<time_t>((g.wall_start_ms + clock_now_ms()) / 1000);
}

void clock_local_time(struct tm* out) {
  // Must precede the mode test below, since clock_time() does the set-up that may select virtual
  // time.
  time_t t = clock_time();
  if (g.mode == CLOCK_MODE_VIRTUAL)
    gmtime_r(&t, out);
  else
    localtime_r(&t, out);
}

std::string clock_time_text() {
  struct tm t;
  clock_local_time(&t);
  char buf[64];
  strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &t);
  return buf;
}

int64_t clock_real_wait_ms(int64_t due_ms) {
  ensure();
  if (g.mode == CLOCK_MODE_VIRTUAL) return -1;
  int64_t left = due_ms - clock_now_ms();
  if (left <= 0) return 0;
  // Rounded up so that a wait does not end early: 5 ms left at scale 10 is 0.5 real ms and gives
  // 1, where 0 would mean already due.
  return static_cast<int64_t>(std::ceil(static_cast<double>(left) / g.scale));
}
