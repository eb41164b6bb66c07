// Record file engine fuzz target. The image is written to a file on a
// private drive, opened with a table of four keys (three texts, one number),
// texts and numbers, and the operation bytes drive finds, moves, reads,
// walks over every index, entry and record writes, the structural check and
// its cheap form, and reopening; before the open, the file is read page by
// page as a rescue reads it, unpacking every record entry found. Every caller buffer is allocated
// to its exact size, so the address sanitizer sees any access past it. Walks are bounded by what
// the file can hold; one that runs on, a failed close or a cache buffer left behind aborts.
#include "fuzz_target.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "damage.h"
#include "dos.h"
#include "fixture.h"
#include "recfile.h"
#include "recfile_internal.h"

namespace {

const char* kPath = "C:\\FUZZ.TAV";
const char* kGoodPath = "C:\\GOOD.TAV";  // a sound file open beside the damaged one

// The drive is set up once per process, on tmpfs where one is available.
void drive_setup() {
  static bool done = false;
  if (done) return;
  done = true;
  std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string dir = base + "/recfile-fuzz-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  static std::string remove_at_exit;
  remove_at_exit = dir;
  atexit([] { std::filesystem::remove_all(remove_at_exit); });
  if (dos_set_drive_map(("C=" + dir).c_str()) != 0) abort();
}

// The record variables, each in an allocation of its own exact size.
struct Vars {
  std::unique_ptr<char[]> k1, k2, k4, text;
  std::unique_ptr<int32_t> k3, num2;
  std::unique_ptr<int16_t> num;
  std::unique_ptr<uint8_t[]> bytes = std::make_unique<uint8_t[]>(30);
  std::unique_ptr<char[]> shortText = std::make_unique<char[]>(20);
  std::unique_ptr<int16_t> half = std::make_unique<int16_t>(0);
  std::unique_ptr<double> dbl = std::make_unique<double>(0);
  std::unique_ptr<float> flt = std::make_unique<float>(0);
  FieldDesc t[8];
  FieldDesc u[7];
  Vars()
      : k1(new char[104]()),
        k2(new char[40]()),
        k4(new char[104]()),
        text(new char[1400]()),
        k3(new int32_t(0)),
        num2(new int32_t(0)),
        num(new int16_t(0)) {
    FieldDesc d[8] = {{'S', 'S', 'U', 104, 1, k1.get()},    {'S', 'S', 'D', 40, 2, k2.get()},
                      {'L', 'L', 'D', 4, 3, k3.get()},      {'S', 'S', 'U', 104, 4, k4.get()},
                      {'S', 'N', 'N', 1400, 0, text.get()}, {'I', 'N', 'N', 2, 0, num.get()},
                      {'L', 'N', 'N', 4, 0, num2.get()},    {'E', 0, 0, 0, 0, nullptr}};
    memcpy(t, d, sizeof d);
    // A second table with the other types, a byte field among them.
    FieldDesc e[7] = {{'B', 'N', 'N', 30, 0, bytes.get()}, {'S', 'S', 'D', 20, 1, shortText.get()},
                      {'H', 'N', 'N', 2, 0, half.get()},   {'D', 'N', 'N', 8, 0, dbl.get()},
                      {'F', 'N', 'N', 4, 0, flt.get()},    {'S', 'S', 'U', 104, 4, k4.get()},
                      {'E', 0, 0, 0, 0, nullptr}};
    memcpy(u, e, sizeof e);
  }
};

// Operation bytes; 0 once they run out.
struct Ops {
  const uint8_t* p;
  size_t n, at = 0;
  bool more() const { return at < n; }
  uint8_t byte() { return at < n ? p[at++] : 0; }
  int32_t int32() {
    uint32_t v = byte();
    v |= static_cast<uint32_t>(byte()) << 8;
    return static_cast<int32_t>(v);
  }
};

// Key characters from a small pool, so that finds meet stored keys.
std::string key_of(uint8_t b) {
  switch (b % 8) {
    case 0:
      return "";
    case 1:
      return std::string(1, static_cast<char>('a' + b / 8 % 26));
    case 2:
      return "k" + std::to_string(b / 8);
    case 3:
      return std::string(99, static_cast<char>('a' + b / 8 % 26));
    case 4:
      return std::string(100, 'z');  // one too long
    case 5:
      return "k" + std::to_string(b / 8) + std::string(90, 'p');
    case 6:
      return std::string(1, static_cast<char>(0x80 | b));
    default:
      return "d" + std::to_string(b / 8 % 9);
  }
}

void fill_vars(Vars& v, Ops& o) {
  snprintf(v.k1.get(), 104, "%s", key_of(o.byte()).c_str());
  snprintf(v.k2.get(), 40, "%s", key_of(o.byte()).c_str());
  snprintf(v.k4.get(), 104, "%s", key_of(o.byte()).c_str());
  *v.k3 = o.int32() | 0x01010101;
  int len = o.byte() * 5;
  memset(v.text.get(), 'r', len);
  v.text[len] = 0;
  *v.num = static_cast<int16_t>(o.int32());
  *v.num2 = o.int32();
  snprintf(v.shortText.get(), 20, "%s", key_of(o.byte()).c_str());
  memset(v.bytes.get(), o.byte(), 30);
}

// The most entries a file of this size can hold: a walk stepping more times
// runs on.
int32_t walk_cap(size_t size) {
  return static_cast<int32_t>(size / 8 + 64);
}

void walk(RecFile& f, int k, bool forward, int32_t cap) {
  f.keyNo = static_cast<int16_t>(k);
  int16_t r = forward ? ix_first(&f) : ix_last(&f);
  int32_t steps = 0;
  while (r >= 0 && r <= REC_GREATER_KEY) {
    if (++steps > cap) {
      fprintf(stderr, "walk over index %d runs on\n", k);
      abort();
    }
    f.keyNo = static_cast<int16_t>(k);
    r = forward ? ix_next(&f) : ix_prev(&f);
  }
}

void rec_walk(RecFile& f, FieldDesc* t, int k, bool forward, int32_t cap) {
  int16_t r = rec_move(&f, static_cast<int16_t>(k), forward ? REC_MOVE_FIRST : REC_MOVE_LAST);
  int32_t steps = 0;
  while (r >= 0) {
    if (++steps > cap) {
      fprintf(stderr, "record walk over index %d runs on\n", k);
      abort();
    }
    rec_read(&f, t);
    r = rec_move(&f, static_cast<int16_t>(k), forward ? REC_MOVE_NEXT : REC_MOVE_PREV);
  }
}

void close_checked(RecFile& f) {
  int16_t fd = f.fd;
  if (rec_close(&f) != REC_OK) {
    fprintf(stderr, "close failed: %d\n", f.status);
    abort();
  }
  for (const CacheBuf& b : rec_engine.cache) {
    if (b.fd == fd) {
      fprintf(stderr, "cache buffer of page %d left behind\n", b.page);
      abort();
    }
  }
}

// Gives every single-fragment record of the image this table's descriptor
// checksum and a data checksum that matches, so that damage inside records
// reaches the unpacking instead of stopping at the checksums.
void fix_checksums(std::vector<uint8_t>& img, const FieldDesc* table) {
  for (size_t at = PAGE_SIZE; at + PAGE_SIZE <= img.size(); at += PAGE_SIZE) {
    uint8_t* pg = img.data() + at;
    if (pg_level(pg) != 0 || !pg_check(pg, PAGE_SIZE)) continue;
    for (int i = 0; i < pg_count(pg); i++) {
      EntryRef e;
      if (!ent_parse(pg, pg_entry_off(pg, i), PAGE_SIZE, false, &e)) break;
      if (e.text[0] != IX_RECORDS || e.frag != FRAG_LAST || e.dataLen < 4) continue;
      uint8_t* rec = pg + (e.data - pg);
      put16(rec, desc_checksum(table));
      put16(rec + 2, data_checksum(rec + 4, e.dataLen - 4));
    }
  }
}

// The image of a file built by the engine from `records` adds (every
// `delEvery`-th record deleted again), with the first or the second table.
std::vector<uint8_t> build_file(const char* path, int records, int textLen, int longKeys,
                                int delEvery, bool second = false) {
  drive_setup();
  dos_delete(path);
  std::vector<uint8_t> work(16400);
  RecFile f{};
  Vars v;
  if (rec_create(&f, path, work.data(), static_cast<int16_t>(work.size())) != REC_OK) abort();
  for (int i = 0; i < records; i++) {
    std::string k = "k" + std::to_string(i);
    if (longKeys) k += std::string(longKeys, static_cast<char>('a' + i % 26));
    snprintf(v.k1.get(), 104, "%s", k.c_str());
    snprintf(v.k2.get(), 40, "d%d", i % 9);
    snprintf(v.k4.get(), 104, "%s", (k + "c").substr(0, 99).c_str());
    *v.k3 = 0x01010101 + i;
    int len = textLen * (1 + i % 3) / 3;
    memset(v.text.get(), 'r', len);
    v.text[len] = 0;
    *v.num = static_cast<int16_t>(i);
    *v.num2 = i * 1000;
    snprintf(v.shortText.get(), 20, "%s", k.substr(0, 19).c_str());
    memset(v.bytes.get(), i, 30);
    v.u[0].length = static_cast<int16_t>(i % 31);
    *v.half = static_cast<int16_t>(-i);
    *v.dbl = i * 0.5;
    *v.flt = static_cast<float>(i) / 3;
    FieldDesc* t = second ? v.u : v.t;
    if (rec_add(&f, t) != REC_OK) abort();
    if (delEvery && i % delEvery == 0) {
      if (rec_find(&f, 4, v.k4.get(), 'S', REC_FIND_EQ) != REC_OK || rec_delete(&f, t) != REC_OK)
        abort();
    }
  }
  if (rec_close(&f) != REC_OK) abort();
  std::vector<uint8_t> img = fx_read(path);
  dos_delete(path);
  return img;
}

// Takes one problem text of the structural check (read to its end).
void take_problem(void* context, const char* problem) {
  *static_cast<size_t*>(context) += strlen(problem);
}

// Unpacks a record entry that rec_scan found, if it is whole, with the
// table given.
void unpack_found(void* context, const RecScanItem* item) {
  if (item->code == REC_OK && item->keyNo == IX_RECORDS) {
    rec_unpack(static_cast<FieldDesc*>(context), item->data, item->dataLen);
  }
}

const int16_t kWorkSizes[4] = {2048, 700, 64, 16400};

}  // namespace

