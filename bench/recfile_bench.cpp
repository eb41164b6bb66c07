// recfile_bench: the record engine, SQLite and LMDB side by side on the same
// system records, in the same run, on each directory given: SQLite in WAL
// mode, and in its default journal mode as a second column, each with the
// engine's page cache; LMDB with its records by number, and keyed by S00.
// The rate of every operation for each and the ratios of the engine to the
// others, the cost of one durable flush on the directory's file system and
// the adds against it, what each operation cost in flushes, write and read
// calls and bytes written, and the goals set for the engine with this run's
// figures, each marked met or SHORT.
#include <lmdb.h>
#include <sqlite3.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dos/dos.h"
#include "readers.h"
#include "recfile/recfile.h"
#include "workload.h"

namespace {

void usage(FILE* out) {
  fprintf(out,
          "usage: recfile_bench [--records N] [--seed S] [--dir DIR]...\n"
          "  --records N  records to add (default 20000, or TAV_BENCH_RECORDS); replace and\n"
          "               delete 5000 each, at most a quarter of N\n"
          "  --dir DIR    run in a new directory under DIR (repeatable; default: the build\n"
          "               directory and /dev/shm)\n"
          "  --seed S     seed of the random orders (default 12)\n"
          "  --rounds R   runs of each backend, alternating; the median is shown (default 3)\n"
          "  --readers S  then four reader programs beside a writer on one file for S seconds,\n"
          "               every answer checked (default 60; 0 leaves it out)\n"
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

enum { B_ENGINE, B_WAL, B_SQLITE, B_LMDB, B_LMDB_S00, BACKENDS };
const Backend* const kBackends[BACKENDS] = {&engine_backend, &sqlite_wal_backend, &sqlite_backend,
                                            &lmdb_backend, &lmdb_s00_backend};
const char* const kBackendNames[BACKENDS] = {"engine", "SQLite WAL", "SQLite", "LMDB", "LMDB S00"};
const char* const kRateHeads[BACKENDS] = {"engine/s", "WAL/s", "SQLite/s", "LMDB/s", "LMDB-S00/s"};
const char* const kRatioHeads[BACKENDS] = {"", "engine/WAL", "eng/SQLite", "eng/LMDB",
                                           "eng/LMDB-S00"};

// What one directory's run measured: the median round of each backend, the
// median flush floor, and per backend the median of its add rate against
// the floor measured around its adds (a shared disk is fast or slow for
// minutes at a time: the share is taken of the same moment).
struct DirResult {
  RunResult run[BACKENDS];
  double floor = 0;                  // durable flushes per second
  double share[BACKENDS] = {};       // add rate / flush floor
  std::vector<double> engineShares;  // the engine's share in each round, in order
  bool memory = false;               // the directory lies in memory (tmpfs)
};

double ratio(double a, double b) {
  return b > 0 ? a / b : 0;
}

void print_rates(const DirResult& d) {
  printf("%-18s %7s", "operation", "count");
  for (const char* h : kRateHeads) printf(" %12s", h);
  printf("\n");
  for (int i = 0; i < PHASES; i++) {
    printf("%-18s %7ld", phase_names[i], d.run[B_ENGINE].phase[i].count);
    for (int k = 0; k < BACKENDS; k++) print_rate(rate(d.run[k].phase[i]));
    printf("\n");
    if (i == PHASE_ADD) {
      printf("%-18s %7s", "  % of floor", "");
      for (double v : d.share) printf(" %11.0f%%", 100 * v);
      printf("\n");
    }
  }
  printf("\n%-18s %7s", "ratio", "");
  for (int k = B_WAL; k < BACKENDS; k++) printf(" %12s", kRatioHeads[k]);
  printf("\n");
  for (int i = 0; i < PHASES; i++) {
    printf("%-18s %7s", phase_names[i], "");
    double engine = rate(d.run[B_ENGINE].phase[i]);
    for (int k = B_WAL; k < BACKENDS; k++)
      printf(" %12.2f", ratio(engine, rate(d.run[k].phase[i])));
    printf("\n");
  }
  printf(
      "flush floor: %.0f durable flushes/s here (%.0f us each: a 4 KiB block written in place "
      "and flushed\nwith fdatasync, measured before and after each run's adds); \"%% of floor\": "
      "the adds' rate against it\n",
      d.floor, d.floor > 0 ? 1e6 / d.floor : 0);
}

void print_io(const PhaseResult& p) {
  printf(" %7.2f %6.2f %7.2f %8.2f %6.2f", p.count > 0 ? p.io.cpuSeconds * 1e6 / p.count : 0,
         per_op(p.io.syncs, p.count), per_op(p.io.writes, p.count),
         per_op(p.io.writeBytes, p.count) / 1024, per_op(p.io.reads, p.count));
}

void print_costs(const DirResult& d) {
  printf("\n%-18s %-11s %7s %6s %7s %8s %6s\n", "per operation", "", "CPU us", "syncs", "writes",
         "KiB out", "reads");
  for (int i = 0; i < PHASES; i++)
    for (int k = 0; k < BACKENDS; k++) {
      printf("%-18s %-11s", k == 0 ? phase_names[i] : "", kBackendNames[k]);
      print_io(d.run[k].phase[i]);
      printf("\n");
    }
  printf("\nat the end: %ld records each; files:", d.run[B_ENGINE].finalCount);
  for (int k = 0; k < BACKENDS; k++)
    printf("%s %s %.1f MiB", k ? "," : "", kBackendNames[k], d.run[k].bytes / 1048576.0);
  printf("\n");
}

// The goals set for the engine, each with its figure from this run. The
// read goals hold everywhere; the write goals are set for memory, where the
// engine's own work decides: on a disk a write waits for its flush, and the
// adds of every round are held against the flush floor measured around them.
void print_goals(const DirResult& d) {
  auto r = [&](int k, int i) { return rate(d.run[k].phase[i]); };
  struct Goal {
    const char* what;
    double value;  // the figure measured
    double goal;
    bool atMost;  // the figure must not exceed the goal
    const char* unit;
  };
  std::vector<Goal> goals = {
      {"find, engine/WAL rate", ratio(r(B_ENGINE, PHASE_FIND), r(B_WAL, PHASE_FIND)), 2.0, false,
       "x"},
      {"scan (cold), engine/WAL rate",
       ratio(r(B_ENGINE, PHASE_SCAN_COLD), r(B_WAL, PHASE_SCAN_COLD)), 1.5, false, "x"},
      {"scan (after finds), engine/WAL", ratio(r(B_ENGINE, PHASE_SCAN), r(B_WAL, PHASE_SCAN)), 1.5,
       false, "x"},
      {"find, engine time/LMDB-S00 time", ratio(r(B_LMDB_S00, PHASE_FIND), r(B_ENGINE, PHASE_FIND)),
       1.3, true, "x"},
  };
  if (d.memory) {
    goals.push_back({"add, engine/WAL rate", ratio(r(B_ENGINE, PHASE_ADD), r(B_WAL, PHASE_ADD)),
                     1.4, false, "x"});
    goals.push_back({"replace, engine/WAL rate",
                     ratio(r(B_ENGINE, PHASE_REPLACE), r(B_WAL, PHASE_REPLACE)), 1.2, false, "x"});
    goals.push_back({"delete, engine/WAL rate",
                     ratio(r(B_ENGINE, PHASE_DELETE), r(B_WAL, PHASE_DELETE)), 1.4, false, "x"});
    goals.push_back({"add, engine time/LMDB time",
                     ratio(r(B_LMDB, PHASE_ADD), r(B_ENGINE, PHASE_ADD)), 1.3, true, "x"});
  } else {
    double least = d.engineShares.empty()
                       ? 0
                       : *std::min_element(d.engineShares.begin(), d.engineShares.end());
    goals.push_back({"add, % of floor, every round", 100 * least, 85, false, "%"});
  }
  printf("\n%-32s %9s %9s\n", "goal", "measured", "set");
  int held = 0;
  for (const Goal& g : goals) {
    char measured[32], set[32];
    bool share = g.unit[0] == '%';
    snprintf(measured, sizeof measured, share ? "%.0f%s" : "%.2f%s", g.value, g.unit);
    snprintf(set, sizeof set, share ? "%s %.0f%s" : "%s %.1f%s", g.atMost ? "<=" : ">=", g.goal,
             g.unit);
    bool met = g.atMost ? g.value <= g.goal : g.value >= g.goal;
    held += met;
    printf("%-32s %9s %9s  %s\n", g.what, measured, set, met ? "met" : "SHORT");
  }
  if (!d.memory) {
    printf("%-32s", "  (the engine's rounds:");
    for (double s : d.engineShares) printf(" %.0f%%", 100 * s);
    printf(")\n");
  }
  printf("goals met here: %d of %zu\n", held, goals.size());
}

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

// The median of v (the lower middle for an even count); v is not empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[(v.size() - 1) / 2];
}

bool in_memory(const char* dir) {
  struct statfs st;
  return statfs(dir, &st) == 0 && (static_cast<unsigned long>(st.f_type) == 0x01021994 ||
                                   static_cast<unsigned long>(st.f_type) == 0x858458f6);
}

// Makes a new directory base/prefix.XXXXXX for one run and sets *dir to it;
// false, with a message on standard error, when it cannot be made.
bool make_run_dir(const std::string& base, const char* prefix, std::string* dir) {
  std::string tmpl = base + "/" + prefix + ".XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    fprintf(stderr, "recfile_bench: cannot make a directory under %s: %s\n", base.c_str(),
            strerror(errno));
    return false;
  }
  *dir = tmpl;
  return true;
}

