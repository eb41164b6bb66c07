// Standalone driver of the record file fuzz target, for builds without
// libFuzzer. With files as arguments it runs each once (to replay a finding).
// Otherwise it mutates the engine-built seeds (bit flips, byte sets, block
// copies, insertions, truncation, operation bytes) for -n iterations or -t
// seconds from seed -s. Before each run the input is saved to -o DIR/current
// (when given), so an input that crashes or hangs (-a seconds, default 2)
// stays there. --seeds DIR writes the seeds as files, a corpus for libFuzzer.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fuzz_target.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string g_current;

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
  long iterations = 1000;
  long seconds = 0;
  unsigned seed = 1;
  unsigned limit = 2;
  std::string outDir, seedDir;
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
    for (const Bytes& b : fuzz_seeds()) save(seedDir + "/seed-" + std::to_string(n++), b);
    printf("%d seeds written\n", n);
    return 0;
  }
  if (!files.empty()) {
    for (const std::string& p : files) {
      std::ifstream in(p, std::ios::binary);
      Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      alarm(limit);
      fuzz_one(b.data(), b.size());
      alarm(0);
    }
    printf("%zu inputs ran\n", files.size());
    return 0;
  }
  if (!outDir.empty()) g_current = outDir + "/current-" + std::to_string(getpid());
  const std::vector<Bytes> seeds = fuzz_seeds();
  std::mt19937 rng(seed);
  time_t end = seconds > 0 ? time(nullptr) + seconds : 0;
  long done = 0;
  for (long i = 0; seconds > 0 ? time(nullptr) < end : i < iterations; i++) {
    Bytes b = seeds[rng() % seeds.size()];
    mutate(b, rng);
    if (!g_current.empty()) save(g_current, b);
    alarm(limit);
    fuzz_one(b.data(), b.size());
    alarm(0);
    done++;
  }
  if (!g_current.empty()) unlink(g_current.c_str());
  printf("%ld inputs ran (seed %u)\n", done, seed);
  return 0;
}
