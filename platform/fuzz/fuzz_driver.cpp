// The shared standalone fuzz driver (fuzz_driver.h).
#include "platform/fuzz/fuzz_driver.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using Bytes = std::vector<uint8_t>;

void save(const std::string& path, const Bytes& b) {
  // Truncating keeps the tail of a longer earlier input out of the file. The stream closes on
  // return, so the bytes are handed over before the input runs.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Only write and abort are used, because both may be called in a signal handler while stdio may
// not.
void on_alarm(int) {
  static const char msg[] = "input runs longer than its time limit\n";
  (void)!write(2, msg, sizeof msg - 1);
  abort();
}

}  // namespace

int fuzz_driver_main(int argc, char** argv, const FuzzTarget& target) {
  long iterations = 1000, seconds = 0;
  unsigned seed = 1, limit = 2;
  std::string outDir, seedDir, current;
  std::vector<std::string> files;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    bool needsValue =
        a == "-n" || a == "-t" || a == "-s" || a == "-a" || a == "-o" || a == "--seeds";
    if (needsValue && i + 1 >= argc) {
      fprintf(stderr, "%s needs a value\n", a.c_str());
      return 2;
    }
    if (a == "-n")
      iterations = atol(argv[++i]);
    else if (a == "-t")
      seconds = atol(argv[++i]);
    else if (a == "-s")
      seed = static_cast<unsigned>(strtoul(argv[++i], nullptr, 0));
    else if (a == "-a")
      limit = static_cast<unsigned>(atoi(argv[++i]));
    else if (a == "-o")
      outDir = argv[++i];
    else if (a == "--seeds")
      seedDir = argv[++i];
    else
      files.push_back(a);
  }
  // The handler is in place before the first alarm; the default action would end the process
  // without the message.
  signal(SIGALRM, on_alarm);
  if (!seedDir.empty()) {
    int n = 0;
    // The folder must exist already, since ofstream does not make one.
    for (const Bytes& b : target.seeds()) save(seedDir + "/seed-" + std::to_string(n++), b);
    printf("%d seeds written\n", n);
    return 0;
  }
  if (!files.empty()) {
    for (const std::string& p : files) {
      std::ifstream in(p, std::ios::binary);
      Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The limit covers this one input and is cancelled after it returns. With -a 0 no alarm is
      // set, so there is no limit.
      alarm(limit);
      target.one(b.data(), b.size());
      alarm(0);
    }
    printf("%zu inputs ran\n", files.size());
    return 0;
  }
  // The process id lets several drivers share one folder.
  if (!outDir.empty()) current = outDir + "/current-" + std::to_string(getpid());
  const std::vector<Bytes> seeds = target.seeds();
  // The same seed and iteration count repeat the same inputs, provided mutate draws from this
  // generator only.
  std::mt19937 rng(seed);
  time_t end = seconds > 0 ? time(nullptr) + seconds : 0;
  long done = 0;
  // With -t the iteration count is ignored, and the clock is read only between inputs.
  for (long i = 0; seconds > 0 ? time(nullptr) < end : i < iterations; i++) {
    // This is a copy, so damage never builds up in the seeds. An empty seed list would divide by
    // zero here.
    Bytes b = seeds[rng() % seeds.size()];
    target.mutate(&b, &rng);
    if (!current.empty()) save(current, b);
    alarm(limit);
    target.one(b.data(), b.size());
    alarm(0);
    done++;
  }
  // This is reached only when every input returned; after an abort the file stays for replay.
  if (!current.empty()) unlink(current.c_str());
  printf("%ld inputs ran (seed %u)\n", done, seed);
  return 0;
}
