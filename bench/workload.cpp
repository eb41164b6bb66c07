// The benchmark's records and its six timed phases.
#include "workload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <unordered_map>
#include <vector>

#include "recfile/recfile.h"

const char* const phase_names[PHASES] = {
    "add", "scan (cold)", "find (random)", "scan (after finds)", "replace", "delete"};

long bench_cache_bytes() {
  return static_cast<long>(rec_cache_pages()) * 1024;
}

WorkloadOptions workload_for(long records) {
  WorkloadOptions o;
  o.records = records;
  // Below 20,000 records the quarter wins: 1,000 records give 250 replaces and 250 deletes, which
  // leaves half of them untouched.
  o.replaces = std::min(5000L, records / 4);
  o.deletes = std::min(5000L, records / 4);
  return o;
}

namespace {

const char* const networks[] = {"CORVO", "Halden", "Pelly", "IBMNet"};

// Spreads the record numbers over the key space, so that records are added
// in no particular key order. A bijection on 0 .. 1,000,002.
long scatter(long i) {
  // 1000003 is prime and does not divide 7919, so indices below it never collide: 0 gives 104729,
  // 1 gives 112648.
  return (i * 7919L + 104729L) % 1000003L;
}

// Fills a text field; the workload's texts are made to fit their fields.
template <size_t N>
void text(char (&field)[N], const char* fmt, auto... args) {
  // snprintf does not count the terminator, so a result equal to N already means a lost character.
  // Aborting keeps a cut text from silently changing a key.
  int n = snprintf(field, N, fmt, args...);
  if (n < 0 || static_cast<size_t>(n) >= N) abort();
}

}  // namespace

// A trading-partner node as the system database holds one: its key, kind,
// sequence number and mail path (the four keys), names, directories, comm
// parameters and identifiers; about 540 bytes packed.
void make_record(long i, SystemRecord* rec) {
  memset(rec, 0, sizeof *rec);
  long p = scatter(i);
  const char* net = networks[p % 4];
  text(rec->S00, "%s%07ld", net, p);
  text(rec->S01, "%s", i % 10 == 0 ? "NET" : "TP");
  text(rec->S02, "%ld", i + 1);
  text(rec->S03, "%s", net);
  text(rec->S04, "TP%05ld", i % 100000);
  text(rec->S05, "%s", "Y");
  text(rec->S08, "Partner %ld of %s", i + 1, net);
  rec->I11 = 1;
  rec->I09 = static_cast<int16_t>(i % 7);
  rec->L16 = static_cast<int32_t>(i);
  text(rec->S18, "C:\\TAV\\NODES\\N%07ld\\", p);
  rec->I19 = 2400;
  rec->I20 = 8;
  rec->I21 = 1;
  rec->I22 = 1;
  rec->I23 = 5;
  rec->I24 = static_cast<int16_t>(30 + i % 60);
  rec->I25 = 3;
  rec->I26 = static_cast<int16_t>(1 + i % 3);
  text(rec->S40, "A%07ld", p);
  text(rec->S41, "U%07ld", i);
  text(rec->S42, "CLASS%02ld", i % 100);
  text(rec->S43, "ATDT1555%05ld", p % 100000);
  text(rec->S44, "%s", "EDI");
  text(rec->S55, "C:\\TAV\\NODES\\N%07ld\\MAIL_OUT.NEW", p);
  text(rec->S56, "C:\\TAV\\NODES\\N%07ld\\MAIL_IN.NEW", p);
  text(rec->S57, "C:\\TAV\\NODES\\N%07ld\\ARCHIVE\\", p);
  text(rec->S58, "C:\\TAV\\%s\\MAIL%03ld\\", net, (p / 4) % 250);
  text(rec->S73, "%s", "SEND/RECEIVE");
  text(rec->S74, "Node %07ld: sends and receives EDI mail every night through %s", p, net);
}

// The same node with a new caption, line speed, mail path and description.
void make_replacement(long i, SystemRecord* rec) {
  // Starting from the full record keeps S00 unchanged, and replace finds its record by that key.
  make_record(i, rec);
  long p = scatter(i);
  text(rec->S08, "Replaced partner %ld", i + 1);
  rec->I19 = 9600;
  text(rec->S58, "C:\\TAV\\%s\\MOVED%03ld\\", rec->S03, (p / 4) % 250);
  text(rec->S74, "Node %07ld: moved to another mailbox, sends on demand", p);
}

