// Readers beside a writer (readers.h): the writer's states and the
// readers' checks of them.
#include "readers.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "recfile.h"
#include "writer.h"

namespace {

constexpr int kFixed = 32;
const char kDone[] = "zzDONE";

std::string fixed_key(int i) {
  char b[8];
  snprintf(b, sizeof b, "f%02d", i);
  return b;
}

// The text of a record at a version: its length and letters change with
// the version, and it ends with the key and the version.
std::string text_of(const std::string& key, int32_t v) {
  return std::string(50 + static_cast<size_t>(v) * 37 % 1250, static_cast<char>('a' + v % 26)) +
         key + "/" + std::to_string(v);
}

void store(RecTable& t, const std::string& key, int32_t v) {
  t.set(key, "v" + std::to_string(v % 7), key + "#", text_of(key, v), v);
}

// A record as some version of the writer stored it.
bool whole(const RecTable& t) {
  std::string k = t.v.k1;
  return t.v.text == text_of(k, t.v.num) && std::string(t.v.k3) == k + "#" &&
         std::string(t.v.k2) == "v" + std::to_string(t.v.num % 7);
}

// The writer's operations: i % 3 == 0 adds "c<i>", 1 deletes the record
// added 15 operations before (when there was one), 2 replaces a fixed
// record with version i.
bool write_one(RecFile& g, RecTable& t, long i) {
  char churn[24];
  if (i % 3 == 0) {
    snprintf(churn, sizeof churn, "c%07ld", i);
    store(t, churn, static_cast<int32_t>(i));
    return rec_add(&g, t.t) == REC_OK;
  }
  if (i % 3 == 1) {
    if (i < 19) return true;
    snprintf(churn, sizeof churn, "c%07ld", i - 16);
    return rec_find(&g, 1, churn, 'S', REC_FIND_EQ) == REC_OK && rec_delete(&g, t.t) == REC_OK;
  }
  std::string k = fixed_key(static_cast<int>(i / 3 % kFixed));
  if (rec_find(&g, 1, k.c_str(), 'S', REC_FIND_EQ) != REC_OK) return false;
  store(t, k, static_cast<int32_t>(i));
  return rec_update(&g, t.t) == REC_OK;
}

// One reader: checks until "zzDONE" is there; its counts and first failure
// into `out`.
void read_until_done(RecFile& g, ReadersRun* out) {
  RecTable t;
  int32_t seen[kFixed] = {};
  auto fail = [&](const std::string& what) {
    if (out->failure.empty()) out->failure = what;
  };
  auto check_fixed = [&](int j) {
    if (t.v.num < seen[j]) {
      fail(fixed_key(j) + ": version " + std::to_string(t.v.num) + " after " +
           std::to_string(seen[j]));
    }
    seen[j] = t.v.num;
  };
  for (long round = 0; out->failure.empty() && round < 2000000; round++) {
    bool done = rec_find(&g, 1, kDone, 'S', REC_FIND_EQ) == REC_OK;
    for (int j = 0; j < kFixed && out->failure.empty(); j++) {
      std::string k = fixed_key(j);
      int16_t r = rec_find_read(&g, 1, k.c_str(), 'S', REC_FIND_EQ, t.t);
      if (r != REC_OK) {
        fail(k + ": find and read gave " + std::to_string(r));
      } else if (t.v.k1 != k || !whole(t)) {
        fail(k + ": a record no version stored: " + t.v.k1 + " " + std::to_string(t.v.num));
      } else {
        check_fixed(j);
      }
      out->reads++;
    }
    if (round % 4 == 0) {
      // In key order; a record replaced behind the walk (a new record
      // number, greater than the one the walk stood on) may come again,
      // in a later version.
      std::string prev;
      int32_t prevVersion = -1;
      int16_t r = rec_move_read(&g, 1, REC_MOVE_FIRST, t.t);
      for (int steps = 0; r == REC_OK && steps < 60 && out->failure.empty(); steps++) {
        std::string k = t.v.k1;
        if (k < prev || (k == prev && t.v.num <= prevVersion))
          fail("walk out of order: " + k + " " + std::to_string(t.v.num) + " after " + prev + " " +
               std::to_string(prevVersion));
        prevVersion = t.v.num;
        if (!whole(t)) fail(k + ": the walk read a record no version stored");
        if (k.size() == 3 && k[0] == 'f') check_fixed(std::stoi(k.substr(1)));
        prev = k;
        out->reads++;
        r = rec_move_read(&g, 1, REC_MOVE_NEXT, t.t);
      }
      if (r < REC_NOT_FOUND) fail("walk gave " + std::to_string(r));
      out->walks++;
    }
    if (done) return;
  }
  fail("zzDONE never came");
}

// Starts a process that opens the file and runs fn on it; the text fn
// leaves in its ReadersRun comes back through a pipe ("reads walks
// failure").
template <typename Fn>
pid_t start(const char* path, int* pipeOut, Fn fn) {
  int p[2];
  if (pipe(p) != 0) return -1;
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    ReadersRun run;
    RecFile g{};
    uint8_t w[1800];
    if (rec_open(&g, path, w, sizeof w) != REC_OK) {
      run.failure = "cannot open";
    } else {
      fn(g, &run);
      if (rec_close(&g) != REC_OK && run.failure.empty()) run.failure = "close failed";
    }
    std::string line = std::to_string(run.writes) + " " + std::to_string(run.reads) + " " +
                       std::to_string(run.walks) + " " + run.failure + "\n";
    ssize_t n = write(p[1], line.data(), line.size());
    _exit(n == static_cast<ssize_t>(line.size()) && run.failure.empty() ? 0 : 1);
  }
  close(p[1]);
  *pipeOut = p[0];
  return pid;
}

