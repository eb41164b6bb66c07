// Measures the merge of a network kit: a kit of KIT nodes (half of them
// installed already, half new) over installed databases of growing size,
// with the time and the record-engine calls per merge step, over the first
// and the last tenth of the merge's steps.
//
//   update_merge_bench [KIT [SIZE...]]   (default: 2000, and 2000 20000 100000)
//
// The files lie in a fresh directory under $TMPDIR (else /tmp). Engine calls are counted by
// wrapping the engine's record operations at link time (bench/CMakeLists.txt).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/io_count.h"
#include "framework/sysdb.h"
#include "framework/task.h"
#include "platform/dos/dos.h"
#include "platform/hostlib/test_host.h"
#include "update/update.h"

namespace {
long engine_calls = 0;
}  // namespace

// The engine's record operations, counted (names as the compiler gives them).
#define COUNTED(sym, params, args)         \
  extern "C" int16_t __real_##sym params;  \
  extern "C" int16_t __wrap_##sym params { \
    ++engine_calls;                        \
    return __real_##sym args;              \
  }
COUNTED(_Z8rec_findP7RecFilesPKcss, (RecFile * f, int16_t k, const char* key, int16_t t, int16_t m),
        (f, k, key, t, m))
COUNTED(_Z8rec_moveP7RecFiless, (RecFile * f, int16_t k, int16_t c), (f, k, c))
COUNTED(_Z8rec_readP7RecFileP9FieldDesc, (RecFile * f, FieldDesc* t), (f, t))
COUNTED(_Z7rec_addP7RecFileP9FieldDesc, (RecFile * f, FieldDesc* t), (f, t))
COUNTED(_Z10rec_updateP7RecFileP9FieldDesc, (RecFile * f, FieldDesc* t), (f, t))
COUNTED(_Z10rec_deleteP7RecFileP9FieldDesc, (RecFile * f, FieldDesc* t), (f, t))
COUNTED(_Z8rec_openP7RecFilePKcPvs, (RecFile * f, const char* p, void* w, int16_t s), (f, p, w, s))
COUNTED(_Z9rec_closeP7RecFile, (RecFile * f), (f))