bool records_equal(const SystemRecord& a, const SystemRecord& b) {
  FieldDesc ta[SYSTEM_FIELDS], tb[SYSTEM_FIELDS];
  system_table_fill(ta, const_cast<SystemRecord*>(&a));
  system_table_fill(tb, const_cast<SystemRecord*>(&b));
  for (int i = 0; ta[i].type != 'E'; i++) {
    // Texts are compared up to their terminator, so leftover bytes behind a shorter text do not
    // count; numbers are compared by width, 4 bytes for 'L' and 2 for the rest.
    if (ta[i].type == 'S') {
      if (strncmp(static_cast<const char*>(ta[i].buffer), static_cast<const char*>(tb[i].buffer),
                  ta[i].length) != 0)
        return false;
    } else if (memcmp(ta[i].buffer, tb[i].buffer, ta[i].type == 'L' ? 4 : 2) != 0) {
      return false;
    }
  }
  return true;
}

namespace {

using Clock = std::chrono::steady_clock;  // wall time: what the user waits for

// The time and cost of one phase. The phase may be timed in stretches
// (pause, resume) so that the checks of its answers fall outside: the wall
// and processor time count only the stretches; the flushes and calls are
// counted over the whole phase, as the checks make none.
struct Timer {
  PhaseResult& out;
  IoCount io = io_now();
  Clock::time_point start;
  double cpuStart = 0;
  double seconds = 0, cpu = 0;
  explicit Timer(PhaseResult& p) : out(p) { resume(); }
  void resume() {
    cpuStart = cpu_seconds_now();
    start = Clock::now();
  }
  void pause() {
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    cpu += cpu_seconds_now() - cpuStart;
  }
  void stop(long count) {
    pause();
    out.seconds = seconds;
    out.io = io_diff(io, io_now());
    out.io.cpuSeconds = cpu;
    out.count = count;
  }
};

// Finds answered between two checks: few enough that the records found stay
// in the processor's cache, many enough that the clock's cost is lost.
constexpr size_t kFindStretch = 64;

struct ScanCheck {
  long count = 0;
  char prev[sizeof(SystemRecord::S00)] = "";
  bool ordered = true;
};

bool scan_visit(const SystemRecord& rec, void* ctx) {
  ScanCheck* c = static_cast<ScanCheck*>(ctx);
  // Equal keys fail as well, so a record visited twice is caught. The first record has no
  // predecessor and is not compared.
  if (c->count > 0 && strcmp(c->prev, rec.S00) >= 0) c->ordered = false;
  memcpy(c->prev, rec.S00, sizeof c->prev);
  c->count++;
  return c->ordered;
}

// The final check: every record held is one expected, as expected.
struct FinalCheck {
  const std::unordered_map<std::string, const SystemRecord*>* expected;
  ScanCheck scan;
  std::string error;
  bool (*visit)(const SystemRecord&, void*);
  void* ctx;
};

bool final_visit(const SystemRecord& rec, void* ctx) {
  FinalCheck* c = static_cast<FinalCheck*>(ctx);
  // Runs first because it also counts the record; finalCount comes from this count.
  if (!scan_visit(rec, &c->scan)) {
    c->error = std::string("records out of key order at ") + rec.S00;
    return false;
  }
  auto it = c->expected->find(rec.S00);
  if (it == c->expected->end()) {
    c->error = std::string("record held that should not be: ") + rec.S00;
    return false;
  }
  if (!records_equal(rec, *it->second)) {
    c->error = std::string("record differs from what was stored: ") + rec.S00;
    return false;
  }
  return c->visit == nullptr || c->visit(rec, c->ctx);
}

std::string cause(const Backend& b, void* db, const char* what, const char* key) {
  return std::string(what) + " " + key + ": " + b.error(db);
}

}  // namespace

