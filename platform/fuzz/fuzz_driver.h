// The standalone fuzz driver that every fuzz target of the build shares, for
// builds without libFuzzer. A target gives its one-input run, its seeds and
// its own way of damaging an input; the driver does the rest:
//   - with files as arguments it runs each once (to replay a finding);
//   - --seeds DIR writes the seeds as files (a corpus for libFuzzer);
//   - otherwise it takes a seed at random, damages it with the target's
//     mutate and runs it, for -n iterations (default 1000) or -t seconds,
//     from the random seed -s (default 1).
// Before each run the input is saved to -o DIR/current-PID (when given), so
// an input that crashes or hangs stays there; an input that runs longer
// than -a seconds (default 2) aborts the driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

struct FuzzTarget {
  // Runs one input (read only, owned by the driver); aborts when the code
  // under test breaks a promise. Its result is not looked at.
  int (*one)(const uint8_t* data, size_t size);
  // The valid inputs mutations start from; at least one.
  std::vector<std::vector<uint8_t>> (*seeds)();
  // Damages *input in place, drawing from *rng only.
  void (*mutate)(std::vector<uint8_t>* input, std::mt19937* rng);
};

// The driver's main: reads the arguments above from argv and runs target.
// Returns 0, or 2 after a message on stderr for an option without its value.
int fuzz_driver_main(int argc, char** argv, const FuzzTarget& target);
