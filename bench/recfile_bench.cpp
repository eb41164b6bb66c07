// recfile_bench: the record engine and SQLite side by side on the same
// system records, in the same run, on each directory given: SQLite in WAL
// mode, and in its default journal mode as a second column. The rate of
// every operation for each and the ratios of the engine to both, and what
// each operation cost in flushes, write and read calls and bytes written.
#include <sqlite3.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "recfile/recfile.h"
#include "workload.h"

namespace {

// Settles the record count, seed, rounds and directories from the environment and the command
// line, then measures the three backends in one directory after another. For each directory the
// rounds are collected per backend, reduced to a median per phase and printed as a table of rates
// followed by a table of costs per operation. Results go to stdout and errors to stderr. The exit
// status is 0 for success, 1 when a run failed and 2 for bad arguments.
void usage(FILE* out) {
  fprintf(out,
          "usage: recfile_bench [--records N] [--seed S] [--dir DIR]...\n"
          "  --records N  records to add (default 20000, or TAV_BENCH_RECORDS); replace and\n"
          "               delete 5000 each, at most a quarter of N\n"
          "  --dir DIR    run in a new directory under DIR (repeatable; default: the build\n"
          "               directory and /dev/shm)\n"
          "  --seed S     seed of the random orders (default 12)\n"
          "  --rounds R   runs of each backend, alternating; the median is shown (default 3)\n"
          "TAV_BENCH_SQLITE_JOURNAL sets the journal mode of SQLite's second column\n"
          "(default delete); the first is always wal.\n");
}

// Takes whole decimal numbers from 1 to 1000000 and leaves *out alone on failure, so a default set
// by the caller survives. "12x" fails because parsing stops at the x, and a number too big for a
// long fails the range test because strtol clamps it to the largest long.
bool parse_count(const char* text, long* out) {
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 1 || v > 1000000) return false;
  *out = v;
  return true;
}

// The build directory: the parent of the folder this program lies in.
std::string build_dir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  // readlink writes no terminating NUL, so the string is built from the returned length.
  std::string p(buf, n);
  // Two cuts take off the program's name and then its folder: /w/build/bench/recfile_bench becomes
  // /w/build/bench and then /w/build. A path that runs out of folders ends at the root.
  for (int i = 0; i < 2; i++) {
    size_t slash = p.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    p.resize(slash);
  }
  return p;
}

std::string fs_type(const char* dir) {
  struct statfs st;
  if (statfs(dir, &st) != 0) return "?";
  switch (static_cast<unsigned long>(st.f_type)) {
    case 0xEF53:
      return "ext4";
    case 0x01021994:
      return "tmpfs";
    case 0x58465342:
      return "xfs";
    case 0x9123683E:
      return "btrfs";
    case 0x794C7630:
      return "overlayfs";
    default: {
      char buf[32];
      snprintf(buf, sizeof buf, "fs 0x%lx", static_cast<unsigned long>(st.f_type));
      return buf;
    }
  }
}

// A phase too short for the clock to measure gets rate 0 instead of a division by zero;
// print_table in turn shows a ratio of 0 when the divisor is 0.
double rate(const PhaseResult& p) {
  return p.seconds > 0 ? p.count / p.seconds : 0;
}

void print_rate(double r) {
  // Both formats are 12 characters wide, so the columns line up whichever is chosen: 99.5 keeps
  // its decimal, while 1234.5 is shown as a whole number.
  printf(r >= 100 ? " %11.0f" : " %11.1f", r);
}

double per_op(uint64_t v, long count) {
  return count > 0 ? static_cast<double>(v) / count : 0;
}

// The widths must match the headings in print_table. Five columns of 7, 6, 7, 8 and 6 characters
// with four spaces between them make 38, the width given there to each backend's title.
void print_io(const PhaseResult& p) {
  printf(" %7.1f %6.2f %7.2f %8.2f %6.2f", p.count > 0 ? p.io.cpuSeconds * 1e6 / p.count : 0,
         per_op(p.io.syncs, p.count), per_op(p.io.writes, p.count),
         per_op(p.io.writeBytes, p.count) / 1024, per_op(p.io.reads, p.count));
}