int fuzz_one(const uint8_t* data, size_t size) {
  drive_setup();
  if (size == 0) return 0;
  size_t nops = data[0];
  if (nops > size - 1) nops = size - 1;
  Ops o{data + 1, nops};
  std::vector<uint8_t> img(data + 1 + nops, data + size);
  size_t imgSize = img.size();
  uint8_t config = o.byte();
  int16_t workSize = kWorkSizes[config % 4];
  Vars v;
  FieldDesc* t = config & 8 ? v.u : v.t;  // the table the file is read and written with
  if (config & 4) fix_checksums(img, t);
  fx_write(kPath, img);

  // The sound file is opened first and checked last: nothing done to the
  // damaged file may change it.
  static const std::vector<uint8_t> good = build_file(kGoodPath, 10, 300, 40, 4);
  fx_write(kGoodPath, good);
  std::vector<uint8_t> goodWork(2048);
  auto g = std::make_unique<RecFile>();
  if (rec_open(g.get(), kGoodPath, goodWork.data(), 2048) != REC_OK) abort();
  auto check_good = [&] {
    if (rec_verify(g.get(), v.t, nullptr, nullptr) != 0) {
      fprintf(stderr, "the sound file open beside is damaged\n");
      abort();
    }
    close_checked(*g);
    if (fx_read(kGoodPath) != good) {
      fprintf(stderr, "the sound file open beside was changed\n");
      abort();
    }
    return 0;
  };

  if (rec_scan(kPath, unpack_found, t) < 0) abort();
  std::unique_ptr<uint8_t[]> work(new uint8_t[workSize]);
  auto f = std::make_unique<RecFile>();
  if (rec_open(f.get(), kPath, work.get(), workSize) != REC_OK) return check_good();
  int32_t cap = walk_cap(imgSize + 64 * 1024);
  size_t problemChars = 0;
  bool open = true;
  int steps = 0;
  while (o.more() && steps++ < 40) {
    uint8_t op = o.byte();
    uint8_t a = o.byte();
    if (!open) {
      if (rec_open(f.get(), kPath, work.get(), workSize) != REC_OK) return check_good();
      open = true;
    }
    int k = 1 + a % 4;
    std::string key = key_of(o.byte());
    switch (op % 17) {
      case 0:
        rec_find(f.get(), static_cast<int16_t>(k), key.c_str(), 'S',
                 static_cast<int16_t>(a / 4 % 7));
        break;
      case 1:
        rec_move(f.get(), static_cast<int16_t>(k), static_cast<int16_t>(a / 4 % 6));
        break;
      case 2:
        rec_read(f.get(), t);
        break;
      case 3:
        walk(*f, a % 22, true, cap);
        break;
      case 4:
        walk(*f, a % 22, false, cap);
        break;
      case 5:
        fill_vars(v, o);
        rec_add(f.get(), t);
        break;
      case 6:
        fill_vars(v, o);
        rec_update(f.get(), t);
        break;
      case 7:
        rec_delete(f.get(), t);
        break;
      case 8:
        if (rec_verify(f.get(), a & 1 ? t : nullptr, take_problem, &problemChars) < 0) abort();
        if (rec_check_quick(f.get(), take_problem, &problemChars) < 0) abort();
        rec_walk(*g, v.t, k, a & 2, walk_cap(good.size()));
        break;
      case 9: {
        f->keyNo = static_cast<int16_t>(a % 22);
        f->key = key.c_str();
        f->recNo = o.int32();
        f->data = work.get();
        f->dataLen = workSize;
        ix_find(f.get());
        break;
      }
      case 10: {
        size_t len = std::min<size_t>(o.byte() * 3u, static_cast<size_t>(workSize));
        memset(work.get(), 'q', len);
        f->keyNo = static_cast<int16_t>(a % 22);
        f->key = key.c_str();
        f->recNo = o.int32();
        f->data = work.get();
        f->dataLen = static_cast<int16_t>(len);
        if (a & 0x80)
          ix_insert_unique(f.get());
        else
          ix_insert(f.get(), static_cast<int16_t>(a / 22 % 7));
        break;
      }
      case 11:
        f->keyNo = static_cast<int16_t>(a % 22);
        f->key = key.c_str();
        f->recNo = o.int32();
        if (a & 0x80)
          ix_delete_current(f.get());
        else
          ix_delete(f.get());
        break;
      case 12:
        f->keyNo = static_cast<int16_t>(a % 22);
        f->data = work.get();
        f->dataLen = static_cast<int16_t>(a & 0x80 ? workSize : a % 64);
        if (a & 0x40)
          ix_read_data(f.get());
        else
          ix_current(f.get());
        break;
      case 13:
        rec_walk(*f, t, k, a & 0x80, cap);
        break;
      case 14:  // one step from wherever the cursor stands
        f->keyNo = static_cast<int16_t>(a % 22);
        f->data = work.get();
        f->dataLen = workSize;
        if (a & 0x80)
          ix_next(f.get());
        else
          ix_prev(f.get());
        break;
      case 16: {  // record locks
        f->keyNo = static_cast<int16_t>(a % 22);
        int16_t (*const locks[6])(RecFile*) = {ix_lock, ix_unlock, ix_test_lock,
                                               rl_lock, rl_unlock, rl_test};
        locks[a / 22 % 6](f.get());
        break;
      }
      default:
        close_checked(*f);
        open = false;
        break;
    }
  }
  if (open) {
    if (rec_verify(f.get(), t, take_problem, &problemChars) < 0) abort();
    close_checked(*f);
  }
  return check_good();
}

