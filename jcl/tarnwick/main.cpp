// tarnwick's program entry.
#include "jcl/tarnwick/tarnwick.h"

int main(int argc, char** argv) {
  return tarnwick_main(argc, argv);
}
