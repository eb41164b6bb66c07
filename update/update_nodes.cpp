// The node definitions' steps: the check, merge, rename and reports phases,
// and the opening and closing of the system, kit and work databases they
// share.
//
// These are the entries the run calls for those phases. Until the node
// definitions are built here, each step entry ends the run (returns 0), so
// a network kit ends at its check and a trading-partner kit after its copy
// phase; the helpers do nothing.
#include "update/update.h"

int16_t merge_step() {
  return 0;
}

int16_t merge_partner_kit() {
  return 0;
}

int16_t rename_step() {
  return 0;
}

int16_t move_network_nodes() {
  return 0;
}

void carry_over_settings(SystemRecord*, const SystemRecord*) {}

int16_t open_node_databases() {
  return 0;
}

int16_t close_node_databases() {
  return 0;
}
