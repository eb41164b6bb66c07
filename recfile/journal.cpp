// Record file engine: transactions and the journal (the lock between
// programs is oplock.cpp, their shared state journal_state.h).
//
// A write operation's page and header writes are kept in memory (the
// transaction) until the outermost operation ends. Then they are written as
// one record to the journal, the journal is flushed once, and only then are
// the pages copied to their places in the record file, which is not flushed:
// after a crash the journal holds every acknowledged operation that may not
// have reached the file, and the next open copies it again. Pages are never
// written to the record file before their record is durable in the journal,
// so a crash at any moment leaves the file as after some prefix of the
// acknowledged operations plus pages of journaled ones, which the replay
// completes.
//
// The journal ("<record file>.JNL") has a fixed size and two equal halves,
// used in turn. Records of one generation g lie back to back from the start
// of half g % 2, numbered 1, 2, 3 ... When a record does not fit into what is
// left of its half, the record file is flushed (a checkpoint: everything
// journaled so far is now in the file) and generation g + 1 starts at the
// start of the other half. The half of generation g stays untouched until
// g + 1 has a durable first record, so that a crash during that first
// record still finds the whole of generation g.
//
// A record, all numbers little-endian, 8-byte aligned:
//   0   8  "TAVJRNL1"
//   8   4  generation (from 1)
//   12  4  number of the record within its generation (from 1)
//   16  4  length of the record in bytes, this head included
//   20  4  number of extents
//   24  8  hash of the record file's name (upper case, without directory)
//   32  8  checksum: xxHash64 of the whole record with these 8 bytes zero,
//          seeded with the generation
//   40  …  extents: offset in the record file (4), length (4; bit 31 set:
//          that many zero bytes, no data follow; bit 30 set: two 8-byte
//          hashes follow, see below), data padded to 8 bytes.
// A page extent whose page this program changes for the first time in the
// generation carries the page's before-image: xxHash64 (seed 0) of each of
// its two 512-byte halves as the record file held them before (zeros beyond
// the file's end).
// Pages come in page order, the header (bytes 0-31 of the file, the apply
// mark cleared) last. Record 1 of every generation is its start: no
// extents, and as its data the file's 32 header bytes as they stood, flushed,
// when the generation began, then the file's digest then (8 bytes, see "The
// file's digest" below). A journal whose newest generation holds nothing
// else has nothing the file lacks (so it is after a close).
//
// Opening a file takes the newest generation whose first record is sound
// (checksum, numbers, the file's name), copies its records into the file in
// order up to the first record that is not sound (a torn tail), sets the
// file's length from its header, flushes the file and starts the next
// generation. The copy is made only when the file's header is one the
// generation knows (that of its start or of one of its records) and the
// file provably continues the generation: every half of every page that the
// generation's records change holds in the file one of the versions the
// generation knows of it (its before-image or what one of the records
// wrote), as any prefix of the placements, in any order and torn at a
// sector, leaves it; and every other page is as the generation's start
// found it (the digest). A journal beside another file of the same name, beside
// another copy of the same file that went on on its own, or beside an
// older copy of the file put back in its place, is not copied into it. A
// journal whose records name another file, or that does not fit the file,
// is left unused and is superseded by the next generation. (Journals
// without before-images, of an earlier version, are judged by the serial
// alone.)
//
// Between programs: every outermost operation holds the lock byte
// OP_LOCK_BYTE of the record file (shared for reads, exclusive for writes,
// open and close). From before a writer's record goes to the journal until
// its copy into place is done, header byte 28 holds APPLYING_MARK (one byte,
// so that no write of it can be torn or short in part); a
// program that finds the mark (the writer died) copies the newest generation
// again before it does anything else. While pages and the header go into
// the file (a copy into place, a replay), byte 29 holds PLACING_MARK as
// well: set by a write of its own before the first of them, kept set in
// the header written, cleared with the apply mark by a write of their own
// after the last; and a replay writes every place of the file once, with
// the newest bytes the generation holds for it (mapping.cpp, whose reads
// without a lock rely on both). The header's change serial moves with
// every committed write operation; a program that sees it moved drops its
// cached pages of the file. Mark and serial are looked at through the mapping
// of the file (mapping.cpp), which the system keeps current with every
// program's writes.
//
// The edges, as rules:
// 1. Room first: before a record goes to the journal (the commit point),
//    the file is made as long as its pages need, with zeros written; a
//    full disk refuses the operation there, whole, and it never appears
//    later. Past the commit point the operation has happened: a copy into
//    place that fails is repeated by the next operation, the close or the
//    next open.
// 2. An open whose replay the file cannot take (no room for it, no write
//    access) leaves the file as it is and reads it through the
//    generation's pages (REC_JRN_PENDING); its writes are refused (-34).
// 3. A file with the apply mark and no generation that continues it (the
//    journal lost, cut, damaged or another state's) is half-applied
//    (REC_JRN_HALF): read as it is, its writes refused (-33), its journal
//    left alone.
// 4. Every open holds the presence byte shared until its close; the close
//    that can take it alone (the last user) empties the journal into the
//    file and deletes it, so that a closed file has no journal beside it.
// 5. A batch (rec_batch_begin) is one transaction of many operations; an
//    operation that would leave the journal's half less than a quarter
//    free is refused (-32) instead, so that a batch is always whole.
#include <algorithm>
#include <array>
#include <cassert>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "dos.h"
#include "journal_state.h"
#include "recfile_internal.h"

namespace {

constexpr char kMagic[8] = {'T', 'A', 'V', 'J', 'R', 'N', 'L', '1'};
constexpr int kHead = 40;
constexpr int kHdrExtent = 32;              // header and apply mark
constexpr int kStartData = kHdrExtent + 8;  // a start record's: header, digest
constexpr uint32_t kZeroExtent = 0x80000000u;
constexpr uint32_t kBeforeImage = 0x40000000u;
constexpr int kHalf = PAGE_SIZE / 2;
constexpr int32_t kMinJournal = 64 * 1024;
// Held shared by every open of the file from its open to its close (the
// system's lock, beyond the file's end): a close that can take it
// exclusively is the last one.
constexpr int32_t kPresenceByte = OP_LOCK_BYTE + 3;
constexpr int32_t kDefaultJournal = 4 * 1024 * 1024;

int32_t g_journalBytes = kDefaultJournal;

std::vector<std::unique_ptr<FileJournal>> g_files;

// ---- Records -------------------------------------------------------------------------

uint64_t name_hash(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; p++)
    if (*p == '\\' || *p == '/' || *p == ':') base = p + 1;
  std::string up;
  for (const char* p = base; *p; p++)
    up += static_cast<char>(toupper(static_cast<unsigned char>(*p)));
  return jrn_hash(reinterpret_cast<const uint8_t*>(up.data()), up.size(), 0);
}

int32_t align8(int32_t n) {
  return (n + 7) & ~7;
}

uint64_t record_sum(std::vector<uint8_t>& rec, uint32_t gen) {
  uint8_t keep[8];
  memcpy(keep, rec.data() + 32, 8);
  memset(rec.data() + 32, 0, 8);
  uint64_t h = jrn_hash(rec.data(), rec.size(), gen);
  memcpy(rec.data() + 32, keep, 8);
  return h;
}

int32_t region_base(const FileJournal& j, uint32_t gen) {
  return static_cast<int32_t>(gen % 2) * j.log.region;
}