// Runs the backends `rounds` times in a new directory under base, each round
// starting with the next backend; false when a run fails.
bool run_in(const std::string& base, const WorkloadOptions& o, int rounds) {
  std::string dir;
  if (!make_run_dir(base, "recfile-bench", &dir)) return false;
  printf("\n== %s (%s), median of %d rounds ==\n", dir.c_str(), fs_type(dir.c_str()).c_str(),
         rounds);
  fflush(stdout);
  std::vector<RunResult> runs[BACKENDS];
  std::vector<double> floors, shares[BACKENDS];
  DirResult d;
  bool ok = true;
  for (int r = 0; r < rounds && ok; r++) {
    for (int k = 0; k < BACKENDS && ok; k++) {
      int b = (r + k) % BACKENDS;
      RunResult got = run_workload(*kBackends[b], dir.c_str(), o);
      floors.push_back(got.floor);
      shares[b].push_back(ratio(rate(got.phase[PHASE_ADD]), got.floor));
      if (b == B_ENGINE) d.engineShares.push_back(shares[b].back());
      for (const char* const* f = kBackends[b]->files; *f != nullptr; f++)
        unlink((dir + "/" + *f).c_str());
      if (!got.ok) {
        fprintf(stderr, "recfile_bench: %s failed: %s\n", kBackendNames[b], got.error.c_str());
        ok = false;
      }
      runs[b].push_back(got);
    }
  }
  d.memory = in_memory(dir.c_str());
  rmdir(dir.c_str());
  if (!ok) return false;
  for (int k = 0; k < BACKENDS; k++) d.run[k] = median_of(runs[k]);
  d.floor = median(floors);
  for (int k = 0; k < BACKENDS; k++) d.share[k] = median(shares[k]);
  print_rates(d);
  print_costs(d);
  print_goals(d);
  return true;
}

