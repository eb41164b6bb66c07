// LINKLIB's view of the platform clock (private).
#include "link_clock.h"

static int64_t virtual_ms = 0;

int64_t link_clock_now_ms() {
  return virtual_ms;
}

void link_clock_advance_ms(int ms) {
  virtual_ms += ms;
}
