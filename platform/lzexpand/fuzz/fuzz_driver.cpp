// Standalone driver of the LZ expansion fuzz target, for builds without
// libFuzzer: the shared driver (platform/fuzz/fuzz_driver.h) with this
// target's damage to an input: bit flips, byte sets, block copies,
// insertions and truncation, aimed at the 14 header bytes often.
#include "platform/fuzz/fuzz_driver.h"

#include <cstdint>
#include <random>
#include <vector>

#include "fuzz_target.h"

namespace {

void mutate(std::vector<uint8_t>* input, std::mt19937* random) {
  std::vector<uint8_t>& b = *input;
  std::mt19937& rng = *random;
  int rounds = 1 + static_cast<int>(rng() % 6);
  for (int i = 0; i < rounds && !b.empty(); i++) {
    // The 14 header bytes often: signature, algorithm, last character, length.
    size_t at = rng() % 3 == 0 ? rng() % 14 : rng() % b.size();
    if (at >= b.size()) at = b.size() - 1;
    switch (rng() % 7) {
      case 0:
      case 1:
        b[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 2:
        b[at] = static_cast<uint8_t>(rng());
        break;
      case 3: {
        static const uint8_t special[] = {0, 0xFF, 0x7F, 0x80, 'A', 'B', 0xF0, 0x0F};
        b[at] = special[rng() % sizeof special];
        break;
      }
      case 4: {
        size_t len = 1 + rng() % 32, from = rng() % b.size();
        for (size_t j = 0; j < len && from + j < b.size() && at + j < b.size(); j++)
          b[at + j] = b[from + j];
        break;
      }
      case 5:
        b.resize(at + 1);
        break;
      default:
        if (b.size() < 100000)
          b.insert(b.begin() + static_cast<long>(at), static_cast<uint8_t>(rng()));
        break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  return fuzz_driver_main(argc, argv, FuzzTarget{lz_fuzz_one, lz_fuzz_seeds, mutate});
}
