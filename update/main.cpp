// update's program entry.
#include "update/update.h"

int main(int argc, char** argv) {
  return update_main(argc, argv);
}