namespace {

// An engine-built file with operation bytes in front.
std::vector<uint8_t> seed(int records, int textLen, int longKeys, int delEvery,
                          const std::vector<uint8_t>& ops, bool second = false) {
  std::vector<uint8_t> img = build_file(kPath, records, textLen, longKeys, delEvery, second);
  std::vector<uint8_t> out(1 + ops.size() + img.size());
  out[0] = static_cast<uint8_t>(ops.size());
  std::copy(ops.begin(), ops.end(), out.begin() + 1);
  std::copy(img.begin(), img.end(), out.begin() + 1 + static_cast<long>(ops.size()));
  if (second) out[1] |= 8;
  return out;
}

}  // namespace

std::vector<std::vector<uint8_t>> fuzz_seeds() {
  // Operation lists (a configuration byte, then operation, argument, key
  // and the operation's own bytes): reads and walks; writes; a bit of
  // everything.
  const std::vector<uint8_t> fill = {10, 15, 26, 1, 1, 40, 3, 0, 9, 9, 18, 7};
  auto list = [&](std::initializer_list<std::vector<uint8_t>> steps) {
    std::vector<uint8_t> o = {0};
    for (const std::vector<uint8_t>& st : steps) {
      o.insert(o.end(), st.begin(), st.end());
      if (st[0] == 5 || st[0] == 6) o.insert(o.end(), fill.begin(), fill.end());
    }
    return o;
  };
  const std::vector<uint8_t> reads = list({{0, 13, 2},
                                           {2, 0, 0},
                                           {1, 4, 0},
                                           {2, 0, 0},
                                           {3, 1, 0},
                                           {4, 19, 0},
                                           {13, 130, 0},
                                           {9, 19, 0, 1, 0},
                                           {0, 22, 3},
                                           {12, 193, 0},
                                           {14, 129, 0},
                                           {0, 18, 7},
                                           {14, 2, 0}});
  const std::vector<uint8_t> writes = list({{1, 12, 0},
                                            {6, 0, 0},
                                            {5, 1, 9},
                                            {7, 0, 0},
                                            {1, 4, 0},
                                            {6, 1, 0},
                                            {0, 13, 7},
                                            {7, 0, 0},
                                            {10, 44, 2, 50, 3, 0},
                                            {11, 1, 2, 3, 0},
                                            {8, 1, 0},
                                            {15, 0, 0},
                                            {1, 16, 0},
                                            {7, 0, 0},
                                            {8, 1, 0}});
  const std::vector<uint8_t> mixed = list({{1, 15, 0},
                                           {12, 193, 0},
                                           {5, 2, 17},
                                           {0, 21, 2},
                                           {6, 0, 0},
                                           {14, 130, 0},
                                           {11, 147, 0, 0, 0},
                                           {7, 0, 0},
                                           {4, 18, 0},
                                           {10, 23, 4, 100, 7, 0},
                                           {8, 0, 0},
                                           {16, 67, 0},
                                           {16, 1, 0},
                                           {13, 1, 0}});
  std::vector<std::vector<uint8_t>> out;
  for (const auto* ops : {&reads, &writes, &mixed}) {
    out.push_back(seed(0, 0, 0, 0, *ops));        // empty
    out.push_back(seed(4, 20, 0, 0, *ops));       // one leaf
    out.push_back(seed(60, 30, 90, 5, *ops));     // several levels, free numbers
    out.push_back(seed(12, 1300, 0, 4, *ops));    // records in fragments
    out.push_back(seed(6, 0, 0, 0, *ops, true));  // the second table
    out.push_back(seed(40, 0, 90, 3, *ops, true));
  }
  // The same with checksums mended after each mutation.
  for (size_t i = 0, n = out.size(); i < n; i++) {
    out.push_back(out[i]);
    out.back()[1] |= 4;
  }
  return out;
}
