// The engine's start arguments, as the comm tasks give them:
//   "<window> <engine params> <int level> <base addr> call\r"   (corvo)
//   "tav2comm <window> <engine params> <int level> <base addr> \r" (halden, pelly)
#pragma once

#include <cstdint>
#include <string>

struct SimStartArgs {
  uint16_t task_window = 0;
  std::string engine_params, int_level, base_addr;
  bool call = false;  // the closing word "call"
};

// Parses the argument text. A leading program name ("tav2comm", with or
// without a path or ".exe") is skipped. The parameter text may be several
// words; the interrupt level and base address are the last two. Returns false
// with a message when the window handle is missing or not a number from 1 to
// 65535.
bool sim_parse_start_args(const std::string& text, SimStartArgs* out, std::string* error);
