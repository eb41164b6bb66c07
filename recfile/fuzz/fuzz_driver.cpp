// Standalone driver of the record file fuzz target, for builds without
// libFuzzer: the shared driver (platform/fuzz/fuzz_driver.h) with this
// target's damage to an input: bit flips, byte sets, block copies,
// insertions, truncation, and changed operation bytes, aimed at the file
// header and the page headers often.
#include "platform/fuzz/fuzz_driver.h"

#include <cstdint>
#include <random>
#include <vector>

#include "fuzz_target.h"

namespace {

void mutate(std::vector<uint8_t>* input, std::mt19937* random) {
  std::vector<uint8_t>& b = *input;
  std::mt19937& rng = *random;
  int rounds = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < rounds && !b.empty(); i++) {
    size_t at = rng() % b.size();
    // Aim at page headers and the file header often: that is where damage bites.
    if (rng() % 3 == 0 && b.size() > 1u + b[0]) {
      size_t img = 1 + b[0];
      size_t pages = (b.size() - img) / 1024 + 1;
      at = img + (rng() % pages) * 1024 + rng() % 32;
      if (at >= b.size()) at = b.size() - 1;
    }
    switch (rng() % 9) {
      case 0:
      case 1:
        b[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 2:
      case 3:
        b[at] = static_cast<uint8_t>(rng());
        break;
      case 4: {
        static const uint8_t special[] = {0, 1, 0x7F, 0x80, 0xFF, 150, 151, 0xFE, 12, 2};
        b[at] = special[rng() % sizeof special];
        break;
      }
      case 5: {  // copy a block (a page onto another, an entry onto another)
        size_t len = rng() % 2 ? 1024 : 1 + rng() % 64;
        size_t from = rng() % b.size();
        for (size_t j = 0; j < len && from + j < b.size() && at + j < b.size(); j++)
          b[at + j] = b[from + j];
        break;
      }
      case 6:
        b.resize(at + 1);
        break;
      case 7:
        if (b.size() < 200000)
          b.insert(b.begin() + static_cast<long>(at), static_cast<uint8_t>(rng()));
        break;
      default:  // an operation byte
        if (b[0] > 0) b[1 + rng() % b[0]] = static_cast<uint8_t>(rng());
        break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  return fuzz_driver_main(argc, argv, FuzzTarget{fuzz_one, fuzz_seeds, mutate});
}
