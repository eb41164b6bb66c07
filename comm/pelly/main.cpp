// pelly: the comm task for the Pelly network.
#include "comm/pelly/pelly.h"

int main(int argc, char** argv) {
  return comm_main(&pelly_network, &comm_task_resources, argc, argv);
}
