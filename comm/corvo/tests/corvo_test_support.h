// corvo's task in the comm test fixture: its resources and a few looks into
// the engine's call log.
#pragma once

#include <string>
#include <vector>

#include "comm/corvo/corvo.h"
#include "comm/tests/comm_test_support.h"

struct CorvoFixture : CommFixture {
  CorvoFixture() : CommFixture(&corvo_network) { win_set_resources(&corvo_resources); }

  // The clock at the n-th call (0 first) of `command` with first argument
  // `arg` (nullptr: any); -1 when there was none.
  static int64_t time_of(const char* command, const char* arg, size_t n = 0) {
    size_t seen = 0;
    for (const LinkCall& c : link_script_log()) {
      if (c.command != command || (arg && c.args[0] != arg)) continue;
      if (seen++ == n) return c.time_ms;
    }
    return -1;
  }
  // Calls of `command` / `arg` between the clock times from and to.
  static int count_between(const char* command, const char* arg, int64_t from, int64_t to) {
    int n = 0;
    for (const LinkCall& c : link_script_log()) {
      if (c.command == command && c.args[0] == arg && c.time_ms > from && c.time_ms < to) n++;
    }
    return n;
  }
  // An exchange where the line comes up at once and both sides report DONE.
  void line_up_and_done() {
    link_script_reply("status", "connect", {"OK", "ONLINE"});
    link_script_reply("status", "send", {"DONE"});
    link_script_reply("status", "recieve", {"DONE"});
  }
};
