// Record file engine: the mapping of a record file, and the reads that run
// against it without a lock call.
//
// Every open record file is mapped read-only and shared as a whole: the
// format caps a file at 32768 pages behind its header block (32 MiB and
// 1 KiB), and the mapping shows the bytes of every program's writes as the
// system makes them. Page reads take their bytes from the mapping as long as
// the page lies inside the length the file is known to have; other reads
// read the file.
//
// A read operation of a block in exclusive mode that no other operation of
// the block encloses runs "quietly": without the lock between programs,
// against the block's cached pages and the mapping, and its answer counts only
// when the file did not change while it ran. The protocol, as invariants:
//
// 1. The file's pages and header change only in an apply: a program that
//    holds the lock between programs exclusively sets the placing mark
//    (header byte 29) with a write of its own before its first write of a
//    page or of the header, writes the header only with the mark set in
//    it, and clears the mark with a write of its own after its last write
//    (journal.cpp: the copy of a committed transaction into place, and the
//    replay of the journal). Creating a file writes it before any other
//    program can open it. (The apply mark, byte 28, is set longer, from
//    before the transaction's journal record is written: a program that
//    dies then leaves the file as it was, which quiet reads may read.)
// 2. An apply either leaves the file with another change serial (header
//    bytes 24-27; a committed transaction's header holds its writer's
//    serial plus one, a replay's the newest journaled one) or changes no
//    byte of it but the mark: a replay writes every place once, with the
//    newest bytes the journal holds for it, so that replaying onto a file
//    that holds them all (a program killed between two operations) writes
//    what is there already.
// 3. A block's cached pages, its leaf memo and its copy of the header
//    describe the file as it is at the block's serial f->serial: taking
//    the lock drops them when the file's serial moved (journal.cpp,
//    catch_up), and the block's own writes keep them current.
// 4. A quiet read starts only when the mapping shows the placing mark clear
//    and the serial equal to f->serial; then every cached page holds what
//    the file holds.
// 5. It takes from the mapping only pages known to be in the file: those
//    of a committed header it saw (after its own commits, a replay, or a
//    change by another program), never more than the file held when it
//    was mapped. The file never gets shorter than a committed state (a
//    replay cuts away only pages of a transaction that did not commit).
// 6. It ends by looking at the mapping again. With the placing mark clear and
//    the serial unchanged, no apply overlapped it by (1) and (2): every byte it
//    read was the state of f->serial, and its answer counts. Otherwise the
//    block is put back as the read found it, the file's cached pages and
//    leaf memo are dropped (they may hold bytes of a state half written),
//    and the operation runs again under the lock.
// 7. Before (6) has said that it counts, a quiet read changes nothing but
//    the block and the engine's own buffers: data for the caller of an
//    entry read is gathered in a buffer of the engine and copied to the
//    caller's after (6); rec_read unpacks into the caller's variables after
//    (6) from its work buffer.
//
// The looks at the mark and the serial are copies of the header's first 30
// bytes, ordered with the reads between them by acquire fences.
//
// A file cut short behind the engine's back (by a program that does not
// keep these rules) must not end the program when a look reaches past its
// end: every look at the mapping runs under a guard that turns the system's
// signal for it (SIGBUS) into a failed look, after which the engine reads
// the file and meets the short file as a failed read.
#include <setjmp.h>
#include <signal.h>

#include <atomic>
#include <cassert>
#include <cstring>
#include <vector>

#include "dos.h"
#include "recfile_internal.h"

namespace {

// ---- The guard ----------------------------------------------------------------

sigjmp_buf g_jump;
volatile sig_atomic_t g_guarded = 0;
struct sigaction g_before;  // the program's own action for SIGBUS
bool g_installed = false;

void on_bus(int, siginfo_t*, void*) {
  if (g_guarded) {
    g_guarded = 0;
    siglongjmp(g_jump, 1);
  }
  // Not a look at a mapping: the program's own action takes the signal when
  // the faulting instruction runs again.
  sigaction(SIGBUS, &g_before, nullptr);
  g_installed = false;
}

void guard_install() {
  if (g_installed) return;
  struct sigaction sa {};
  sa.sa_sigaction = on_bus;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGBUS, &sa, &g_before) == 0) g_installed = true;
}

// Copies n bytes from the mapping; false when the file does not hold them.
bool guarded_copy(void* to, const uint8_t* from, size_t n) {
  if (!g_installed) return false;
  if (sigsetjmp(g_jump, 0) != 0) return false;
  g_guarded = 1;
  memcpy(to, from, n);
  g_guarded = 0;
  return true;
}

// ---- Views ------------------------------------------------------------------------

// The mapping of one handle: its first byte, and the pages known to lie
// inside the file.
struct Mapping {
  const uint8_t* base = nullptr;
  int32_t pages = 0;
};

// Blocks a mapping covers: the header and the most pages a file can hold.
constexpr uint32_t kViewBytes = (32768u + 1u) * PAGE_SIZE;

std::vector<Mapping> g_maps;  // by handle

Mapping* mapping_at(int fd) {
  if (fd < 0 || static_cast<size_t>(fd) >= g_maps.size()) return nullptr;
  Mapping* v = &g_maps[static_cast<size_t>(fd)];
  return v->base != nullptr ? v : nullptr;
}

