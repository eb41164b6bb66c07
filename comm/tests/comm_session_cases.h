// The session tests every network runs: retries, dial failures, the answer
// wait, the polls, the receive side's quiet count and end requests, in
// virtual time against the scripted engine.
//
// A network's test program links the object library tav_comm_session_tests
// and instantiates the suite with its case:
//   INSTANTIATE_TEST_SUITE_P(Corvo, CommSessionTest, ::testing::Values(corvo_case));
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "comm/tests/comm_test_support.h"

// What the shared tests need to know of one network.
struct CommNetworkCase {
  const char* name;
  const CommNetwork* network;
  const WinResources* resources;
  // Runs after the fixture's set-up, before the task starts (for example to
  // write files the network's task needs); may be null.
  void (*prepare)(CommFixture& f);
  // The commands of the line set-up up to and with "DIAL 5551234", for the
  // fixture's node (kind 1, trace off, host values 5 and 768).
  std::vector<std::string> setup_and_dial;
  bool answer_wait_from_network;  // the network record's I24 lengthens the answer wait
  bool defers_stop_in_setup;      // an end request during the set-up waits for its end
  int16_t kind2_receive_step;     // kind 2's first receive step
  const char* end_of_data_file;   // kind 1's file whose send ends the outgoing transmission
  // A lost line during the receive poll of an incomplete attempt: whether it
  // fails the attempt, and whether it ends the exchange.
  bool lost_line_fails_receive;
  bool lost_line_ends_receive;
  // A receive side that stays quiet after the attempt's own request went out
  // means an empty mailbox: the quiet count ends the exchange, not fails it.
  bool silence_is_empty_mailbox;
};

struct CommSessionTest : ::testing::TestWithParam<CommNetworkCase> {
  std::unique_ptr<CommFixture> fixture;
  CommFixture& f() { return *fixture; }
  void SetUp() override {
    fixture = std::make_unique<CommFixture>(GetParam().network);
    win_set_resources(GetParam().resources);
    if (GetParam().prepare) GetParam().prepare(*fixture);
  }
  void TearDown() override { fixture.reset(); }
};

// How a failing test names its case.
inline void PrintTo(const CommNetworkCase& c, std::ostream* os) {
  *os << c.name;
}

// For INSTANTIATE_TEST_SUITE_P's name argument.
inline std::string comm_case_name(const ::testing::TestParamInfo<CommNetworkCase>& info) {
  return info.param.name;
}
