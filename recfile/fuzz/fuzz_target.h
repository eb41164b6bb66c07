// Record file engine fuzz target: one input is a file image and a list of
// operations run on it. Shared by the libFuzzer build and the standalone
// driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Runs one input: byte 0 is the length n of the operation bytes that follow,
// the rest is the file image. Aborts when the engine breaks a promise (a
// walk that does not end, a block left open, a buffer left in the cache).
int fuzz_one(const uint8_t* data, size_t size);

// Valid inputs built by the engine: files of several shapes, each with a
// few operation lists.
std::vector<std::vector<uint8_t>> fuzz_seeds();