// Reads the record at offset off of the half of generation `gen` into *out
// and checks it: the magic, generation `gen` (any generation of that half
// when gen is 0 — *gotGen then receives it), number `seq`, the file's name
// hash (*foreign set when only that differs), a length inside the half, and
// the checksum.
bool read_record(const FileJournal& j, int half, int32_t off, uint32_t gen, uint32_t seq,
                 std::vector<uint8_t>* out, uint32_t* gotGen = nullptr, bool* foreign = nullptr) {
  if (j.log.jfd < 0 || off + kHead > j.log.region) return false;
  uint8_t h[kHead];
  int32_t at = half * j.log.region + off;
  if (dos_pread(j.log.jfd, h, kHead, at) != kHead || memcmp(h, kMagic, 8) != 0) return false;
  uint32_t g = static_cast<uint32_t>(get32(h + 8));
  if (gen != 0 ? g != gen : (g == 0 || static_cast<int>(g % 2) != half)) return false;
  if (static_cast<uint32_t>(get32(h + 12)) != seq) return false;
  int32_t len = get32(h + 16);
  if (len < kHead || len % 8 != 0 || len > j.log.region - off) return false;
  out->resize(static_cast<size_t>(len));
  memcpy(out->data(), h, kHead);
  if (len > kHead && dos_pread(j.log.jfd, out->data() + kHead, static_cast<uint32_t>(len - kHead),
                               at + kHead) != len - kHead) {
    return false;
  }
  if (get64(out->data() + 32) != record_sum(*out, g)) return false;
  if (get64(h + 24) != j.log.name) {
    if (foreign != nullptr) *foreign = true;
    return false;
  }
  if (gotGen != nullptr) *gotGen = g;
  return true;
}

uint32_t extent_count(const std::vector<uint8_t>& rec) {
  return static_cast<uint32_t>(get32(rec.data() + 20));
}

const uint8_t kZeroPage[PAGE_SIZE] = {};

// One extent of a record: where it goes, its bytes, the before-image.
struct Extent {
  int32_t off;
  uint32_t len;
  const uint8_t* data;    // kZeroPage for zeros
  const uint8_t* before;  // two 8-byte hashes, or nullptr
};

// Calls fn(const Extent&) for each extent of a sound record in order; fn
// returns 0 to go on or a code that ends the walk. 0, fn's code, or -4 when
// the extents run out of the record.
template <typename Fn>
int16_t each_extent(const std::vector<uint8_t>& rec, Fn fn) {
  size_t at = kHead;
  uint32_t n = extent_count(rec);
  for (uint32_t i = 0; i < n; i++) {
    if (at + 8 > rec.size()) return REC_EWRITE;
    Extent e{get32(rec.data() + at), static_cast<uint32_t>(get32(rec.data() + at + 4)), kZeroPage,
             nullptr};
    at += 8;
    bool zeros = (e.len & kZeroExtent) != 0;
    if ((e.len & kBeforeImage) != 0) {
      if (at + 16 > rec.size()) return REC_EWRITE;
      e.before = rec.data() + at;
      at += 16;
    }
    e.len &= ~(kZeroExtent | kBeforeImage);
    if (e.off < 0 || e.len > PAGE_SIZE) return REC_EWRITE;
    if (!zeros) {
      if (at + e.len > rec.size()) return REC_EWRITE;
      e.data = rec.data() + at;
      at += static_cast<size_t>(align8(static_cast<int32_t>(e.len)));
    }
    int16_t r = fn(e);
    if (r != REC_OK) return r;
  }
  return REC_OK;
}

// The record of the running transaction into *rec (its head left for
// seal): its pages in page order, each with its before-image (from
// j.txn.before) when the generation has not seen the page changed (`fresh`:
// every page, for a record that starts a generation), then the header.
// each_extent above reads what this writes.
void encode_record(const FileJournal& j, bool fresh, std::vector<uint8_t>* rec) {
  rec->assign(kHead, 0);
  uint32_t extents = 0;
  auto add = [&](int32_t off, const uint8_t* data, uint32_t len,
                 const std::array<uint64_t, 2>* before) {
    bool zeros = true;
    for (uint32_t i = 0; i < len && zeros; i++) zeros = data[i] == 0;
    uint8_t e[24];
    put32(e, off);
    put32(e + 4, static_cast<int32_t>(len | (zeros ? kZeroExtent : 0) |
                                      (before != nullptr ? kBeforeImage : 0)));
    rec->insert(rec->end(), e, e + 8);
    if (before != nullptr) {
      put64(e + 8, (*before)[0]);
      put64(e + 16, (*before)[1]);
      rec->insert(rec->end(), e + 8, e + 24);
    }
    if (!zeros) {
      rec->insert(rec->end(), data, data + len);
      rec->resize(static_cast<size_t>(align8(static_cast<int32_t>(rec->size()))), 0);
    }
    extents++;
  };
  for (const auto& [n, page] : j.txn.pages) {
    bool first = fresh || j.log.seen.count(n) == 0;
    add((static_cast<int32_t>(n) + 1) * PAGE_SIZE, page.data(), PAGE_SIZE,
        first ? &j.txn.before.at(n) : nullptr);
  }
  uint8_t hdr[kHdrExtent] = {};
  memcpy(hdr, j.txn.header, HDR_SIZE);
  add(0, hdr, kHdrExtent, nullptr);
  put32(rec->data() + 20, static_cast<int32_t>(extents));
}

// Writes one extent to the record file; the header goes with both marks
// set (the last write of a copy into place clears them).
int16_t write_extent(int fd, const Extent& e) {
  uint8_t copy[PAGE_SIZE];
  const uint8_t* data = e.data;
  if (e.off <= HDR_APPLYING && e.off + static_cast<int64_t>(e.len) > HDR_PLACING) {
    memcpy(copy, data, e.len);
    copy[HDR_APPLYING - e.off] = APPLYING_MARK;
    copy[HDR_PLACING - e.off] = PLACING_MARK;
    data = copy;
  }
  int32_t w = dos_pwrite(fd, data, e.len, e.off);
  if (w < 0) return REC_EWRITE;
  return w == static_cast<int32_t>(e.len) ? REC_OK : REC_ESHORTWRITE;
}

// Writes the extents of a sound record to the record file, in their order.
int16_t place_extents(int fd, const std::vector<uint8_t>& rec) {
  return each_extent(rec, [fd](const Extent& e) -> int16_t { return write_extent(fd, e); });
}

// Writes the extents of several sound records as one: every place once
// with its newest bytes, in the order of the places but the header (offset
// 0) last. Extents that overlap other than exactly are written record by
// record instead.
int16_t place_newest(int fd, const std::vector<std::vector<uint8_t>>& records) {
  std::map<int32_t, Extent> at;
  bool exact = true;
  for (const auto& rec : records) {
    int16_t r = each_extent(rec, [&](const Extent& e) -> int16_t {
      auto it = at.find(e.off);
      if (it != at.end() && it->second.len != e.len) exact = false;
      at[e.off] = e;
      return REC_OK;
    });
    if (r != REC_OK) return r;
  }
  int64_t end = 0;
  for (const auto& [off, e] : at) {
    if (off < end) exact = false;
    end = off + static_cast<int64_t>(e.len);
  }
  if (!exact) {
    for (const auto& rec : records) {
      int16_t r = place_extents(fd, rec);
      if (r != REC_OK) return r;
    }
    return REC_OK;
  }
  for (const auto& [off, e] : at) {
    int16_t r = off != 0 ? write_extent(fd, e) : REC_OK;
    if (r != REC_OK) return r;
  }
  auto header = at.find(0);
  return header != at.end() ? write_extent(fd, header->second) : REC_OK;
}

// The two half hashes of a page's bytes.
std::array<uint64_t, 2> half_hashes(const uint8_t* page) {
  return {jrn_hash(page, kHalf, 0), jrn_hash(page + kHalf, kHalf, 0)};
}