namespace {

using Clock = std::chrono::steady_clock;

void fill(const char* path, int count, int from, const char* net, bool withNetwork) {
  TableFile t;
  SystemRecord rec{};
  if (table_file_create(&t, system_table, &rec, path) != REC_OK) {
    fprintf(stderr, "cannot create %s\n", path);
    exit(2);
  }
  auto add = [&](const std::string& key, const std::string& s02) {
    rec = SystemRecord{};
    snprintf(rec.S00, sizeof rec.S00, "%s", key.c_str());
    snprintf(rec.S02, sizeof rec.S02, "%s", s02.c_str());
    snprintf(rec.S03, sizeof rec.S03, "%s", net);
    snprintf(rec.S08, sizeof rec.S08, "%s", ("   node " + key).c_str());
    snprintf(rec.S18, sizeof rec.S18, "%s", ("C:\\TAV\\DATA\\" + key).c_str());
    rec.S69[0] = 'B';
    rec.I26 = static_cast<int16_t>(from % 30000);
    if (rec_add(&t.f, t.fields.data()) != REC_OK) {
      fprintf(stderr, "cannot add %s\n", key.c_str());
      exit(2);
    }
  };
  if (withNetwork) add(std::string(net) + "00100", "1");
  for (int i = 0; i < count; ++i, ++from) {
    char number[16];
    snprintf(number, sizeof number, "%07d", from);
    add(net + std::string(number), std::to_string(from));
  }
  table_file_close(&t);
}

// What a stretch of merge steps cost.
struct Cost {
  double seconds = 0;  // wall clock
  double cpu = 0;      // processor time, user and system
  long calls = 0;      // record-engine calls
  uint64_t syncs = 0;  // flushes to stable storage
};

struct Mark {
  Clock::time_point at = Clock::now();
  IoCount io = io_now();
  long calls = engine_calls;
};

Cost since(const Mark& m) {
  Mark now;
  IoCount d = io_diff(m.io, now.io);
  return {std::chrono::duration<double>(now.at - m.at).count(), d.cpuSeconds, now.calls - m.calls,
          d.syncs};
}

struct Figures {
  int steps = 0;
  Cost whole;        // every merge step
  Cost first, last;  // the first and the last tenth of the steps
  int firstSteps = 0, lastSteps = 0;
};

Figures measure(const std::string& dir, int kit, int size) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir + "/TAV/SYSTEM");
  std::filesystem::create_directories(dir + "/KIT/tavii/system");
  dos_set_drive_map(("C=" + dir).c_str());
  // Installed: the kit's network NETA with the first half of the kit's
  // nodes, and other networks up to size nodes.
  fill("C:\\TAV\\SYSTEM\\S.TAV", kit / 2, 0, "NETA", true);
  {
    TableFile t;
    SystemRecord rec{};
    table_file_open(&t, system_table, &rec, "C:\\TAV\\SYSTEM\\S.TAV");
    int other = size - kit / 2 - 1;
    for (int i = 0; i < other; ++i) {
      rec = SystemRecord{};
      snprintf(rec.S00, sizeof rec.S00, "%s%07d", i % 2 ? "AAAA" : "ZZZZ", i);
      snprintf(rec.S02, sizeof rec.S02, "%d", 100000 + i);
      rec_add(&t.f, t.fields.data());
    }
    table_file_close(&t);
  }
  fill("C:\\KIT\\tavii\\system\\s.tav", kit, 0, "NETA", true);
  {
    TableFile t;
    SystemRecord rec{};
    table_file_create(&t, system_table, &rec, "C:\\TAV\\tmp.tav");
    table_file_close(&t);
  }

  reset_update_run();
  UpdateRun* run = &update_run;
  run->kitKind = KIT_NETWORK;
  run->installDir = "C:\\KIT\\";
  run->rootDir = "C:\\TAV";
  run->phase = 5;
  if (merge_step() != 1 || run->phase != 1) {
    fprintf(stderr, "the check did not find the network\n");
    exit(2);
  }
  run->phase = 2;
  Figures fig;
  int total = kit + 1, tenth = total / 10;
  Mark start, part;
  while (run->phase == 2) {
    if (merge_step() != 1) {
      fprintf(stderr, "a merge step failed\n");
      exit(2);
    }
    ++fig.steps;
    if (fig.steps == tenth) {
      fig.first = since(part);
      fig.firstSteps = tenth;
    }
    if (fig.steps == total - tenth) part = Mark();
  }
  fig.last = since(part);
  fig.lastSteps = fig.steps - (total - tenth);
  fig.whole = since(start);
  return fig;
}

}  // namespace

int main(int argc, char** argv) {
  int kit = argc > 1 ? atoi(argv[1]) : 2000;
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(atoi(argv[i]));
  if (sizes.empty()) sizes = {2000, 20000, 100000};

  TestHost host;
  TestHostScope scope(host);
  const char* base = getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "/tmp";
  std::string tmpl = std::string(base) + "/update-merge-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    perror(tmpl.c_str());
    return 2;
  }
  std::string dir = tmpl;
  printf("kit of %d nodes (%d installed, %d new), merge phase only\n", kit, kit / 2, kit - kit / 2);
  printf(
      "per step: wall and processor microseconds, record-engine calls and flushes,\n"
      "over the first and the last tenth of the steps\n\n");
  printf("%9s %6s %8s %8s %7s %6s | %8s %8s %6s %6s | %8s %8s %6s %6s\n", "installed", "steps",
         "seconds", "cpu s", "calls", "syncs", "1st us", "cpu us", "calls", "syncs", "last us",
         "cpu us", "calls", "syncs");
  for (int size : sizes) {
    Figures f = measure(dir, kit, size);
    auto per = [](const Cost& c, int n) {
      printf(" | %8.1f %8.1f %6.2f %6.2f", c.seconds * 1e6 / n, c.cpu * 1e6 / n,
             static_cast<double>(c.calls) / n, static_cast<double>(c.syncs) / n);
    };
    printf("%9d %6d %8.3f %8.3f %7ld %6llu", size, f.steps, f.whole.seconds, f.whole.cpu,
           f.whole.calls, static_cast<unsigned long long>(f.whole.syncs));
    per(f.first, f.firstSteps);
    per(f.last, f.lastSteps);
    printf("\n");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