// Collects what a process sent and waits for it.
void collect(pid_t pid, int fd, ReadersRun* total) {
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fd);
  int st = 0;
  waitpid(pid, &st, 0);
  long w = 0, r = 0, k = 0;
  int used = 0;
  if (sscanf(text.c_str(), "%ld %ld %ld %n", &w, &r, &k, &used) < 3) {
    if (total->failure.empty()) total->failure = "a process ended without its counts";
    return;
  }
  total->writes += w;
  total->reads += r;
  total->walks += k;
  std::string why = text.substr(static_cast<size_t>(used));
  while (!why.empty() && why.back() == '\n') why.pop_back();
  if (!why.empty() && total->failure.empty()) total->failure = why;
  if (!(WIFEXITED(st) && WEXITSTATUS(st) == 0) && total->failure.empty())
    total->failure = "a process failed";
}

}  // namespace

ReadersRun readers_beside_writer(const char* path, int readers, long writes, double seconds) {
  ReadersRun total;
  {
    RecFile f{};
    uint8_t w[1800];
    RecTable t;
    if (rec_create(&f, path, w, sizeof w) != REC_OK) {
      total.failure = "cannot create the file";
      return total;
    }
    for (int j = 0; j < kFixed; j++) {
      store(t, fixed_key(j), 0);
      if (rec_add(&f, t.t) != REC_OK) total.failure = "cannot add the fixed records";
    }
    if (rec_close(&f) != REC_OK) total.failure = "cannot close the file";
    if (!total.failure.empty()) return total;
  }
  std::vector<std::pair<pid_t, int>> procs;
  for (int i = 0; i < readers; i++) {
    int fd = -1;
    // Every other reader has no cache, so that its reads take every page
    // from the view while the writer changes them.
    pid_t pid = start(path, &fd, [i](RecFile& g, ReadersRun* out) {
      if (i % 2 == 1) rec_set_cache_pages(0);
      read_until_done(g, out);
    });
    if (pid > 0) procs.push_back({pid, fd});
  }
  int wfd = -1;
  pid_t writer = start(path, &wfd, [&](RecFile& g, ReadersRun* out) {
    RecTable t;
    auto begin = std::chrono::steady_clock::now();
    for (long i = 1; i <= writes; i++) {
      if (seconds > 0 &&
          std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() >=
              seconds)
        break;
      if (!write_one(g, t, i)) {
        out->failure = "write " + std::to_string(i) + " failed: " + std::to_string(g.status);
        break;
      }
      out->writes = i;
    }
    store(t, kDone, 0);
    if (rec_add(&g, t.t) != REC_OK && out->failure.empty()) out->failure = "cannot add zzDONE";
  });
  if (writer > 0) procs.push_back({writer, wfd});
  for (auto& [pid, fd] : procs) collect(pid, fd, &total);
  if (static_cast<int>(procs.size()) != readers + 1 && total.failure.empty())
    total.failure = "cannot start the processes";
  if (!total.failure.empty()) return total;

  // The file afterwards: sound, every fixed record at its last version.
  RecFile f{};
  uint8_t w[1800];
  RecTable t;
  if (rec_open(&f, path, w, sizeof w) != REC_OK) {
    total.failure = "cannot open the file afterwards";
    return total;
  }
  std::vector<std::string> problems = problems_of(f, t.t);
  if (!problems.empty()) total.failure = "the file afterwards: " + problems.front();
  for (int j = 0; j < kFixed && total.failure.empty(); j++) {
    int32_t last = 0;
    for (long i = 2; i <= total.writes; i += 3)
      if (i / 3 % kFixed == j) last = static_cast<int32_t>(i);
    std::string k = fixed_key(j);
    if (rec_find_read(&f, 1, k.c_str(), 'S', REC_FIND_EQ, t.t) != REC_OK || t.v.num != last ||
        !whole(t))
      total.failure = k + " is not at its last version afterwards";
  }
  rec_close(&f);
  return total;
}