// The page at offset off as the record file holds it, zeros beyond its end.
void file_page(int fd, int32_t off, uint8_t* buf) {
  int32_t got = dos_pread(fd, buf, PAGE_SIZE, off);
  if (got < 0) got = 0;
  memset(buf + got, 0, static_cast<size_t>(PAGE_SIZE - got));
}

// The before-images (half hashes of what the file holds) of the running
// transaction's pages that the generation has not seen changed (`all`:
// of every page) into j.txn.before.
void take_before(int fd, FileJournal& j, bool all) {
  for (const auto& [n, page] : j.txn.pages) {
    if ((!all && j.log.seen.count(n) != 0) || j.txn.before.count(n) != 0) continue;
    uint8_t old[PAGE_SIZE];
    file_page(fd, (static_cast<int32_t>(n) + 1) * PAGE_SIZE, old);
    j.txn.before[n] = half_hashes(old);
  }
}

void note_record(JournalLog& log, const std::vector<uint8_t>& rec);
void new_generation(JournalLog& log, uint32_t gen);

// Follows the records of the current generation from the known position.
void follow(FileJournal& j, std::vector<std::vector<uint8_t>>* records = nullptr) {
  std::vector<uint8_t> rec;
  while (j.log.gen != 0 &&
         read_record(j, static_cast<int>(j.log.gen % 2), j.log.off, j.log.gen, j.log.seq, &rec)) {
    note_record(j.log, rec);
    if (extent_count(rec) > 0) j.log.changes = true;
    j.log.off += static_cast<int32_t>(rec.size());
    j.log.seq++;
    if (records != nullptr) records->push_back(rec);
  }
}

// Brings the position up to date with what other programs have written:
// a newer generation in the other half, records behind the known end.
void refresh(FileJournal& j) {
  std::vector<uint8_t> rec;
  for (;;) {
    uint32_t next = j.log.gen + 1;
    if (!read_record(j, static_cast<int>(next % 2), 0, next, 1, &rec)) break;
    new_generation(j.log, next);
    j.log.stale = false;
    j.log.bound = true;  // started by another user of this file
  }
  follow(j);
}

// The newest generation from scratch; its records into *records.
void locate(FileJournal& j, std::vector<std::vector<uint8_t>>* records, bool* foreign) {
  std::vector<uint8_t> rec;
  uint32_t best = 0;
  for (int half = 0; half < 2; half++) {
    uint32_t g = 0;
    if (read_record(j, half, 0, 0, 1, &rec, &g, foreign) && g > best) best = g;
  }
  new_generation(j.log, best);
  follow(j, records);
}

// Opens the journal when it exists; its halves from its size.
void open_journal(FileJournal& j) {
  if (j.log.jfd >= 0) return;
  int h = dos_open(j.log.path.c_str(), DOS_O_RDWR | DOS_SH_COMPAT);
  // One that cannot be written is still read.
  if (h < 0 && dos_last_error() == DOS_EACCES) h = dos_open(j.log.path.c_str(), DOS_O_READ);
  if (h < 0) return;
  int32_t size = dos_seek(h, 0, DOS_SEEK_END);
  if (size < kMinJournal) {  // not one of ours: made again at the first change
    dos_close(h);
    return;
  }
  j.log.jfd = h;
  j.log.region = (size / 2) & ~7;
  j.info.size = size;
}

// True when the journal exists and neither half has ever held a record (it
// was made and the program ended before its first record was durable).
bool pristine(const FileJournal& j) {
  if (j.log.jfd < 0) return false;
  for (int half = 0; half < 2; half++) {
    uint8_t h[kHead];
    if (dos_pread(j.log.jfd, h, kHead, half * j.log.region) != kHead) return false;
    for (uint8_t b : h)
      if (b != 0) return false;
  }
  return true;
}

// Writes a new journal of `size` bytes at j.path (zeros, flushed, so that
// later flushes do not change its size), with the owner, group and
// permissions of the record file, and opens it. 0, or -4 (nothing left;
// *error the DOS error of the failure).
int16_t write_journal(FileJournal& j, int32_t size, int* error) {
  int h = dos_create(j.log.path.c_str());
  *error = dos_last_error();
  if (h < 0) return REC_EWRITE;
  DosFileInfo like;
  if (dos_handle_info(j.fd, &like) == 0) dos_handle_take_owner(h, like);
  std::vector<uint8_t> zeros(64 * 1024, 0);
  bool ok = true;
  for (int32_t at = 0; at < size && ok; at += static_cast<int32_t>(zeros.size())) {
    uint32_t n =
        static_cast<uint32_t>(std::min<int32_t>(size - at, static_cast<int32_t>(zeros.size())));
    ok = dos_pwrite(h, zeros.data(), n, at) == static_cast<int32_t>(n);
  }
  if (ok) ok = dos_commit(h) == 0;
  if (!ok) {
    *error = dos_last_error();
    dos_close(h);
    dos_delete(j.log.path.c_str());
    return REC_EWRITE;
  }
  j.log.jfd = h;
  j.log.region = (size / 2) & ~7;
  j.info.size = size;
  new_generation(j.log, 0);
  return REC_OK;
}

// The journal's size that holds a transaction of `pages` pages: its record
// and a generation's start record in one half.
int32_t journal_need(size_t pages) {
  int64_t rec = static_cast<int64_t>(pages) * (8 + 16 + PAGE_SIZE) + 8 + kHdrExtent + kHead;
  int64_t half = rec + 2 * kHead + kStartData + 64;
  int64_t size = (2 * half + 8191) / 8192 * 8192;
  return static_cast<int32_t>(std::max<int64_t>(kMinJournal, std::min<int64_t>(size, INT32_MAX)));
}

// Makes the journal when there is none, as large as the setting; on a disk
// without room for that, as large as a transaction of `pages` pages needs
// (j.info.needBytes says how large when even that does not fit). A journal
// that a program ending while it made it left shorter, never written, is
// made again when no other user has it open.
int16_t make_journal(FileJournal& j, size_t pages) {
  open_journal(j);
  if (j.log.jfd >= 0) {
    if (j.info.size >= g_journalBytes || !pristine(j) ||
        dos_os_try_lock(j.fd, kPresenceByte, true) != 0) {
      return REC_OK;
    }
    dos_os_lock(j.fd, kPresenceByte, false);  // shared again, as every user holds it
    dos_close(j.log.jfd);
    j.log.jfd = -1;
  }
  int32_t need = journal_need(pages);
  int error = 0;
  int16_t r = write_journal(j, g_journalBytes, &error);
  if (r != REC_OK && error == DOS_EDISKFULL && need < g_journalBytes)
    r = write_journal(j, need, &error);
  if (r != REC_OK && error == DOS_EDISKFULL) j.info.needBytes = need;
  return r;
}

// Fills in a record's head (generation, number, length, name, checksum).
void seal(FileJournal& j, std::vector<uint8_t>& rec) {
  memcpy(rec.data(), kMagic, 8);
  put32(rec.data() + 8, static_cast<int32_t>(j.log.gen));
  put32(rec.data() + 12, static_cast<int32_t>(j.log.seq));
  put32(rec.data() + 16, static_cast<int32_t>(rec.size()));
  put64(rec.data() + 24, j.log.name);
  put64(rec.data() + 32, 0);
  put64(rec.data() + 32, record_sum(rec, j.log.gen));
}

// Flushes the record file and moves on to the next generation.
int16_t checkpoint(RecFile* f, FileJournal& j) {
  if (dos_commit(f->fd) != 0) return REC_EWRITE;
  new_generation(j.log, j.log.gen + 1);
  j.log.stale = false;
  return REC_OK;
}