void print_table(const RunResult& e, const RunResult& w, const RunResult& s) {
  printf("%-15s %7s %11s %11s %11s %12s %12s\n", "operation", "count", "engine/s", "WAL/s",
         "SQLite/s", "engine/WAL", "engine/SQLite");
  for (int i = 0; i < PHASES; i++) {
    double re = rate(e.phase[i]), rw = rate(w.phase[i]), rs = rate(s.phase[i]);
    // The count shown is the engine's; the backends are given the same workload options, so one
    // column stands for all three.
    printf("%-15s %7ld", phase_names[i], e.phase[i].count);
    print_rate(re);
    print_rate(rw);
    print_rate(rs);
    printf(" %12.2f %12.2f\n", rw > 0 ? re / rw : 0, rs > 0 ? re / rs : 0);
  }
  printf("\n%-15s  %-38s  %-38s  %-38s\n", "per operation", "engine", "SQLite WAL", "SQLite");
  printf("%-15s ", "");
  for (int k = 0; k < 3; k++)
    printf(" %7s %6s %7s %8s %6s ", "CPU us", "syncs", "writes", "KiB out", "reads");
  printf("\n");
  for (int i = 0; i < PHASES; i++) {
    printf("%-15s ", phase_names[i]);
    print_io(e.phase[i]);
    printf(" ");
    print_io(w.phase[i]);
    printf(" ");
    print_io(s.phase[i]);
    printf("\n");
  }
  printf("\nat the end: %ld records each; files: engine %.1f MiB, WAL %.1f MiB, SQLite %.1f MiB\n",
         e.finalCount, e.bytes / 1048576.0, w.bytes / 1048576.0, s.bytes / 1048576.0);
}

// The order is shared by kBackendNames, by the runs array in run_in and by the arguments of
// print_table, so a change here has to be made in all of them.
const Backend* const kBackends[3] = {&engine_backend, &sqlite_wal_backend, &sqlite_backend};
const char* const kBackendNames[3] = {"engine", "SQLite WAL", "SQLite"};

// Of the rounds of one backend, per phase the one whose rate is the median
// (the lower middle for an even count), so that a slow or fast moment of the
// disk during one round does not decide the figure.
RunResult median_of(const std::vector<RunResult>& rounds) {
  // The copy supplies what is not measured per phase, such as the final count and the file sizes,
  // from the first round; only the phases are replaced below. The list of rounds must not be
  // empty.
  RunResult m = rounds.front();
  for (int i = 0; i < PHASES; i++) {
    std::vector<PhaseResult> p;
    for (const RunResult& r : rounds) p.push_back(r.phase[i]);
    std::sort(p.begin(), p.end(),
              [](const PhaseResult& a, const PhaseResult& b) { return rate(a) < rate(b); });
    // Three rounds give index 1, the middle one, and four rounds also give index 1. A whole
    // PhaseResult is taken, so the I/O figures come from the same round as the rate shown with
    // them.
    m.phase[i] = p[(p.size() - 1) / 2];
  }
  return m;
}