RunResult run_workload(const Backend& b, const char* dir, const WorkloadOptions& o,
                       bool (*visit)(const SystemRecord&, void*), void* ctx) {
  RunResult r;
  const long n = o.records;
  if (n < 1 || n > 1000000 || o.replaces < 0 || o.deletes < 0 || o.replaces + o.deletes > n) {
    r.error = "record counts out of range";
    return r;
  }
  std::vector<SystemRecord> recs(n);
  for (long i = 0; i < n; i++) make_record(i, &recs[i]);
  std::mt19937 rng(o.seed);
  std::vector<long> findOrder(n), changeOrder(n);
  std::iota(findOrder.begin(), findOrder.end(), 0L);
  std::iota(changeOrder.begin(), changeOrder.end(), 0L);
  std::shuffle(findOrder.begin(), findOrder.end(), rng);
  std::shuffle(changeOrder.begin(), changeOrder.end(), rng);
  std::vector<SystemRecord> repl(o.replaces);
  for (long j = 0; j < o.replaces; j++) make_replacement(changeOrder[j], &repl[j]);

  std::string error;
  void* db = b.open(dir, n, &error);
  if (db == nullptr) {
    r.error = "open: " + error;
    return r;
  }
  std::vector<SystemRecord> found(kFindStretch);
  auto fail = [&](std::string why) {
    error = std::move(why);
    return false;
  };
  auto floor = [&](double* out) {
    if (o.floorSeconds <= 0) return true;
    std::string why;
    *out = flush_floor(dir, o.floorSeconds, 50, 10000000, &why);
    return *out > 0 || fail("flush floor: " + why);
  };
  auto run = [&]() -> bool {
    double before = 0, after = 0;
    if (!floor(&before)) return false;
    Timer add(r.phase[PHASE_ADD]);
    for (long i = 0; i < n; i++)
      if (!b.add(db, recs[i])) return fail(cause(b, db, "add", recs[i].S00));
    add.stop(n);
    if (!floor(&after)) return false;
    r.floor = (before + after) / 2;

    auto timed_scan = [&](int phase) {
      Timer scan(r.phase[phase]);
      ScanCheck sc;
      if (!b.scan(db, scan_visit, &sc))
        return fail(sc.ordered ? cause(b, db, "scan", "") : "scan out of key order");
      scan.stop(sc.count);
      return sc.count == n || fail("scan visited " + std::to_string(sc.count));
    };
    if (!timed_scan(PHASE_SCAN_COLD)) return false;

    // Each stretch of finds is checked after its time is taken.
    Timer find(r.phase[PHASE_FIND]);
    for (size_t at = 0; at < findOrder.size(); at += kFindStretch) {
      size_t end = std::min(findOrder.size(), at + kFindStretch);
      for (size_t j = at; j < end; j++) {
        const char* key = recs[findOrder[j]].S00;
        if (!b.find(db, key, &found[j - at])) return fail(cause(b, db, "find", key));
      }
      find.pause();
      for (size_t j = at; j < end; j++)
        if (!records_equal(found[j - at], recs[findOrder[j]]))
          return fail(std::string("find read another record for ") + recs[findOrder[j]].S00);
      find.resume();
    }
    find.stop(n);

    if (!timed_scan(PHASE_SCAN)) return false;

    Timer replace(r.phase[PHASE_REPLACE]);
    for (const SystemRecord& rec : repl)
      if (!b.replace(db, rec)) return fail(cause(b, db, "replace", rec.S00));
    replace.stop(o.replaces);

    Timer del(r.phase[PHASE_DELETE]);
    for (long j = o.replaces; j < o.replaces + o.deletes; j++) {
      const char* key = recs[changeOrder[j]].S00;
      if (!b.remove(db, key)) return fail(cause(b, db, "delete", key));
    }
    del.stop(o.deletes);

    std::unordered_map<std::string, const SystemRecord*> expected;
    for (long i = 0; i < n; i++) expected[recs[i].S00] = &recs[i];
    for (const SystemRecord& rec : repl) expected[rec.S00] = &rec;
    for (long j = o.replaces; j < o.replaces + o.deletes; j++)
      expected.erase(recs[changeOrder[j]].S00);
    FinalCheck fc{&expected, {}, {}, visit, ctx};
    if (!b.scan(db, final_visit, &fc))
      return fail(fc.error.empty() ? cause(b, db, "final scan", "") : fc.error);
    r.finalCount = fc.scan.count;
    if (r.finalCount != static_cast<long>(expected.size()))
      return fail("held " + std::to_string(r.finalCount) + " records at the end");
    return true;
  };
  bool ok = run();
  std::string closeError;
  if (!b.close(db, &closeError) && ok) {
    ok = false;
    error = "close: " + closeError;
  }
  for (const char* const* f = b.files; *f != nullptr; f++) {
    struct stat st;
    if (stat((std::string(dir) + "/" + *f).c_str(), &st) == 0) r.bytes += st.st_size;
  }
  r.ok = ok;
  r.error = error;
  return r;
}

const char kFlushFloorFile[] = "flush-floor.tmp";

double flush_floor(const char* dir, double minSeconds, long minFlushes, long maxFlushes,
                   std::string* error) {
  std::string path = std::string(dir) + "/" + kFlushFloorFile;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = path + ": " + strerror(errno);
    return 0;
  }
  constexpr int kBlocks = 256;
  static unsigned char room[kBlocks * 4096];
  memset(room, 0x5A, sizeof room);
  // The room is written and flushed first, so that every timed flush writes
  // data only, as a journal writing into its own room does.
  bool ok =
      pwrite(fd, room, sizeof room, 0) == static_cast<ssize_t>(sizeof room) && fdatasync(fd) == 0;
  long flushes = 0;
  Clock::time_point start = Clock::now();
  double seconds = 0;
  while (ok && flushes < maxFlushes && (flushes < minFlushes || seconds < minSeconds)) {
    unsigned char* block = room + (flushes % kBlocks) * 4096;
    block[0]++;
    ok = pwrite(fd, block, 4096, (flushes % kBlocks) * 4096) == 4096 && fdatasync(fd) == 0;
    flushes++;
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  if (!ok) *error = path + ": " + strerror(errno);
  close(fd);
  unlink(path.c_str());
  if (!ok) return 0;
  return seconds > 0 ? flushes / seconds : 0;
}
