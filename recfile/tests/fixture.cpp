// Test fixture for the record file engine: hand-laid pages and files.
#include "fixture.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "dos.h"
#include "recfile_internal.h"

FxEntry fx_key(int index, const std::string& key, int32_t recNo) {
  FxEntry e;
  e.index = index;
  e.key = key;
  e.recNo = recNo;
  return e;
}

// Cuts data into entries numbered from 0, the last marked with FRAG_LAST. With fragSize 150, 400
// bytes give pieces of 150, 150 and 100 numbered 0, 1 and 2 | FRAG_LAST. Empty data still gives
// one entry, as the loop tests at its end.
std::vector<FxEntry> fx_data(int index, const std::string& key, int32_t recNo, const Bytes& data,
                             int fragSize) {
  // Without a given size, the key and its NUL are taken off the room for a fragment, so a longer
  // key leaves less for data.
  int size = fragSize > 0 ? fragSize : FRAG_BYTES - static_cast<int>(key.size() + 1);
  std::vector<FxEntry> out;
  size_t off = 0;
  int number = 0;
  do {
    FxEntry e = fx_key(index, key, recNo);
    size_t n = std::min(static_cast<size_t>(size), data.size() - off);
    e.data.assign(data.begin() + static_cast<long>(off), data.begin() + static_cast<long>(off + n));
    off += n;
    e.frag = static_cast<uint8_t>(number++ | (off == data.size() ? FRAG_LAST : 0));
    out.push_back(e);
  } while (off < data.size());
  return out;
}

// The layout is length, index, key with NUL, record number, fragment, then the child number in an
// internal page or the data in a leaf. Numbers are stored low byte first.
Bytes fx_entry_bytes(const FxEntry& e, bool internal) {
  Bytes b;
  b.reserve(16 + e.key.size() + e.data.size());
  b.push_back(0);
  b.push_back(static_cast<uint8_t>(e.index));
  b.insert(b.end(), e.key.begin(), e.key.end());
  b.push_back(0);
  for (int i = 0; i < 4; i++)
    b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(e.recNo) >> (8 * i)));
  b.push_back(e.frag);
  if (internal) {
    b.push_back(static_cast<uint8_t>(e.child));
    b.push_back(static_cast<uint8_t>(e.child >> 8));
  } else {
    b.insert(b.end(), e.data.begin(), e.data.end());
  }
  // The length leaves itself out: key "a" without data takes 9 bytes and stores 8. An entry over
  // 256 bytes would wrap round here unnoticed.
  b[0] = static_cast<uint8_t>(b.size() - 1);
  return b;
}

Bytes fx_page_bytes(const FxPage& p) {
  Bytes pg(PAGE_SIZE, 0);
  int off = PG_HDR_SIZE;
  for (const FxEntry& e : p.entries) {
    Bytes b = fx_entry_bytes(e, p.level > 0);
    if (off + static_cast<int>(b.size()) > PAGE_SIZE) std::abort();  // a test laid out too much
    memcpy(pg.data() + off, b.data(), b.size());
    off += static_cast<int>(b.size());
  }
  put16(pg.data() + PG_LEVEL, p.level);
  // A count of zero or more is stored as given, so a test can lay a page whose count does not fit
  // its entries; a negative one means the real number.
  put16(pg.data() + PG_COUNT, p.count >= 0 ? p.count : static_cast<int>(p.entries.size()));
  put16(pg.data() + PG_FREE, PAGE_SIZE - off);
  put16(pg.data() + PG_CHILD0, p.level > 0 ? p.child0 : 0);
  put16(pg.data() + PG_NEXT, p.next);
  put16(pg.data() + PG_PREV, p.prev);
  return pg;
}

Bytes fx_image(const FxFile& f) {
  // A negative reserve means height + 1 zero pages: three pages of height 2 get three more, and
  // with the header the file has seven.
  int reserve = f.reserve >= 0 ? f.reserve : f.height + 1;
  int pages = static_cast<int>(f.pages.size());
  Bytes img(PAGE_SIZE, 0);
  const char* marks = "VALIDATE";
  // The letters are not stored together: 'V' is at byte 0, the first 'A' at 3, and the 'E' at 23.
  const int offs[8] = {0, 3, 6, 9, 12, 15, 20, 23};
  for (int i = 0; i < 8; i++) img[offs[i]] = static_cast<uint8_t>(marks[i]);
  put16(&img[HDR_ROOT], f.root);
  put16(&img[HDR_HEIGHT], f.height);
  put16(&img[HDR_NEXT_FREE], pages);
  put32(&img[HDR_NEXT_RECNO], f.nextRecNo);
  put16(&img[HDR_PAGES_WRITTEN], pages + reserve);
  put32(&img[HDR_SERIAL], f.serial);
  for (const FxPage& p : f.pages) {
    Bytes b = fx_page_bytes(p);
    img.insert(img.end(), b.begin(), b.end());
  }
  img.resize(img.size() + static_cast<size_t>(reserve) * PAGE_SIZE, 0);
  return img;
}

namespace {
struct Node {
  int16_t page;
  FxEntry sep;  // last entry of the subtree
};
}  // namespace