// Seals the records (the second, when given, numbered after the first),
// writes them back to back at the current position and flushes the journal
// once.
int16_t append(FileJournal& j, std::vector<uint8_t>& rec, std::vector<uint8_t>* then = nullptr) {
  seal(j, rec);
  std::vector<uint8_t>* out = &rec;
  std::vector<uint8_t> both;
  if (then != nullptr) {
    j.log.seq++;
    seal(j, *then);
    j.log.seq--;
    both = rec;
    both.insert(both.end(), then->begin(), then->end());
    out = &both;
  }
  int32_t w = dos_pwrite(j.log.jfd, out->data(), static_cast<uint32_t>(out->size()),
                         region_base(j, j.log.gen) + j.log.off);
  if (w != static_cast<int32_t>(out->size())) return w < 0 ? REC_EWRITE : REC_ESHORTWRITE;
  if (dos_commit(j.log.jfd) != 0) return REC_EWRITE;
  for (const std::vector<uint8_t>* r : {&rec, then}) {
    if (r == nullptr) continue;
    note_record(j.log, *r);
    if (extent_count(*r) > 0) j.log.changes = true;
    j.log.off += static_cast<int32_t>(r->size());
    j.log.seq++;
  }
  return REC_OK;
}

// ---- The file's digest ------------------------------------------------------------------
//
// What binds a generation to the one file it was written for: the sum
// (modulo 2^64) over the file's pages (block 0 aside) of a hash of each
// page's offset and half hashes, a page of zeros counting 0, so that pages
// beyond the end and the zero reserve do not count and a change of one page
// moves the sum by the difference of its two terms. A generation's start
// record carries the digest of the file as it began; the pages that none of
// its records change must give that digest less the terms of the changed
// pages' before-images, whatever else the file holds.

uint64_t zero_half_hash() {
  static const uint64_t h = jrn_hash(kZeroPage, kHalf, 0);
  return h;
}

uint64_t page_term(int32_t off, uint64_t h0, uint64_t h1) {
  if (h0 == zero_half_hash() && h1 == zero_half_hash()) return 0;
  uint8_t b[24];
  put64(b, static_cast<uint64_t>(off));
  put64(b + 8, h0);
  put64(b + 16, h1);
  return jrn_hash(b, sizeof b, 0x5441564449474553ull);
}

uint64_t page_term(int32_t off, const uint8_t* page) {
  std::array<uint64_t, 2> h = half_hashes(page);
  return page_term(off, h[0], h[1]);
}

