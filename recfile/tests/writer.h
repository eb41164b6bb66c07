// Helpers of the write-path tests: the problems the structural check finds,
// entry-layer calls with their parameters, and a record table with three
// text keys (1 unique, 2 duplicates, 3 unique), a text and a number.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "recfile.h"

inline void collect_problem(void* context, const char* problem) {
  static_cast<std::vector<std::string>*>(context)->push_back(problem);
}

// All problems of the file, one text each.
inline std::vector<std::string> problems_of(RecFile& f, const FieldDesc* table = nullptr) {
  std::vector<std::string> out;
  int32_t n = rec_verify(&f, table, collect_problem, &out);
  if (n < 0) out.push_back("verify failed: " + std::to_string(n));
  return out;
}

inline std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& p : v) s += p + "\n";
  return s;
}

// Entry-layer parameters.
inline void set_entry(RecFile& f, int k, const char* key, int32_t recNo, const void* data = nullptr,
                      int len = 0) {
  f.keyNo = static_cast<int16_t>(k);
  f.key = key;
  f.recNo = recNo;
  f.data = const_cast<void*>(data);
  f.dataLen = static_cast<int16_t>(len);
}

struct Fields {
  char k1[104], k2[40], k3[104], text[1400];
  int32_t num;
};

struct RecTable {
  Fields v;
  FieldDesc t[6];
  RecTable() {
    memset(&v, 0, sizeof v);
    FieldDesc d[6] = {
        {'S', 'S', 'U', sizeof v.k1, 1, v.k1}, {'S', 'S', 'D', sizeof v.k2, 2, v.k2},
        {'S', 'S', 'U', sizeof v.k3, 3, v.k3}, {'S', 'N', 'N', sizeof v.text, 0, v.text},
        {'L', 'N', 'N', 4, 0, &v.num},         {'E', 0, 0, 0, 0, nullptr}};
    memcpy(t, d, sizeof d);
  }
  void set(const std::string& a, const std::string& b, const std::string& c,
           const std::string& text = "", int32_t num = 0) {
    snprintf(v.k1, sizeof v.k1, "%s", a.c_str());
    snprintf(v.k2, sizeof v.k2, "%s", b.c_str());
    snprintf(v.k3, sizeof v.k3, "%s", c.c_str());
    snprintf(v.text, sizeof v.text, "%s", text.c_str());
    v.num = num;
  }
};

// Runs fn(RecFile&) in a new process on a block of its own, opened by path
// in `mode` ('E' or 'S'); its exit status is 0 when fn returned true and
// the block opened and closed.
template <typename Fn>
pid_t spawn_on(const char* path, char mode, Fn fn) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    RecFile g{};
    uint8_t w[1800];
    bool ok = rec_open_mode(&g, path, w, sizeof w, mode) == REC_OK && g.mode == mode && fn(g);
    ok = rec_close(&g) == REC_OK && ok;
    _exit(ok ? 0 : 1);
  }
  return pid;
}

// The exit status of a process spawn_on started, 128 + the signal when one
// ended it, -1 when it cannot be waited for.
inline int wait_for(pid_t pid) {
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}
