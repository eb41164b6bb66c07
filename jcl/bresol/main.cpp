// bresol's program entry.
#include "jcl/bresol/bresol.h"

int main(int argc, char** argv) {
  return bresol_main(argc, argv);
}