// Runs the three backends `rounds` times in a new directory under base, each
// round starting with the next backend; false when a run fails.
bool run_in(const std::string& base, const WorkloadOptions& o, int rounds) {
  std::string tmpl = base + "/recfile-bench.XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable buffer with its own NUL.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) {
    fprintf(stderr, "recfile_bench: cannot make a directory under %s: %s\n", base.c_str(),
            strerror(errno));
    return false;
  }
  std::string dir = name.data();
  printf("\n== %s (%s), median of %d rounds ==\n", dir.c_str(), fs_type(dir.c_str()).c_str(),
         rounds);
  fflush(stdout);
  std::vector<RunResult> runs[3];
  bool ok = true;
  for (int r = 0; r < rounds && ok; r++) {
    for (int k = 0; k < 3 && ok; k++) {
      // With three rounds the orders are 0 1 2, then 1 2 0, then 2 0 1, so each backend runs once
      // in each position and none always gains or suffers from what ran before it.
      int b = (r + k) % 3;
      RunResult got = run_workload(*kBackends[b], dir.c_str(), o);
      // The files go after each run, failed or not: the next round creates its tables anew, and
      // rmdir below succeeds only on an empty directory.
      for (const char* const* f = kBackends[b]->files; *f != nullptr; f++)
        unlink((dir + "/" + *f).c_str());
      if (!got.ok) {
        fprintf(stderr, "recfile_bench: %s failed: %s\n", kBackendNames[b], got.error.c_str());
        ok = false;
      }
      runs[b].push_back(got);
    }
  }
  rmdir(dir.c_str());
  if (!ok) return false;
  print_table(median_of(runs[0]), median_of(runs[1]), median_of(runs[2]));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long records = 20000;
  const char* env = getenv("TAV_BENCH_RECORDS");
  // The variable is checked before the options are read, so a bad value ends the program even when
  // --records is given. A good one only replaces the default, and --records overrides it.
  if (env != nullptr && *env != '\0' && !parse_count(env, &records)) {
    fprintf(stderr, "recfile_bench: TAV_BENCH_RECORDS must be a number from 1 to 1000000\n");
    return 2;
  }
  long seed = 12;
  long rounds = 3;
  std::vector<std::string> dirs;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // An option that stands last without its value matches none of the branches that need one and
    // ends in the usage text with status 2.
    bool hasValue = i + 1 < argc;
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "--records" && hasValue) {
      if (!parse_count(argv[++i], &records)) {
        fprintf(stderr, "recfile_bench: --records takes a number from 1 to 1000000\n");
        return 2;
      }
    } else if (a == "--seed" && hasValue) {
      if (!parse_count(argv[++i], &seed)) {
        fprintf(stderr, "recfile_bench: --seed takes a number from 1 to 1000000\n");
        return 2;
      }
    } else if (a == "--rounds" && hasValue) {
      if (!parse_count(argv[++i], &rounds) || rounds > 99) {
        fprintf(stderr, "recfile_bench: --rounds takes a number from 1 to 99\n");
        return 2;
      }
    } else if (a == "--dir" && hasValue) {
      dirs.push_back(argv[++i]);
    } else {
      usage(stderr);
      return 2;
    }
  }
  if (dirs.empty()) {
    dirs.push_back(build_dir());
    // The memory directory is added only to the default list; directories named with --dir are
    // used exactly as given.
    if (access("/dev/shm", W_OK) == 0)
      dirs.push_back("/dev/shm");
    else
      printf("no /dev/shm here: the run in memory is left out\n");
  }
  WorkloadOptions o = workload_for(records);
  o.seed = static_cast<uint32_t>(seed);
  const char* journal = getenv("TAV_BENCH_SQLITE_JOURNAL");
  printf("Record engine and SQLite %s on the same %ld system records (75 fields, 4 keys)\n",
         sqlite3_libversion(), o.records);
  printf(
      "engine: exclusive mode, each write operation committed through its journal, %d cached "
      "pages\n",
      static_cast<int>(rec_cache_pages()));
  printf(
      "SQLite: autocommit, synchronous=FULL, default page and cache size; WAL: journal_mode=wal,"
      " SQLite: journal_mode=%s\n",
      journal && *journal ? journal : "delete");
  printf("rates in operations per second; a ratio above 1 means the engine is faster\n");
  bool ok = true;
  // run_in stands to the left of && so that it is called for every directory even after one has
  // failed, while ok stays false once it is false.
  for (const std::string& d : dirs) ok = run_in(d, o, static_cast<int>(rounds)) && ok;
  return ok ? 0 : 1;
}
