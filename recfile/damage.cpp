// Record file engine: reading a file page by page without its header or its
// tree (rec_scan), for tools that rescue the records of a damaged file. It
// only reads, through a read-only handle of its own, and shares nothing with
// the page cache.
#include "damage.h"

#include <cstring>

#include "dos.h"
#include "recfile_internal.h"

namespace {

constexpr int32_t kMaxPages = INT16_MAX + 1;  // page numbers 0 ... 32767

bool all_zero(const uint8_t* p, int from, int to) {
  for (int i = from; i < to; i++)
    if (p[i] != 0) return false;
  return true;
}

// Whether the page is a well-formed internal page: a level above 0 and
// below the deepest tree, its claimed entries all internal entries of
// exactly their size, zero behind them.
bool internal_page(const uint8_t* pg) {
  int16_t level = pg_level(pg);
  if (level < 1 || level >= PATH_LEVELS) return false;
  int end;
  if (!pg_check(pg, PAGE_SIZE, &end)) return false;
  int off = PG_HDR_SIZE;
  for (int i = 0; i < pg_count(pg); i++) {
    EntryRef e;
    ent_parse(pg, off, PAGE_SIZE, true, &e);
    if (e.size != e.textLen + 9) return false;
    off += e.size;
  }
  return all_zero(pg, end, PAGE_SIZE);
}

// Entry a against entry b in the full order of entries: key text, record
// number, fragment byte.
int order(const EntryRef& a, const EntryRef& b) {
  int n = a.textLen < b.textLen ? a.textLen : b.textLen;
  for (int i = 0; i <= n; i++) {
    if (a.text[i] != b.text[i]) return a.text[i] < b.text[i] ? -1 : 1;
  }
  if (a.recNo != b.recNo) return a.recNo < b.recNo ? -1 : 1;
  if (a.frag != b.frag) return a.frag < b.frag ? -1 : 1;
  return 0;
}

// Hands the leaf entries of a page (`limit` bytes of it were read) to the
// report (none when it is nullptr). true when they end cleanly: at the zero
// byte behind the last one with nothing but zeros after it, or at the
// page's end. *leafLike (if given) tells whether any entry read is not of
// the size of an internal entry.
bool leaf_entries(int16_t page, const uint8_t* pg, int limit, RecScanReport report, void* context,
                  bool* leafLike = nullptr) {
  if (leafLike != nullptr) *leafLike = false;
  int off = PG_HDR_SIZE;
  EntryRef prev{};
  bool havePrev = false;
  while (off < limit) {
    if (pg[off] == 0) return all_zero(pg, off, limit);
    EntryRef e;
    if (!ent_parse(pg, off, limit, false, &e)) return false;
    if (e.text[0] < 1 || e.text[0] > IX_MAX || e.textLen - 1 > KEY_MAX_CHARS) return false;
    if (havePrev && order(prev, e) >= 0) return false;
    if (leafLike != nullptr && e.dataLen != 2) *leafLike = true;
    RecScanItem item{};
    item.page = page;
    item.code = REC_OK;
    item.level = pg_level(pg);
    item.keyNo = e.text[0];
    item.key = reinterpret_cast<const char*>(e.text + 1);  // NUL-ended in the page
    item.recNo = e.recNo;
    item.fragment = e.frag;
    item.data = e.data;
    item.dataLen = static_cast<int16_t>(e.dataLen);
    if (report != nullptr) report(context, &item);
    prev = e;
    havePrev = true;
    off += e.size;
  }
  return true;
}

void page_problem(int16_t page, int16_t code, int16_t level, RecScanReport report, void* context) {
  if (report == nullptr) return;
  RecScanItem item{};
  item.page = page;
  item.code = code;
  item.level = level;
  item.key = "";
  report(context, &item);
}

}  // namespace

int32_t rec_scan(const char* path, RecScanReport report, void* context) {
  if (path == nullptr) return REC_NOT_FOUND;
  int h = dos_open(path, DOS_O_READ | DOS_SH_COMPAT);
  if (h < 0) return REC_NOT_FOUND;
  if (h > INT16_MAX) {
    dos_close(h);
    return REC_NOT_FOUND;
  }
  // The header, when it can be read, tells which pages are in use.
  RecFile hf{};
  hf.fd = static_cast<int16_t>(h);
  uint8_t hdr[HDR_SIZE];
  int32_t inUse = -1;
  if (hdr_read(&hf, hdr) == REC_OK) {
    hdr_load(&hf, hdr);
    inUse = hf.nextFreePage;
  }
  int32_t size = dos_seek(h, 0, DOS_SEEK_END);
  int32_t pages = size > PAGE_SIZE ? (size - PAGE_SIZE + PAGE_SIZE - 1) / PAGE_SIZE : 0;
  if (pages > kMaxPages) pages = kMaxPages;

  uint8_t pg[PAGE_SIZE];
  for (int32_t p = 0; p < pages; p++) {
    int16_t page = static_cast<int16_t>(p);
    memset(pg, 0, sizeof pg);
    int32_t off = (p + 1) * PAGE_SIZE;
    int32_t got = -1;
    if (dos_seek(h, off, DOS_SEEK_SET) == off) got = dos_read(h, pg, PAGE_SIZE);
    if (got < 0) {
      page_problem(page, REC_ESEEKREAD, -1, report, context);
      continue;
    }
    int16_t level = got >= 2 ? pg_level(pg) : -1;
    if (got == PAGE_SIZE && all_zero(pg, 0, PAGE_SIZE)) {
      // A reserve page, or a page in use that lost its contents.
      if (p < inUse) page_problem(page, REC_EDESCENT, 0, report, context);
      continue;
    }
    if (got == PAGE_SIZE && internal_page(pg)) continue;
    if (level != 0) {
      // A damaged internal page gives no entries: its separators only copy
      // keys of the leaves. A leaf whose level is damaged is read as a leaf.
      bool leafLike = false;
      leaf_entries(page, pg, got, nullptr, nullptr, &leafLike);
      if (!leafLike) {
        page_problem(page, got < PAGE_SIZE ? REC_ESHORTREAD : REC_EDESCENT, level, report, context);
        continue;
      }
    }
    bool clean = got >= PG_HDR_SIZE && leaf_entries(page, pg, got, report, context);
    if (got < PAGE_SIZE) {
      page_problem(page, REC_ESHORTREAD, level, report, context);
    } else if (!clean) {
      page_problem(page, REC_EDESCENT, level, report, context);
    }
  }
  // Pages in use that the file no longer holds.
  for (int32_t p = pages; p < inUse && p < kMaxPages; p++) {
    page_problem(static_cast<int16_t>(p), REC_ESHORTREAD, -1, report, context);
  }
  dos_close(h);
  return pages;
}
