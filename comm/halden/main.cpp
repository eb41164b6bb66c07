// halden: the comm task for the Halden network.
#include "comm/halden/halden.h"

int main(int argc, char** argv) {
  return comm_main(&halden_network, &comm_task_resources, argc, argv);
}