// The mapping shows the mark clear and the change serial `serial`.
bool look_unchanged(const uint8_t* base, int32_t serial) {
  uint8_t h[HDR_PLACING + 1];
  std::atomic_thread_fence(std::memory_order_acquire);
  bool ok = guarded_copy(h, base, sizeof h);
  std::atomic_thread_fence(std::memory_order_acquire);
  return ok && h[HDR_PLACING] == 0 && get32(h + HDR_SERIAL) == serial;
}

// The engine's buffer for the data an entry read delivers quietly.
uint8_t g_stage[DATA_MAX];

}  // namespace

void map_attach(int fd, int16_t pagesWritten) {
  map_detach(fd);
  if (fd < 0) return;
  guard_install();
  const void* v = dos_map(fd, kViewBytes);
  if (v == nullptr) return;
  if (static_cast<size_t>(fd) >= g_maps.size()) g_maps.resize(static_cast<size_t>(fd) + 1);
  g_maps[static_cast<size_t>(fd)].base = static_cast<const uint8_t*>(v);
  // Never more pages than the file holds now.
  int32_t size = dos_seek(fd, 0, DOS_SEEK_END);
  int32_t blocks = size > 0 ? size / PAGE_SIZE - 1 : 0;
  if (blocks < 0) blocks = 0;
  map_pages(fd, static_cast<int16_t>(blocks < pagesWritten ? blocks : pagesWritten));
}

void map_detach(int fd) {
  Mapping* v = mapping_at(fd);
  if (v == nullptr) return;
  dos_unmap(v->base, kViewBytes);
  *v = Mapping{};
}

void map_pages(int fd, int16_t pagesWritten) {
  Mapping* v = mapping_at(fd);
  if (v != nullptr) v->pages = pagesWritten > 0 ? pagesWritten : 0;
}

bool map_header(int fd, uint8_t* out, int n) {
  Mapping* v = mapping_at(fd);
  return v != nullptr && n > 0 && n <= PAGE_SIZE &&
         guarded_copy(out, v->base, static_cast<size_t>(n));
}

bool map_page(int fd, int16_t n, uint8_t* buf) {
  Mapping* v = mapping_at(fd);
  if (v == nullptr || n < 0 || n >= v->pages) return false;
  return guarded_copy(buf, v->base + (static_cast<size_t>(n) + 1) * PAGE_SIZE, PAGE_SIZE);
}

bool quiet_begin(RecFile* f, int k, bool stage, QuietRead* q) {
  if (f->mode != 'E' || f->readDepth != 0 || f->writeDepth != 0) return false;
  Mapping* v = mapping_at(f->fd);
  if (v == nullptr || !look_unchanged(v->base, f->serial)) return false;
  q->k = k;
  cursor_save(f, k, &q->cursor);
  cursor_save(f, IX_RECORDS, &q->records);
  memcpy(q->entry, f->entry, sizeof q->entry);
  q->key = f->key;
  q->recNo = f->recNo;
  q->data = f->data;
  q->dataLen = f->dataLen;
  q->totalLen = f->totalLen;
  q->fragment = f->fragment;
  q->status = f->status;
  q->ioError = f->ioError;
  q->keyNo = f->keyNo;
  q->curRecord = f->curRecord;
  q->lockedRecord = f->lockedRecord;
  q->staged = stage && f->data != nullptr && f->dataLen > 0;
  if (q->staged) {
    f->data = g_stage;
    if (f->dataLen > DATA_MAX) f->dataLen = DATA_MAX;
  }
  f->readDepth = 1;
  return true;
}

bool quiet_end(RecFile* f, QuietRead* q) {
  assert(f->readDepth == 1 && f->writeDepth == 0);  // every nested bracket closed
  f->readDepth = 0;
  Mapping* v = mapping_at(f->fd);
  bool counts = v != nullptr && look_unchanged(v->base, f->serial);
  if (counts) {
    if (q->staged) {
      if (f->dataLen > 0) memcpy(q->data, g_stage, static_cast<size_t>(f->dataLen));
      f->data = q->data;
    }
    return true;
  }
  cursor_restore(f, q->k, q->cursor);
  cursor_restore(f, IX_RECORDS, q->records);
  memcpy(f->entry, q->entry, sizeof f->entry);
  f->key = q->key;
  f->recNo = q->recNo;
  f->data = q->data;
  f->dataLen = q->dataLen;
  f->totalLen = q->totalLen;
  f->fragment = q->fragment;
  f->status = q->status;
  f->ioError = q->ioError;
  f->keyNo = q->keyNo;
  f->curRecord = q->curRecord;
  f->lockedRecord = q->lockedRecord;
  cache_discard(f);
  leaf_memo_drop(f);
  return false;
}

int16_t read_run(RecFile* f, int k, bool stage, int16_t (*body)(RecFile*, void*), void* ctx) {
  QuietRead q;
  if (quiet_begin(f, k, stage, &q)) {
    int16_t r = body(f, ctx);
    if (quiet_end(f, &q)) return r;
  }
  if (op_begin_read(f) != REC_OK) return REC_EFILELOCK;
  int16_t r = body(f, ctx);
  if (op_end_read(f) != REC_OK) r = REC_EFILELOCK;
  return r;
}
