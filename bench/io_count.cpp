// Counting flushes, reads and writes. The process's own fsync and fdatasync
// are wrapped here, so the calls of the DOS layer and of SQLite's library
// alike are counted before they go on to the C library.
#include "io_count.h"

#include <dlfcn.h>
#include <errno.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

std::atomic<uint64_t> sync_calls{0};

using SyncFn = int (*)(int);

SyncFn next_fn(const char* name) {
  return reinterpret_cast<SyncFn>(dlsym(RTLD_NEXT, name));
}

int call_next(SyncFn& fn, const char* name, int fd) {
  if (fn == nullptr) fn = next_fn(name);
  if (fn == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  ++sync_calls;
  return fn(fd);
}

}  // namespace

extern "C" int fsync(int fd) {
  static SyncFn fn = nullptr;
  return call_next(fn, "fsync", fd);
}

extern "C" int fdatasync(int fd) {
  static SyncFn fn = nullptr;
  return call_next(fn, "fdatasync", fd);
}

double cpu_seconds_now() {
  struct rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

IoCount io_now() {
  IoCount c;
  c.syncs = sync_calls.load();
  c.cpuSeconds = cpu_seconds_now();
  FILE* f = fopen("/proc/self/io", "r");
  if (f == nullptr) return c;
  char name[32];
  unsigned long long value;
  while (fscanf(f, "%31[^:]: %llu\n", name, &value) == 2) {
    if (strcmp(name, "syscw") == 0) c.writes = value;
    if (strcmp(name, "syscr") == 0) c.reads = value;
    if (strcmp(name, "wchar") == 0) c.writeBytes = value;
  }
  fclose(f);
  return c;
}

IoCount io_diff(const IoCount& a, const IoCount& b) {
  IoCount d;
  d.syncs = b.syncs - a.syncs;
  d.writes = b.writes - a.writes;
  d.reads = b.reads - a.reads;
  d.writeBytes = b.writeBytes - a.writeBytes;
  d.cpuSeconds = b.cpuSeconds - a.cpuSeconds;
  return d;
}
