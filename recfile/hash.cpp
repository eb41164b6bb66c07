// Record file engine: the checksum of the journal's records, xxHash64
// (the 64-bit variant of the published xxHash algorithm, seeded), over
// little-endian words whatever the machine.
#include "recfile_internal.h"

namespace {

// These primes and the rotation counts below are fixed by xxHash64; altering one changes the
// hashes, so checksums already stored would no longer match.
constexpr uint64_t P1 = 11400714785074694791ULL;
constexpr uint64_t P2 = 14029467366897019727ULL;
constexpr uint64_t P3 = 1609587929392839161ULL;
constexpr uint64_t P4 = 9650029242287828579ULL;
constexpr uint64_t P5 = 2870177450012600261ULL;

// Needs r from 1 to 63: with 0 the right shift would be by 64, which is undefined.
uint64_t rotl(uint64_t x, int r) {
  return (x << r) | (x >> (64 - r));
}
// The cast keeps a set top bit from spreading: 0x80000000 widens to 0x0000000080000000.
uint64_t rd32(const uint8_t* p) {
  return static_cast<uint32_t>(get32(p));
}
uint64_t round1(uint64_t acc, uint64_t in) {
  acc += in * P2;
  acc = rotl(acc, 31);
  return acc * P1;
}
uint64_t merge(uint64_t acc, uint64_t v) {
  acc ^= round1(0, v);
  return acc * P1 + P4;
}

}  // namespace

uint64_t jrn_hash(const uint8_t* p, size_t len, uint64_t seed) {
  const uint8_t* end = p + len;
  uint64_t h;
  if (len >= 32) {
    uint64_t v1 = seed + P1 + P2, v2 = seed + P2, v3 = seed, v4 = seed - P1;
    // Computed only for len >= 32, so it cannot point before the input. With 70 bytes it is offset
    // 38: two rounds run, leaving 6 bytes for the tail, one 4-byte word and two single bytes.
    const uint8_t* limit = end - 32;
    do {
      v1 = round1(v1, get64(p));
      v2 = round1(v2, get64(p + 8));
      v3 = round1(v3, get64(p + 16));
      v4 = round1(v4, get64(p + 24));
      p += 32;
    } while (p <= limit);
    h = rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18);
    h = merge(h, v1);
    h = merge(h, v2);
    h = merge(h, v3);
    h = merge(h, v4);
  } else {
    h = seed + P5;
  }
  // The full length, not what is left of it.
  h += len;
  while (p + 8 <= end) {
    h ^= round1(0, get64(p));
    h = rotl(h, 27) * P1 + P4;
    p += 8;
  }
  if (p + 4 <= end) {
    h ^= rd32(p) * P1;
    h = rotl(h, 23) * P2 + P3;
    p += 4;
  }
  while (p < end) {
    h ^= *p * P5;
    h = rotl(h, 11) * P1;
    p++;
  }
  // Folds high bits into low ones, which the multiplications alone never do.
  h ^= h >> 33;
  h *= P2;
  h ^= h >> 29;
  h *= P3;
  h ^= h >> 32;
  return h;
}
