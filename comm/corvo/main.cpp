// corvo: the comm task for the Corvo network.
#include "comm/corvo/corvo.h"

int main(int argc, char** argv) {
  return comm_main(&corvo_network, &comm_task_resources, argc, argv);
}
