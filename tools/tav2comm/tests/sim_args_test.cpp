// Tests of the engine's start arguments.
#include "sim_args.h"

#include <gtest/gtest.h>

namespace {

// A program name before the window number is skipped. The level and address are read from the end
// of the line, so in "1234 P1 3 2E0 3 2E0 call" the parameters keep "P1 3 2E0"; 65535 is the
// largest window number that uint16_t holds.
TEST(SimStartArgs, ReadsBothFormsOfTheTasks) {
  const struct {
    const char* text;
    uint16_t window;
    const char* params;
    const char* irq;
    const char* base;
    bool call;
  } cases[] = {
      {"1234 P1 3 2E0 call\r", 1234, "P1", "3", "2E0", true},
      {"tav2comm 77 P1 5 3E0 \r", 77, "P1", "5", "3E0", false},
      {"C:\\TAV\\TAV2COMM.EXE 77 P1 5 3E0", 77, "P1", "5", "3E0", false},
      {"65535 P1 3 call", 65535, "P1", "3", "", true},  // an empty text left no word
      // What the tasks really send: the parameter text holds the line, level and address.
      {"1234 P1 3 2E0 3 2E0 call\r", 1234, "P1 3 2E0", "3", "2E0", true},
      {"tav2comm 77 P1 5 3E0 5 3E0 \r", 77, "P1 5 3E0", "5", "3E0", false},
  };
  for (const auto& c : cases) {
    SimStartArgs a;
    std::string err;
    ASSERT_TRUE(sim_parse_start_args(c.text, &a, &err)) << c.text << ": " << err;
    EXPECT_EQ(c.window, a.task_window) << c.text;
    EXPECT_EQ(c.params, a.engine_params) << c.text;
    EXPECT_EQ(c.irq, a.int_level) << c.text;
    EXPECT_EQ(c.base, a.base_addr) << c.text;
    EXPECT_EQ(c.call, a.call) << c.text;
  }
}

// 0 is no window, 70000 does not fit uint16_t and 12x is not a whole number. Each refusal must
// also give a message, which main prints through refuse().
TEST(SimStartArgs, RefusesWhatNamesNoWindow) {
  for (const char* text :
       {"", "tav2comm", "call", "0 P1 3 2E0", "70000 P1 3 2E0", "12x P1 3 2E0"}) {
    SimStartArgs a;
    std::string err;
    EXPECT_FALSE(sim_parse_start_args(text, &a, &err)) << text;
    EXPECT_FALSE(err.empty()) << text;
  }
}

}  // namespace
