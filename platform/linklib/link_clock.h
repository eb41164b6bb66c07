// The clock LINKLIB reads and the scripted engine advances (private).
#pragma once

#include <cstdint>

int64_t link_clock_now_ms();
void link_clock_advance_ms(int ms);
