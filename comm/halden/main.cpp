// halden: the comm task for the Halden network.
#include "comm/halden/halden.h"
#include "platform/dos/dos.h"

int main(int argc, char** argv) {
  // It reads the operator's sign-on: no core dump, nobody may read its memory.
  dos_guard_secrets();
  return comm_main(&halden_network, &comm_task_resources, argc, argv);
}
