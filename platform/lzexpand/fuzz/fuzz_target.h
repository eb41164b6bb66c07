// LZ expansion fuzz target: one input is the content of a kit file, taken
// through the layer as a compressed source. Shared by the libFuzzer build
// and the standalone driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Runs one input: writes it as a file, expands (or copies) it into another
// and asks for its expanded name. Aborts when the layer breaks a promise: a
// result that is neither negative nor the size written, output beyond what
// the input can expand to, or a handle left open.
int lz_fuzz_one(const uint8_t* data, size_t size);

// Valid inputs made by the real compressor (the test fixtures) and cuts of
// them.
std::vector<std::vector<uint8_t>> lz_fuzz_seeds();
