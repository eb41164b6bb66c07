// corvo's task in the comm test fixture.
#pragma once

#include "comm/corvo/corvo.h"
#include "comm/tests/comm_test_support.h"

struct CorvoFixture : CommFixture {
  CorvoFixture() : CommFixture(&corvo_network) { win_set_resources(&comm_task_resources); }
};
