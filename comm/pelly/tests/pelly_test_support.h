// pelly's task in the comm test fixture.
#pragma once

#include "comm/pelly/pelly.h"
#include "comm/tests/comm_test_support.h"

struct PellyFixture : CommFixture {
  PellyFixture() : CommFixture(&pelly_network) { win_set_resources(&comm_task_resources); }
};