// The digest of the file's pages into *out, leaving out the pages whose
// offsets `skip` holds (when given). false when the file cannot be read.
bool file_digest(int fd, const std::map<int32_t, uint64_t>* skip, uint64_t* out) {
  int32_t size = dos_seek(fd, 0, DOS_SEEK_END);
  if (size < 0) return false;
  constexpr int32_t kChunk = 64 * PAGE_SIZE;
  std::vector<uint8_t> buf(kChunk);
  uint64_t sum = 0;
  for (int32_t at = PAGE_SIZE; at < size; at += kChunk) {
    int32_t want = std::min(kChunk, size - at);
    if (dos_pread(fd, buf.data(), static_cast<uint32_t>(want), at) != want) return false;
    int32_t whole = (want + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE;
    memset(buf.data() + want, 0, static_cast<size_t>(whole - want));
    for (int32_t p = 0; p < whole; p += PAGE_SIZE) {
      if (skip != nullptr && skip->count(at + p) != 0) continue;
      sum += page_term(at + p, buf.data() + p);
    }
  }
  *out = sum;
  return true;
}

// The digest a generation's start record carries; false when it carries
// none (a journal of an earlier version) or is no start record.
bool start_digest(const std::vector<uint8_t>& start, uint64_t* out) {
  if (extent_count(start) != 0 || start.size() < static_cast<size_t>(kHead + kStartData))
    return false;
  *out = get64(start.data() + kHead + kHdrExtent);
  return true;
}

// The term of the before-image of every page the records change (the first
// extent of a page in a generation carries it) into *first; false when one
// lacks it.
bool first_terms(const std::vector<std::vector<uint8_t>>& records,
                 std::map<int32_t, uint64_t>* first) {
  bool ok = true;
  for (const auto& rec : records) {
    int16_t r = each_extent(rec, [&](const Extent& e) -> int16_t {
      if (e.len != PAGE_SIZE || e.off < PAGE_SIZE || first->count(e.off) != 0) return REC_OK;
      if (e.before == nullptr) return REC_EPARAM;
      (*first)[e.off] = page_term(e.off, get64(e.before), get64(e.before + 8));
      return REC_OK;
    });
    ok = ok && r == REC_OK;
  }
  return ok;
}

// True when the pages that no record of the generation changes are those
// its start record found (see above). A generation without a digest is
// judged without it.
bool untouched_match(int fd, const std::vector<std::vector<uint8_t>>& records) {
  uint64_t d = 0;
  if (records.empty() || !start_digest(records[0], &d)) return true;
  std::map<int32_t, uint64_t> first;
  if (!first_terms(records, &first)) return false;
  for (const auto& [off, term] : first) d -= term;
  uint64_t have = 0;
  return file_digest(fd, &first, &have) && have == d;
}

// Position at the start of generation `gen`, which nothing is known of yet.
void new_generation(JournalLog& log, uint32_t gen) {
  log.gen = gen;
  log.seq = 1;
  log.off = 0;
  log.changes = false;
  log.digestKnown = false;
  log.startDigest = 0;
  log.firstTerms.clear();
}

// Takes note of a record of the current generation, read or written, in
// order: the digest its start record carries, the before-image of every
// page a record changes first.
void note_record(JournalLog& log, const std::vector<uint8_t>& rec) {
  if (extent_count(rec) == 0) {
    log.digestKnown = start_digest(rec, &log.startDigest);
    return;
  }
  each_extent(rec, [&](const Extent& e) -> int16_t {
    if (e.len != PAGE_SIZE || e.off < PAGE_SIZE || log.firstTerms.count(e.off) != 0) return REC_OK;
    if (e.before == nullptr) {
      log.digestKnown = false;  // the first change of a page without its before-image
      return REC_OK;
    }
    log.firstTerms[e.off] = page_term(e.off, get64(e.before), get64(e.before + 8));
    return REC_OK;
  });
}

// The digest of the file as the generation leaves it, all of it in place:
// its start's, moved by each page it changed from its first version to
// what the file holds now. false when the generation does not tell it.
bool end_digest(int fd, const JournalLog& log, uint64_t* out) {
  if (!log.digestKnown) return false;
  uint64_t d = log.startDigest;
  uint8_t page[PAGE_SIZE];
  for (const auto& [off, term] : log.firstTerms) {
    if (!map_page(fd, static_cast<int16_t>(off / PAGE_SIZE - 1), page)) file_page(fd, off, page);
    d += page_term(off, page) - term;
  }
  *out = d;
  return true;
}

// The start record of a new generation: the file's header as it stands and
// the file's digest.
int16_t start_record(RecFile* f, uint64_t digest, std::vector<uint8_t>* rec) {
  rec->assign(kHead + kStartData, 0);
  if (dos_pread(f->fd, rec->data() + kHead, kHdrExtent, 0) != kHdrExtent) return REC_ESHORTREAD;
  rec->data()[kHead + HDR_APPLYING] = 0;
  rec->data()[kHead + HDR_PLACING] = 0;
  put64(rec->data() + kHead + kHdrExtent, digest);
  return REC_OK;
}

// Flushes the file and starts a new generation with its start record and,
// when given, the first record of changes, in one write and flush. The
// digest comes from the generation that ends when it is bound to the file
// (`bound`), else from the file's pages.
int16_t restart(RecFile* f, FileJournal& j, std::vector<uint8_t>* first = nullptr) {
  uint64_t digest = 0;
  bool known = false;
  if (j.log.bound && !j.log.stale) known = end_digest(f->fd, j.log, &digest);
  int16_t r = checkpoint(f, j);
  if (r != REC_OK) return r;
  if (!known && !file_digest(f->fd, nullptr, &digest)) return REC_ESHORTREAD;
  std::vector<uint8_t> start;
  r = start_record(f, digest, &start);
  if (r != REC_OK) return r;
  r = append(j, start, first);
  if (r == REC_OK) j.log.bound = true;
  return r;
}

// True when the file's header (bytes 0-27) is one the records of a
// generation know (that of its start record or of one of its records), or
// one of them torn by a later one: a prefix of one, the rest of another.
bool header_known(const std::vector<std::vector<uint8_t>>& records, const uint8_t* fileHdr) {
  if (records.empty() || extent_count(records[0]) != 0 ||
      records[0].size() < static_cast<size_t>(kHead + kHdrExtent)) {
    return false;
  }
  int prefix = 0, suffix = 0;
  auto take = [&](const uint8_t* hdr) {
    int p = 0, q = 0;
    while (p < HDR_SIZE && hdr[p] == fileHdr[p]) p++;
    while (q < HDR_SIZE && hdr[HDR_SIZE - 1 - q] == fileHdr[HDR_SIZE - 1 - q]) q++;
    prefix = std::max(prefix, p);
    suffix = std::max(suffix, q);
  };
  take(records[0].data() + kHead);
  for (const auto& rec : records) {
    // The header is the last extent: its 32 bytes close the record.
    if (extent_count(rec) == 0 || rec.size() < static_cast<size_t>(kHead + 8 + kHdrExtent)) {
      continue;
    }
    const uint8_t* hdr = rec.data() + rec.size() - kHdrExtent;
    if (get32(hdr - 8) == 0 && get32(hdr - 4) == kHdrExtent) take(hdr);
  }
  return prefix + suffix >= HDR_SIZE;
}

// True when the file continues the generation of `records` (see the top of
// the file): its serial is one the generation knows and, when the
// generation carries before-images, every half of every page its records
// change holds one of the versions the generation knows.
bool continues(int fd, const std::vector<std::vector<uint8_t>>& records, const uint8_t* fileHdr) {
  if (!header_known(records, fileHdr)) return false;
  std::map<int32_t, std::array<std::set<uint64_t>, 2>> known;
  bool images = false;
  for (const auto& rec : records) {
    int16_t r = each_extent(rec, [&](const Extent& e) -> int16_t {
      if (e.len != PAGE_SIZE || e.off < PAGE_SIZE) return REC_OK;
      auto& k = known[e.off];
      std::array<uint64_t, 2> h = half_hashes(e.data);
      k[0].insert(h[0]);
      k[1].insert(h[1]);
      if (e.before != nullptr) {
        images = true;
        k[0].insert(get64(e.before));
        k[1].insert(get64(e.before + 8));
      }
      return REC_OK;
    });
    if (r != REC_OK) return false;
  }
  if (!images) return true;
  uint8_t page[PAGE_SIZE];
  for (const auto& [off, k] : known) {
    file_page(fd, off, page);
    std::array<uint64_t, 2> h = half_hashes(page);
    if (k[0].count(h[0]) == 0 || k[1].count(h[1]) == 0) return false;
  }
  return true;
}

// Sets or clears the apply mark in the file's header byte 28.
int16_t apply_mark(RecFile* f, bool on) {
  uint8_t mark = on ? APPLYING_MARK : 0;
  int32_t w = dos_pwrite(f->fd, &mark, 1, HDR_APPLYING);
  return w == 1 ? REC_OK : w < 0 ? REC_EWRITE : REC_ESHORTWRITE;
}

// What the records of a generation would give the file at fd: how many of
// them hold changes the file lacks (an extent that no later record writes
// again, whose bytes the file does not hold: a copy that did not reach the
// file, or one cut short by a crash), the change serials of the first and
// the last of those (0 when none), and by how many bytes the file would grow.
struct Lack {
  int32_t records = 0;
  int32_t firstSerial = 0, lastSerial = 0;
  int32_t growBytes = 0;
};

Lack lacking(int fd, const std::vector<std::vector<uint8_t>>& records) {
  struct Piece {
    size_t record;
    Extent e;
  };
  std::vector<Piece> extents;
  for (size_t i = 0; i < records.size(); i++) {
    each_extent(records[i], [&](const Extent& e) -> int16_t {
      extents.push_back({i, e});
      return REC_OK;
    });
  }
  // The last writer of every offset.
  std::map<int32_t, size_t> last;
  for (size_t e = 0; e < extents.size(); e++) last[extents[e].e.off] = e;
  int32_t size = dos_seek(fd, 0, DOS_SEEK_END);
  int32_t end = size;
  std::vector<bool> lacks(records.size(), false);
  std::vector<uint8_t> have(PAGE_SIZE);
  for (const auto& [off, e] : last) {
    const Piece& x = extents[e];
    end = std::max(end, off + static_cast<int32_t>(x.e.len));
    if (lacks[x.record]) continue;
    bool same = dos_pread(fd, have.data(), x.e.len, off) == static_cast<int32_t>(x.e.len) &&
                memcmp(have.data(), x.e.data, x.e.len) == 0;
    if (!same) lacks[x.record] = true;
  }
  Lack l;
  for (size_t i = 0; i < records.size(); i++) {
    if (!lacks[i]) continue;
    const std::vector<uint8_t>& rec = records[i];
    int32_t serial = rec.size() >= static_cast<size_t>(kHead + 8 + kHdrExtent)
                         ? get32(rec.data() + rec.size() - kHdrExtent + HDR_SERIAL)
                         : 0;
    if (l.records == 0) l.firstSerial = serial;
    l.lastSerial = serial;
    l.records++;
  }
  if (l.records > 0 && size >= 0) l.growBytes = end - size;
  return l;
}

// Sets the placing mark (header byte 29) before pages go into the file.
int16_t placing_mark(RecFile* f) {
  uint8_t mark = PLACING_MARK;
  int32_t w = dos_pwrite(f->fd, &mark, 1, HDR_PLACING);
  return w == 1 ? REC_OK : w < 0 ? REC_EWRITE : REC_ESHORTWRITE;
}

// Clears both marks with one write: the copy into place is whole.
int16_t marks_clear(RecFile* f) {
  const uint8_t none[2] = {0, 0};
  int32_t w = dos_pwrite(f->fd, none, 2, HDR_APPLYING);
  return w == 2 ? REC_OK : w < 0 ? REC_EWRITE : REC_ESHORTWRITE;
}

// Makes the file, now `size` bytes long, at least `end` bytes long with
// zeros written (not a hole), so that the copy into place needs no more
// room on the disk. 0 or -4 / -8 (the caller gives the file its length
// back).
int16_t reserve(RecFile* f, int32_t size, int32_t end) {
  if (size < 0) return REC_EWRITE;
  for (int32_t at = size; at < end; at += PAGE_SIZE) {
    uint32_t n = static_cast<uint32_t>(std::min<int32_t>(PAGE_SIZE, end - at));
    int32_t w = dos_pwrite(f->fd, kZeroPage, n, at);
    if (w != static_cast<int32_t>(n)) return w < 0 ? REC_EWRITE : REC_ESHORTWRITE;
  }
  return REC_OK;
}

// The newest generation cannot be copied into the file: reads take its
// records' pages and header in place of the file's (see `pending`).
void keep_pending(FileJournal& j, const std::vector<std::vector<uint8_t>>& records,
                  const Lack& lack, int error) {
  j.over.pending = true;
  j.over.pages.clear();
  j.over.hasHeader = false;
  for (const auto& rec : records) {
    each_extent(rec, [&](const Extent& e) -> int16_t {
      if (e.len == PAGE_SIZE && e.off >= PAGE_SIZE && e.off % PAGE_SIZE == 0) {
        memcpy(j.over.pages[static_cast<int16_t>(e.off / PAGE_SIZE - 1)].data(), e.data, PAGE_SIZE);
      } else if (e.off == 0 && e.len >= HDR_SIZE) {
        memcpy(j.over.header, e.data, HDR_SIZE);
        j.over.hasHeader = true;
      }
      return REC_OK;
    });
  }
  j.info.found = REC_JRN_PENDING;
  j.info.applyError = static_cast<int16_t>(error != 0 ? error : DOS_EWRITE);
  j.info.replayed = lack.records;
  j.info.firstSerial = lack.firstSerial;
  j.info.lastSerial = lack.lastSerial;
  j.info.growBytes = lack.growBytes;
}

// Drops pages of zeros behind the pages the header counts (room reserved
// for an operation that did not reach the journal): a sound file is as
// long as its header says. Pages that hold anything stay.
int16_t trim_zero_tail(RecFile* f, const uint8_t* h) {
  if (get16(h + HDR_PAGES_WRITTEN) < 0) return REC_OK;
  int32_t want = (static_cast<int32_t>(get16(h + HDR_PAGES_WRITTEN)) + 1) * PAGE_SIZE;
  int32_t size = dos_seek(f->fd, 0, DOS_SEEK_END);
  if (size <= want) return REC_OK;
  uint8_t page[PAGE_SIZE];
  for (int32_t at = want; at < size; at += PAGE_SIZE) {
    file_page(f->fd, at, page);
    if (memcmp(page, kZeroPage, PAGE_SIZE) != 0) return REC_OK;
  }
  return dos_set_size(f->fd, want) == 0 ? REC_OK : REC_EWRITE;
}

// Copies the newest generation into the file again and clears the apply
// mark (exclusive lock held). *replayed: records with changes the file
// lacked; a generation whose every change the file holds already (a writer
// beside this program, a program that ended without closing the file) is
// not copied again. When the file cannot take them (no room on the disk,
// no write access) at the open (`opening`), the file is kept as it is and
// read as the generation leaves it (`pending`); later the failure is the
// result.
int16_t recover(RecFile* f, FileJournal& j, int32_t* replayed, bool opening) {
  *replayed = 0;
  open_journal(j);
  std::vector<std::vector<uint8_t>> records;
  bool foreign = false;
  locate(j, &records, &foreign);
  if (foreign && j.log.gen == 0) j.info.found = REC_JRN_FOREIGN;
  uint8_t h[kHdrExtent];
  if (dos_pread(f->fd, h, kHdrExtent, 0) != kHdrExtent) return REC_ESHORTREAD;
  bool changes = false;
  for (const auto& rec : records) changes = changes || extent_count(rec) > 0;
  bool marked = h[HDR_APPLYING] == APPLYING_MARK;
  bool fits = continues(f->fd, records, h);
  Lack lack = lacking(f->fd, records);
  // The pages that no record changes are looked at too wherever the
  // generation's judgement counts: when the copy would write the file, when
  // the file carries the mark, and when the generation is to receive changes.
  j.log.bound = false;
  if (fits && (marked || !changes || lack.records > 0))
    j.log.bound = fits = untouched_match(f->fd, records);
  // The mark with no generation that continues the file: a copy into place
  // may have been cut off with nothing left to complete it (unless the
  // journal was never written: the mark went on before its first record).
  if (h[HDR_APPLYING] == APPLYING_MARK && !(j.log.gen != 0 && fits) && !pristine(j)) {
    j.over.halfApplied = true;
    j.info.found = REC_JRN_HALF;
    return REC_OK;
  }
  if (changes && !fits) {
    j.info.found = REC_JRN_FOREIGN;
    records.clear();
    lack = Lack{};
  }
  // A generation that holds no changes but began from another state of the
  // file (a copy put back, a file made again) must not receive any.
  j.log.stale = !changes && !fits;
  if (j.lk.readOnly && lack.records > 0) {
    keep_pending(j, records, lack, DOS_EACCES);
    return REC_OK;
  }
  // Room for every page first: at the open, a disk without it leaves the
  // file as it is.
  int32_t end = 0, length = dos_seek(f->fd, 0, DOS_SEEK_END);
  for (const auto& rec : records) {
    each_extent(rec, [&end](const Extent& e) -> int16_t {
      end = std::max(end, e.off + static_cast<int32_t>(e.len));
      return REC_OK;
    });
  }
  int16_t room = lack.records > 0 ? reserve(f, length, end) : REC_OK;
  if (room != REC_OK) {
    int error = dos_last_error();
    if (length >= 0 && dos_seek(f->fd, 0, DOS_SEEK_END) > length) dos_set_size(f->fd, length);
    if (!opening) return room;
    keep_pending(j, records, lack, error);
    return REC_OK;
  }
  if (lack.records > 0) {
    // Both marks from the first write to the last (mapping.cpp), every place
    // written once with its newest bytes.
    int16_t r = !marked ? apply_mark(f, true) : REC_OK;
    if (r == REC_OK) r = placing_mark(f);
    if (r == REC_OK) r = place_newest(f->fd, records);
    if (r != REC_OK && !opening) return r;
    if (r != REC_OK) {
      keep_pending(j, records, lack, dos_last_error());
      return REC_OK;
    }
  }
  *replayed = lack.records;
  if (dos_pread(f->fd, h, kHdrExtent, 0) != kHdrExtent) return REC_ESHORTREAD;
  if (j.lk.readOnly) return REC_OK;  // nothing lacking; a mark stays
  if (h[HDR_APPLYING] != 0 || h[HDR_PLACING] != 0) {
    int16_t r = marks_clear(f);
    if (r != REC_OK) return r;
  }
  if (*replayed > 0 || marked) {
    // The length the header gives: pages of a transaction that was not
    // acknowledged may have made it longer.
    int32_t want = (static_cast<int32_t>(get16(h + HDR_PAGES_WRITTEN)) + 1) * PAGE_SIZE;
    if (get16(h + HDR_PAGES_WRITTEN) >= 0 && dos_seek(f->fd, 0, DOS_SEEK_END) > want &&
        dos_set_size(f->fd, want) != 0) {
      return REC_EWRITE;
    }
  } else {
    int16_t r = trim_zero_tail(f, h);
    if (r != REC_OK) return r;
  }
  j.over.unapplied.clear();
  map_pages(f->fd, get16(h + HDR_PAGES_WRITTEN));
  return REC_OK;
}

// Copies a committed record into place (the apply mark set): the placing
// mark, the extents with the header last, then both marks cleared.
int16_t place(RecFile* f, FileJournal& j, const std::vector<uint8_t>& rec) {
  int16_t r = placing_mark(f);
  if (r == REC_OK) r = place_extents(f->fd, rec);
  if (r == REC_OK) r = marks_clear(f);
  if (r == REC_OK) {
    j.over.unapplied.clear();
    map_pages(f->fd, f->pagesWritten);
  }
  return r;
}

void forget_txn(FileJournal& j) {
  j.txn.running = false;
  j.txn.batch = false;
  j.txn.pages.clear();
  j.txn.before.clear();
  j.txn.hasHeader = false;
}

// Ends a transaction that did not reach the journal: the block and the cache
// are as before it.
int16_t abort_txn(RecFile* f, FileJournal& j, int16_t code) {
  forget_txn(j);
  cache_discard(f);
  f->root = j.txn.savedRoot;
  f->height = j.txn.savedHeight;
  f->nextFreePage = j.txn.savedFree;
  f->pagesWritten = j.txn.savedWritten;
  f->nextRecNo = j.txn.savedRecNo;
  f->serial = j.txn.savedSerial;
  f->headerDirty = j.txn.savedDirty;
  cursors_put_back(f, j.txn.savedCursors);
  rec_engine.lastIoError = code;
  return code;
}

}  // namespace