// Leaves become pages 0 and up in the order given, then each level is laid behind the one below,
// so the root is the last page. fanout must be at least 2, or the levels would never shrink to one
// node.
FxFile fx_tree(const std::vector<FxLeaf>& leaves, int fanout) {
  FxFile f;
  std::vector<Node> level;
  for (size_t i = 0; i < leaves.size(); i++) {
    FxPage p;
    p.entries = leaves[i].entries;
    p.prev = static_cast<int16_t>(i == 0 ? -1 : i - 1);
    p.next = static_cast<int16_t>(i + 1 == leaves.size() ? -1 : i + 1);
    f.pages.push_back(p);
    // A leaf's own separator goes before its last entry, and an empty leaf needs one to get a
    // meaningful key in its parent.
    FxEntry sep = leaves[i].sep               ? *leaves[i].sep
                  : leaves[i].entries.empty() ? FxEntry{}
                                              : leaves[i].entries.back();
    sep.data.clear();
    level.push_back({static_cast<int16_t>(i), sep});
  }
  int16_t height = 1;
  while (level.size() > 1) {
    std::vector<Node> up;
    // Rounded up: five nodes with a fan-out of 2 make three groups.
    size_t groups = (level.size() + fanout - 1) / fanout;
    int16_t first = static_cast<int16_t>(f.pages.size());
    for (size_t g = 0; g < groups; g++) {
      size_t a = g * fanout, b = std::min(level.size(), a + fanout);
      FxPage p;
      p.level = height;
      p.child0 = level[a].page;
      for (size_t j = a + 1; j < b; j++) {
        // An entry holds the last key of the child to its left and points to the child on its
        // right; child0 stands for the leftmost.
        FxEntry e = level[j - 1].sep;
        e.child = level[j].page;
        p.entries.push_back(e);
      }
      // A page with a right neighbour gets one entry more, leading to the neighbour's first child.
      // With leaves ending in "b", "d" and "f" and a fan-out of 2, the first page has child0 = 0,
      // "b" to leaf 1 and "d" to leaf 2, which is also child0 of the next page.
      if (g + 1 < groups) {
        FxEntry e = level[b - 1].sep;
        e.child = level[b].page;
        p.entries.push_back(e);
      }
      p.prev = static_cast<int16_t>(g == 0 ? -1 : first + g - 1);
      p.next = static_cast<int16_t>(g + 1 == groups ? -1 : first + g + 1);
      f.pages.push_back(p);
      up.push_back({static_cast<int16_t>(first + g), level[b - 1].sep});
    }
    level = up;
    height++;
  }
  f.root = level.empty() ? 0 : level[0].page;
  f.height = height;
  return f;
}

static bool entry_less(const FxEntry& a, const FxEntry& b) {
  if (a.index != b.index) return a.index < b.index;
  // One byte more than the shorter key takes in its NUL, so "ab" sorts before "abc" without
  // reading past either string.
  int c = memcmp(a.key.c_str(), b.key.c_str(), std::min(a.key.size(), b.key.size()) + 1);
  if (c != 0) return c < 0;
  if (a.recNo != b.recNo) return a.recNo < b.recNo;
  return a.frag < b.frag;
}

// Sorts, then fills leaves with perLeaf entries, which must be above 0 or the loop would not
// advance. No entries still give one empty leaf, so that the root page exists.
FxFile fx_tree_sorted(std::vector<FxEntry> entries, int perLeaf, int fanout) {
  std::stable_sort(entries.begin(), entries.end(), entry_less);
  std::vector<FxLeaf> leaves;
  for (size_t i = 0; i < entries.size(); i += perLeaf) {
    leaves.emplace_back(std::vector<FxEntry>(
        entries.begin() + static_cast<long>(i),
        entries.begin() + static_cast<long>(std::min(entries.size(), i + perLeaf))));
  }
  if (leaves.empty()) leaves.emplace_back(std::vector<FxEntry>{});
  return fx_tree(leaves, fanout);
}

Bytes fx_pack(uint16_t descSum, uint8_t flag, const std::vector<FxField>& fields) {
  Bytes b(5, 0);
  put16(b.data(), descSum);
  b[4] = flag;
  for (const FxField& f : fields) {
    b.push_back(static_cast<uint8_t>(f.first));
    b.push_back(static_cast<uint8_t>(f.first >> 8));
    b.insert(b.end(), f.second.begin(), f.second.end());
  }
  b.push_back(0xFF);
  b.push_back(0xFF);
  // Computed last, as it covers everything from the flag byte to the terminator. One field with
  // the text "ok" gives 12 bytes, of which 8 are summed.
  put16(b.data() + 2, data_checksum(b.data() + 4, static_cast<int>(b.size()) - 4));
  return b;
}

Bytes fx_text(const std::string& s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

void fx_add_record(std::vector<FxEntry>& out, int32_t recNo, const Bytes& packed) {
  for (FxEntry& e : fx_data(IX_RECORDS, "", recNo, packed)) out.push_back(e);
}

FxDir::FxDir() {
  // mkdtemp writes the final name into this array, so it must be writable. Drive C: is then mapped
  // to the new directory.
  char tmpl[] = "/tmp/recfile-XXXXXX";
  root = mkdtemp(tmpl);
  dos_set_drive_map(("C=" + root).c_str());
  dos_set_cwd("C:\\");
}

FxDir::~FxDir() {
  std::filesystem::remove_all(root);
}

void fx_write(const char* dosPath, const Bytes& b) {
  int h = dos_create(dosPath);
  // A short write aborts as well, so that no test runs on a partly written image.
  if (h < 0 ||
      dos_write(h, b.data(), static_cast<uint32_t>(b.size())) != static_cast<int32_t>(b.size()))
    std::abort();
  dos_close(h);
}

Bytes fx_read(const char* dosPath) {
  Bytes b;
  int h = dos_open(dosPath, DOS_O_READ);
  // A file that cannot be opened gives the same empty result as an empty file.
  if (h < 0) return b;
  uint8_t buf[4096];
  int32_t n;
  while ((n = dos_read(h, buf, sizeof buf)) > 0) b.insert(b.end(), buf, buf + n);
  dos_close(h);
  return b;
}