// Four reader programs beside a writer on one record file in a new
// directory under base for `seconds`; false when an answer was not a state
// of the file.
bool run_readers(const std::string& base, long seconds) {
  std::string dir;
  if (!make_run_dir(base, "recfile-readers", &dir)) return false;
  printf("\n== readers beside a writer: %s (%s), %ld s ==\n", dir.c_str(),
         fs_type(dir.c_str()).c_str(), seconds);
  fflush(stdout);
  dos_set_drive_map(("C=" + dir).c_str());
  ReadersRun run = readers_beside_writer("C:\\R.TAV", 4, 100000000L, static_cast<double>(seconds));
  for (const char* f : {"R.TAV", "R.TAV.JNL"}) unlink((dir + "/" + f).c_str());
  rmdir(dir.c_str());
  printf(
      "writer: %ld operations (%.0f/s); four readers: %ld records read and checked "
      "(%.0f/s), %ld walks; every answer a state of the file: %s\n",
      run.writes, run.writes / static_cast<double>(seconds), run.reads,
      run.reads / static_cast<double>(seconds), run.walks,
      run.failure.empty() ? "yes" : ("NO: " + run.failure).c_str());
  return run.failure.empty();
}

}  // namespace

int main(int argc, char** argv) {
  long records = 20000;
  const char* env = getenv("TAV_BENCH_RECORDS");
  if (env != nullptr && *env != '\0' && !parse_count(env, &records)) {
    fprintf(stderr, "recfile_bench: TAV_BENCH_RECORDS must be a number from 1 to 1000000\n");
    return 2;
  }
  long seed = 12;
  long rounds = 3;
  long readerSeconds = 60;
  std::vector<std::string> dirs;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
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
    } else if (a == "--readers" && hasValue) {
      char* end = nullptr;
      readerSeconds = strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || readerSeconds < 0 || readerSeconds > 3600) {
        fprintf(stderr, "recfile_bench: --readers takes seconds from 0 to 3600\n");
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
    if (access("/dev/shm", W_OK) == 0)
      dirs.push_back("/dev/shm");
    else
      printf("no /dev/shm here: the run in memory is left out\n");
  }
  WorkloadOptions o = workload_for(records);
  o.seed = static_cast<uint32_t>(seed);
  o.floorSeconds = 0.5;
  const char* journal = getenv("TAV_BENCH_SQLITE_JOURNAL");
  printf(
      "Record engine, SQLite %s and LMDB %d.%d.%d on the same %ld system records (75 fields, 4 "
      "keys)\n",
      sqlite3_libversion(), MDB_VERSION_MAJOR, MDB_VERSION_MINOR, MDB_VERSION_PATCH, o.records);
  printf(
      "engine: exclusive mode, each write operation committed through its journal, %d cached "
      "pages of 1 KiB\n",
      static_cast<int>(rec_cache_pages()));
  printf(
      "SQLite: autocommit, synchronous=FULL, default page size, cache_size %ld KiB as the "
      "engine's;\n        WAL: journal_mode=wal, SQLite: journal_mode=%s\n",
      bench_cache_bytes() / 1024, journal && *journal ? journal : "delete");
  printf(
      "LMDB: one write transaction per operation, default sync flags; records by number and "
      "the four keys\n      in sub-databases; LMDB S00: records keyed by S00, the other three "
      "keys in sub-databases\n");
  printf(
      "every find's record is checked outside its timing; scan (cold) is the first read after "
      "the adds\n");
  printf("rates in operations per second; a ratio above 1 means the engine is faster\n");
  bool ok = true;
  for (const std::string& d : dirs) ok = run_in(d, o, static_cast<int>(rounds)) && ok;
  if (readerSeconds > 0) ok = run_readers(dirs.back(), readerSeconds) && ok;
  return ok ? 0 : 1;
}
