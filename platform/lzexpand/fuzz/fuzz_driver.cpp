// Standalone driver of the LZ expansion fuzz target, for builds without
// libFuzzer. With files as arguments it runs each once (to replay a
// finding). Otherwise it mutates the seeds (bit flips, byte sets, block
// copies, insertions, truncation) for -n iterations or -t seconds from seed
// -s. Before each run the input is saved to -o DIR/current (when given), so
// an input that crashes or hangs (-a seconds, default 2) stays there.
// --seeds DIR writes the seeds as files, a corpus for libFuzzer.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fuzz_target.h"

namespace {

using Bytes = std::vector<uint8_t>;

void save(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

void on_alarm(int) {
  static const char msg[] = "input runs longer than its time limit\n";
  (void)!write(2, msg, sizeof msg - 1);
  abort();
}

void mutate(Bytes& b, std::mt19937& rng) {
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
  long iterations = 1000, seconds = 0;
  unsigned seed = 1, limit = 2;
  std::string outDir, seedDir, current;
  std::vector<std::string> files;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto val = [&]() -> const char* {
      if (i + 1 >= argc) {
        fprintf(stderr, "%s needs a value\n", a.c_str());
        exit(2);
      }
      return argv[++i];
    };
    if (a == "-n")
      iterations = atol(val());
    else if (a == "-t")
      seconds = atol(val());
    else if (a == "-s")
      seed = static_cast<unsigned>(strtoul(val(), nullptr, 0));
    else if (a == "-a")
      limit = static_cast<unsigned>(atoi(val()));
    else if (a == "-o")
      outDir = val();
    else if (a == "--seeds")
      seedDir = val();
    else
      files.push_back(a);
  }
  signal(SIGALRM, on_alarm);
  if (!seedDir.empty()) {
    int n = 0;
    for (const Bytes& b : lz_fuzz_seeds()) save(seedDir + "/seed-" + std::to_string(n++), b);
    printf("%d seeds written\n", n);
    return 0;
  }
  if (!files.empty()) {
    for (const std::string& p : files) {
      std::ifstream in(p, std::ios::binary);
      Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      alarm(limit);
      lz_fuzz_one(b.data(), b.size());
      alarm(0);
    }
    printf("%zu inputs ran\n", files.size());
    return 0;
  }
  if (!outDir.empty()) current = outDir + "/current-" + std::to_string(getpid());
  const std::vector<Bytes> seeds = lz_fuzz_seeds();
  std::mt19937 rng(seed);
  time_t end = seconds > 0 ? time(nullptr) + seconds : 0;
  long done = 0;
  for (long i = 0; seconds > 0 ? time(nullptr) < end : i < iterations; i++) {
    Bytes b = seeds[rng() % seeds.size()];
    mutate(b, rng);
    if (!current.empty()) save(current, b);
    alarm(limit);
    lz_fuzz_one(b.data(), b.size());
    alarm(0);
    done++;
  }
  if (!current.empty()) unlink(current.c_str());
  printf("%ld inputs ran (seed %u)\n", done, seed);
  return 0;
}
