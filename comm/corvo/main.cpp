// corvo: the comm task for the Corvo network.
#include <cstdio>

#include "comm/corvo/corvo.h"
#include "framework/task.h"
#include "framework/task_main.h"

namespace {

char class_name[24];
char window_name[24];

}  // namespace

int main(int argc, char** argv) {
  win_init(nullptr, argc, argv);
  win_set_resources(&corvo_resources);
  comm_network = &corvo_network;
  win_load_string(0, 100, class_name, sizeof class_name);
  win_load_string(0, 300, window_name, sizeof window_name);
  snprintf(task_title, sizeof task_title, "%s", class_name);
  TaskProgram p;
  p.className = class_name;
  p.icon = 1;
  p.windowName = window_name;
  p.windowStyle = WS_OVERLAPPEDWINDOW;
  p.show = SW_HIDE;
  p.furtherInstances = true;
  p.endSequence = comm_end_sequence;
  return task_main(p, ECOMWNDPROC, argc, argv);
}