int16_t jrn_recover(RecFile* f, FileJournal& j, int32_t* replayed, bool opening) {
  return recover(f, j, replayed, opening);
}

FileJournal* jrn_find(int fd) {
  for (auto& j : g_files)
    if (j->fd == fd) return j.get();
  return nullptr;
}

void rec_set_journal_size(int32_t bytes) {
  g_journalBytes = std::max(kMinJournal, bytes & ~8191);
}

bool rec_journal_path(const char* path, char* out, int room) {
  if (path == nullptr || out == nullptr) return false;
  size_t n = strlen(path);
  if (n + 5 > static_cast<size_t>(room)) return false;
  memcpy(out, path, n);
  memcpy(out + n, ".JNL", 5);
  return true;
}

int16_t rec_journal_info(const RecFile* f, RecJournalInfo* info) {
  if (!rec_is_open(f)) return REC_ENOTOPEN;
  FileJournal* j = jrn_find(f->fd);
  *info = j != nullptr ? j->info : RecJournalInfo{};
  return REC_OK;
}

// ---- Transactions ----------------------------------------------------------------------

bool txn_running(int fd) {
  FileJournal* j = jrn_find(fd);
  return j != nullptr && j->txn.running;
}

bool txn_page_read(int fd, int16_t n, uint8_t* buf) {
  FileJournal* j = jrn_find(fd);
  if (j == nullptr) return false;
  const std::map<int16_t, Page>* from[2] = {j->txn.running ? &j->txn.pages : nullptr,
                                            j->over.pending ? &j->over.pages : nullptr};
  for (const std::map<int16_t, Page>* m : from) {
    if (m == nullptr) continue;
    auto it = m->find(n);
    if (it == m->end()) continue;
    memcpy(buf, it->second.data(), PAGE_SIZE);
    return true;
  }
  return false;
}

bool txn_page_write(int fd, int16_t n, const uint8_t* buf) {
  FileJournal* j = jrn_find(fd);
  if (j == nullptr || !j->txn.running) return false;
  memcpy(j->txn.pages[n].data(), buf, PAGE_SIZE);
  return true;
}

bool txn_header_write(int fd, const uint8_t* hdr) {
  FileJournal* j = jrn_find(fd);
  if (j == nullptr || !j->txn.running) return false;
  memcpy(j->txn.header, hdr, HDR_SIZE);
  j->txn.hasHeader = true;
  return true;
}

bool txn_header_read(int fd, uint8_t* hdr) {
  FileJournal* j = jrn_find(fd);
  if (j == nullptr) return false;
  if (j->txn.running && j->txn.hasHeader) {
    memcpy(hdr, j->txn.header, HDR_SIZE);
    return true;
  }
  if (!j->over.pending || !j->over.hasHeader) return false;
  memcpy(hdr, j->over.header, HDR_SIZE);
  return true;
}

void txn_begin(RecFile* f) {
  FileJournal* j = jrn_find(f->fd);
  if (j == nullptr || f->writeMode == 0) return;
  forget_txn(*j);
  j->txn.running = true;
  j->txn.savedRoot = f->root;
  j->txn.savedHeight = f->height;
  j->txn.savedFree = f->nextFreePage;
  j->txn.savedWritten = f->pagesWritten;
  j->txn.savedRecNo = f->nextRecNo;
  j->txn.savedSerial = f->serial;
  j->txn.savedDirty = f->headerDirty;
  cursors_keep(f, &j->txn.savedCursors);
}

// Bytes of one half of the journal that a transaction of the file may use:
// the journal's own when it exists, else that of one made now.
static int32_t region_of(const FileJournal& j) {
  return j.log.jfd >= 0 ? j.log.region : (g_journalBytes / 2) & ~7;
}

bool txn_batch(int fd) {
  FileJournal* j = jrn_find(fd);
  return j != nullptr && j->txn.running && j->txn.batch;
}

void txn_batch_set(int fd, bool on) {
  FileJournal* j = jrn_find(fd);
  if (j != nullptr && j->txn.running) j->txn.batch = on;
}

int32_t jrn_length(RecFile* f) {
  int32_t size = dos_seek(f->fd, 0, DOS_SEEK_END);
  FileJournal* j = jrn_find(f->fd);
  if (j == nullptr || !j->over.pending || !j->over.hasHeader) return size;
  int16_t written = get16(j->over.header + HDR_PAGES_WRITTEN);
  return written >= 0 ? (static_cast<int32_t>(written) + 1) * PAGE_SIZE : size;
}

bool jrn_view_held(int fd) {
  FileJournal* j = jrn_find(fd);
  return j != nullptr && j->lk.viewHeld;
}

void jrn_view_set(int fd, bool on) {
  FileJournal* j = jrn_find(fd);
  if (j != nullptr) j->lk.viewHeld = on;
}

bool txn_room(int fd) {
  FileJournal* j = jrn_find(fd);
  if (j == nullptr || !j->txn.running) return true;
  int32_t region = region_of(*j);
  // The record as it stands (every page whole), the header extent, the
  // start record of a generation, and a quarter of the half for the next
  // operation's pages.
  int64_t need = static_cast<int64_t>(j->txn.pages.size()) * (8 + PAGE_SIZE) + 3 * kHead +
                 2 * (8 + kHdrExtent) + region / 4;
  return need <= region;
}

void txn_abort(RecFile* f) {
  FileJournal* j = jrn_find(f->fd);
  if (j == nullptr || !j->txn.running) return;
  int16_t keep = rec_engine.lastIoError;
  abort_txn(f, *j, REC_OK);
  rec_engine.lastIoError = keep;
  leaf_memo_drop(f);
}

int16_t txn_commit(RecFile* f) {
  FileJournal* j = jrn_find(f->fd);
  if (j == nullptr || !j->txn.running) return REC_OK;
  if (j->txn.pages.empty() && !j->txn.hasHeader && !f->headerDirty) {
    forget_txn(*j);
    return REC_OK;
  }
  if (j->over.halfApplied) return abort_txn(f, *j, REC_EHALFAPPLIED);
  if (j->over.pending) return abort_txn(f, *j, REC_EPENDING);
  // Every committed change moves the change serial.
  if (f->headerDirty || !j->txn.hasHeader) hdr_write(f);

  j->info.needBytes = 0;
  bool made = j->log.jfd < 0;
  int16_t r = make_journal(*j, j->txn.pages.size());
  if (r != REC_OK && j->info.needBytes > 0 && !j->txn.pages.empty()) {
    int32_t end = (static_cast<int32_t>(j->txn.pages.rbegin()->first) + 2) * PAGE_SIZE;
    j->info.needBytes += std::max(0, end - std::max(0, dos_seek(f->fd, 0, DOS_SEEK_END)));
  }
  if (r != REC_OK) return abort_txn(f, *j, r);
  refresh(*j);
  if (j->log.seenGen != j->log.gen) {
    j->log.seen.clear();
    j->log.seenGen = j->log.gen;
  }
  take_before(f->fd, *j, false);
  std::vector<uint8_t> rec;
  encode_record(*j, false, &rec);
  // A generation without its start record (its start failed) starts again.
  bool fresh = j->log.gen == 0 || j->log.off == 0 || j->log.stale ||
               j->log.off + static_cast<int32_t>(rec.size()) > j->log.region;
  if (fresh) {
    take_before(f->fd, *j, true);
    encode_record(*j, true, &rec);
  }
  std::vector<int16_t> changed;
  for (const auto& [n, page] : j->txn.pages) changed.push_back(n);
  forget_txn(*j);
  if (static_cast<int32_t>(rec.size()) + kHead + kHdrExtent > j->log.region) {
    return abort_txn(f, *j, REC_EJOURNALROOM);
  }
  // The mark goes first: a program that dies once its record may be in the
  // journal leaves the mark, and the next program repeats the journal before
  // it changes anything, so that no change is ever made on top of a file
  // that lacks a record the journal holds.
  r = apply_mark(f, true);
  if (r != REC_OK) return abort_txn(f, *j, r);
  // Room in the file for every page before the record goes to the journal:
  // a full disk refuses the operation here, when it can still be taken
  // back, and not while it is copied into place.
  int32_t length = dos_seek(f->fd, 0, DOS_SEEK_END);
  r = reserve(f, length,
              changed.empty() ? 0 : (static_cast<int32_t>(changed.back()) + 2) * PAGE_SIZE);
  if (r != REC_OK && dos_last_error() == DOS_EDISKFULL) {
    // The room the operation needs: what the file grows by, and the journal
    // made for it.
    int32_t grow = changed.empty() ? 0 : (static_cast<int32_t>(changed.back()) + 2) * PAGE_SIZE;
    j->info.needBytes = std::max(0, grow - std::max(0, length)) + (made ? j->info.size : 0);
  }
  if (r == REC_OK) r = fresh ? restart(f, *j, &rec) : append(*j, rec);
  if (r != REC_OK) {
    // The record is not in the journal: nothing to repeat, no room kept.
    if (length >= 0 && dos_seek(f->fd, 0, DOS_SEEK_END) > length) dos_set_size(f->fd, length);
    apply_mark(f, false);
    return abort_txn(f, *j, r);
  }
  if (fresh) j->log.seen.clear();
  j->log.seenGen = j->log.gen;
  j->log.seen.insert(changed.begin(), changed.end());
  // Durable from here on: the operation has happened. A copy into place
  // that fails is repeated by the next operation or the close.
  r = place(f, *j, rec);
  if (r != REC_OK) {
    j->over.unapplied = std::move(rec);
    cache_discard(f);
    rec_engine.lastIoError = r;
  }
  return REC_OK;
}

// ---- Open, close, the lock -------------------------------------------------------------

int16_t jrn_attach(RecFile* f, const char* path, bool readOnly) {
  jrn_forget(f->fd);
  auto j = std::make_unique<FileJournal>();
  j->fd = f->fd;
  char jp[REC_PATH_SIZE + 8];
  if (!rec_journal_path(path, jp, sizeof jp)) return REC_EPARAM;
  j->log.path = jp;
  j->log.name = name_hash(path);
  j->lk.held = readOnly ? 'R' : 'W';
  j->lk.readOnly = readOnly;
  open_journal(*j);
  if (j->log.jfd >= 0) j->info.found = REC_JRN_CLEAN;
  int32_t replayed = 0;
  // Also without a journal: the file may carry the apply mark.
  int16_t r = recover(f, *j, &replayed, true);
  if (r == REC_OK && j->log.changes && !j->over.halfApplied && !j->over.pending) r = restart(f, *j);
  if (r != REC_OK) {
    if (j->log.jfd >= 0) dos_close(j->log.jfd);
    return r;
  }
  // Recovery has set the file's length from its header: never below it.
  dos_os_lock(f->fd, kPresenceByte, false);
  // A file read through its pending journal is read without the mapping.
  uint8_t h[HDR_SIZE];
  if (!j->over.pending) {
    map_attach(f->fd, dos_pread(f->fd, h, HDR_SIZE, 0) == HDR_SIZE ? get16(h + HDR_PAGES_WRITTEN)
                                                                   : static_cast<int16_t>(0));
  }
  // A pending journal keeps its count of the operations that wait.
  if (replayed > 0) j->info.found = REC_JRN_REPLAYED;
  if (!j->over.pending) j->info.replayed = replayed;
  g_files.push_back(std::move(j));
  return REC_OK;
}

int16_t jrn_detach(RecFile* f) {
  FileJournal* j = jrn_find(f->fd);
  if (j == nullptr) return REC_OK;
  if (!j->over.unapplied.empty()) {
    int16_t r = apply_mark(f, true);
    if (r == REC_OK) r = place(f, *j, j->over.unapplied);
    if (r != REC_OK) return r;
  }
  // A journal another user made since this one opened the file.
  if (j->log.jfd < 0 && !j->lk.readOnly) {
    open_journal(*j);
    if (j->log.jfd >= 0) locate(*j, nullptr, nullptr);
    j->log.bound = j->log.jfd >= 0;  // made by another user of this file
  }
  if (j->log.jfd >= 0 && !j->over.pending && !j->over.halfApplied && !j->lk.readOnly) {
    refresh(*j);
    if (j->log.changes) {
      int16_t r = restart(f, *j);
      if (r != REC_OK) return r;
    }
    // Nothing in it that the file lacks: the last user of the file takes
    // it away (the next change makes it again).
    if (dos_os_try_lock(f->fd, kPresenceByte, true) == 0) {
      dos_close(j->log.jfd);
      j->log.jfd = -1;
      dos_delete(j->log.path.c_str());
    }
  }
  jrn_forget(f->fd);
  return REC_OK;
}

void jrn_assert_state(const RecFile* f) {
  const FileJournal* j = jrn_find(f->fd);
  if (j == nullptr) return;  // a file being created: no transactions
  assert(!j->txn.running || f->writeDepth > 0);
  assert(f->writeDepth == 0 || f->writeMode == 0 || j->txn.running);
  assert(!j->txn.batch || j->txn.running);
  assert(!j->lk.viewHeld || (f->readDepth > 0 && !j->txn.running));
  assert(f->writeDepth == 0 || j->lk.held == 'W' ||
         j->lk.readOnly);  // no write lock on a read-only handle
  assert(j->lk.held == 0 || j->lk.held == 'R' || j->lk.held == 'W');
  assert(!(j->over.halfApplied && j->over.pending));
  assert(j->log.jfd < 0 || (j->log.region > 0 && j->log.off >= 0 && j->log.off <= j->log.region));
  (void)j;
}

void jrn_rekey(int from, int to) {
  FileJournal* j = jrn_find(from);
  if (j == nullptr) return;
  j->fd = to;
  dos_os_lock(to, kPresenceByte, false);
  // The mapping stays on the file it was made of: look at the one opened now.
  map_detach(from);
  uint8_t h[HDR_SIZE];
  map_attach(to, dos_pread(to, h, HDR_SIZE, 0) == HDR_SIZE ? get16(h + HDR_PAGES_WRITTEN)
                                                           : static_cast<int16_t>(0));
}

void jrn_forget(int fd) {
  leaf_memo_forget(fd);
  map_detach(fd);
  for (size_t i = 0; i < g_files.size(); i++) {
    if (g_files[i]->fd != fd) continue;
    if (g_files[i]->log.jfd >= 0) dos_close(g_files[i]->log.jfd);
    g_files.erase(g_files.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
}
