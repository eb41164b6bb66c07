// Tests of create, open and close, the page cache and its write policies.
#include <gtest/gtest.h>

#include <cstring>

#include "dos.h"
#include "fixture.h"
#include "recfile_internal.h"

namespace {

const char* kPath = "C:\\DB.TAV";

struct RecOpen : ::testing::Test {
  FxDir dir;
  RecFile f;
  uint8_t work[256];
  // An ASSERT that fails while a fault is set skips the test's own clearing, and the fault would
  // carry over into later tests.
  void TearDown() override { dos_fault_clear(); }
};

TEST_F(RecOpen, CreatedFileLayout) {
  ASSERT_EQ(rec_create(&f, kPath, work, sizeof work), REC_OK);
  EXPECT_EQ(f.state, 'O');
  EXPECT_EQ(f.curRecord, -1);
  EXPECT_EQ(f.lockedRecord, -1);
  EXPECT_EQ(f.writeMode, 3);
  ASSERT_EQ(rec_close(&f), REC_OK);
  Bytes b = fx_read(kPath);
  // Four blocks of 1024 bytes: the header, page 0 as an empty root leaf, and two zero pages in
  // reserve, which makes 3 pages written.
  ASSERT_EQ(b.size(), 4096u);
  const char* marks = "VALIDATE";
  // The letters stand between the header's values: gaps of two bytes, and one of four between 15
  // and 20.
  const int offs[8] = {0, 3, 6, 9, 12, 15, 20, 23};
  for (int i = 0; i < 8; i++) EXPECT_EQ(b[offs[i]], marks[i]);
  EXPECT_EQ(get16(&b[HDR_ROOT]), 0);
  EXPECT_EQ(get16(&b[HDR_HEIGHT]), 1);
  EXPECT_EQ(get16(&b[HDR_NEXT_FREE]), 1);
  EXPECT_EQ(get32(&b[HDR_NEXT_RECNO]), 1);
  EXPECT_EQ(get16(&b[HDR_PAGES_WRITTEN]), 3);
  for (int i = 28; i < 1024; i++) ASSERT_EQ(b[i], 0) << i;
  // 0xF4 0x03 is 1012 with the low byte first, the 1024 bytes of a page less its 12 header bytes.
  // The two closing pairs of 0xFF are -1, no neighbour on either side.
  const uint8_t leaf[12] = {0, 0, 0, 0, 0xF4, 0x03, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(memcmp(&b[1024], leaf, 12), 0);
  for (int i = 1024 + 12; i < 4096; i++) ASSERT_EQ(b[i], 0) << i;
}

TEST_F(RecOpen, CreateRefusesExistingFile) {
  fx_write(kPath, Bytes{1, 2, 3});
  EXPECT_EQ(rec_create(&f, kPath, work, sizeof work), REC_EEXISTS);
  EXPECT_EQ(fx_read(kPath), (Bytes{1, 2, 3}));
}

TEST_F(RecOpen, CreateFailingWriteLeavesNoFile) {
  // Creation is broken off at several points. A file left by one round would make the next meet
  // the refusal of existing files instead of the write error.
  for (int after : {0, 1, 3}) {
    DosFault fault;
    fault.after = after;
    dos_fault_set(fault);
    EXPECT_LT(rec_create(&f, kPath, work, sizeof work), 0) << after;
    dos_fault_clear();
    EXPECT_FALSE(dos_exists(kPath)) << after;
  }
}

TEST_F(RecOpen, OpenFailures) {
  EXPECT_EQ(rec_open(&f, "C:\\NONE.TAV", work, sizeof work), REC_NOT_FOUND);
  EXPECT_EQ(f.status, REC_NOT_FOUND);
  // Twenty bytes are fewer than the 28 that the header's values take up.
  fx_write(kPath, Bytes(20, 'V'));
  EXPECT_EQ(rec_open(&f, kPath, work, sizeof work), REC_ESHORTREAD);
  // A header without its root page.
  FxFile ff;
  ff.pages.push_back(FxPage{});
  Bytes img = fx_image(ff);
  // Only the header block stays. Its marks are good, so the open gets as far as the root page; the
  // block then carries the general code as result and the cause in ioError.
  img.resize(PAGE_SIZE);
  fx_write(kPath, img);
  EXPECT_EQ(rec_open(&f, kPath, work, sizeof work), REC_EWRITE);
  EXPECT_EQ(f.ioError, REC_ESHORTREAD);
  EXPECT_EQ(rec_open(&f, std::string(67, 'A').c_str(), work, sizeof work), REC_EPARAM);
}

TEST_F(RecOpen, EveryMarkIsChecked) {
  FxFile ff;
  ff.pages.push_back(FxPage{});
  const Bytes good = fx_image(ff);
  for (int off : {0, 3, 6, 9, 12, 15, 20, 23}) {
    Bytes img = good;
    // Flips the case of one letter, such as 'V' to 'v', and leaves the rest of the header as it
    // was.
    img[off] ^= 0x20;
    fx_write(kPath, img);
    // Set by hand so that the check below shows a refused open leaving the state alone.
    f.state = 'C';
    EXPECT_EQ(rec_open(&f, kPath, work, sizeof work), REC_EMARKS) << off;
    EXPECT_EQ(f.state, 'C');
    EXPECT_EQ(f.ioError, REC_EMARKS);
  }
  // The untouched image opens, so the refusals above came from the changed letter alone.
  fx_write(kPath, good);
  ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
  EXPECT_EQ(rec_close(&f), REC_OK);
}

TEST_F(RecOpen, ClosedBlockRefusesOperations) {
  ASSERT_EQ(rec_create(&f, kPath, work, sizeof work), REC_OK);
  ASSERT_EQ(rec_close(&f), REC_OK);
  FieldDesc t[] = {{'E', 0, 0, 0, 0, nullptr}};
  // ix_next takes no index number as an argument, so the block is given one beforehand and the
  // closed state remains as the reason for the refusal.
  f.keyNo = 1;
  EXPECT_EQ(rec_close(&f), REC_ENOTOPEN);
  EXPECT_EQ(rec_find(&f, 1, "a", 'S', REC_FIND_EQ), REC_ENOTOPEN);
  EXPECT_EQ(rec_move(&f, 1, REC_MOVE_FIRST), REC_ENOTOPEN);
  EXPECT_EQ(rec_read(&f, t), REC_ENOTOPEN);
  EXPECT_EQ(ix_next(&f), REC_ENOTOPEN);
  // The state letter alone must not be enough to pass for an open file.
  RecFile blank{};
  blank.state = 'O';  // no marks
  EXPECT_EQ(ix_first(&blank), REC_ENOTOPEN);
  // A closed block opens again.
  EXPECT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
  EXPECT_EQ(rec_close(&f), REC_OK);
}

TEST_F(RecOpen, SharedModeNeedsByteRangeLocks) {
  ASSERT_EQ(rec_create_mode(&f, kPath, work, sizeof work, 'S'), REC_OK);
  EXPECT_EQ(f.mode, 'S');
  EXPECT_EQ(f.slot, 0);
  EXPECT_EQ(rec_close(&f), REC_OK);
  // Before DOS 3.10 there are none: every open is exclusive.
  dos_set_version(0x0300);
  // The request for shared mode succeeds but yields an exclusive block without a slot.
  EXPECT_EQ(rec_open_mode(&f, kPath, work, sizeof work, 'S'), REC_OK);
  // TearDown does not reset the version. The check above is an EXPECT, so this line runs even when
  // it fails.
  dos_set_version(0);
  EXPECT_EQ(f.mode, 'E');
  EXPECT_EQ(f.slot, -1);
  EXPECT_EQ(rec_close(&f), REC_OK);
  EXPECT_EQ(rec_open_mode(&f, kPath, work, sizeof work, 'X'), REC_EPARAM);
}

TEST_F(RecOpen, CloseAfterReadsWritesNothing) {
  // One entry per leaf puts "a" and "b" into two leaves under an internal root, so the step to the
  // next key has to read another page.
  FxFile ff = fx_tree_sorted({fx_key(1, "a", 1), fx_key(1, "b", 2)}, 1);
  Bytes img = fx_image(ff);
  fx_write(kPath, img);
  ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
  EXPECT_EQ(rec_move(&f, 1, REC_MOVE_FIRST), REC_OK);
  EXPECT_EQ(rec_move(&f, 1, REC_MOVE_NEXT), REC_OK);
  EXPECT_EQ(f.headerDirty, 0);
  DosFault fault;  // every write fails from now on
  // Comparing the bytes afterwards would not notice the same contents being written again; with
  // failing writes, a close that tried one would report it.
  dos_fault_set(fault);
  EXPECT_EQ(rec_close(&f), REC_OK);
  dos_fault_clear();
  EXPECT_EQ(fx_read(kPath), img);
}

TEST_F(RecOpen, PageWriteRaisesSerialByOneAtClose) {
  FxFile ff;
  ff.serial = 41;
  ff.pages.push_back(FxPage{});
  fx_write(kPath, fx_image(ff));
  ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
  uint8_t pg[PAGE_SIZE];
  ASSERT_EQ(pg_read(&f, 0, pg), REC_OK);
  // The page goes back unchanged, yet the write marks the header dirty, and the close then stores
  // serial 42.
  ASSERT_EQ(pg_write(&f, 0, pg), REC_OK);
  EXPECT_EQ(f.headerDirty, 1);
  ASSERT_EQ(rec_close(&f), REC_OK);
  EXPECT_EQ(get32(&fx_read(kPath)[HDR_SERIAL]), 42);
}

TEST_F(RecOpen, CloseKeepsBlockOpenWhenHeaderWriteFails) {
  ASSERT_EQ(rec_create(&f, kPath, work, sizeof work), REC_OK);
  // Gives the close something to write, so that it meets the fault. The block stays open after the
  // failure, and the second close can finish the work.
  f.headerDirty = 1;
  DosFault fault;
  dos_fault_set(fault);
  EXPECT_EQ(rec_close(&f), REC_EWRITE);
  EXPECT_EQ(f.ioError, REC_EWRITE);  // the journal could not be written
  EXPECT_EQ(f.state, 'O');
  dos_fault_clear();
  EXPECT_EQ(rec_close(&f), REC_OK);
}

// Eleven pages: the eleventh read recycles the least recently used buffer,
// and a dirty one is written back before it is reused.
TEST_F(RecOpen, CacheRecyclesLeastRecentlyUsed) {
  ASSERT_EQ(rec_set_cache_pages(CACHE_BUFFERS), REC_OK);
  FxFile ff;
  for (int i = 0; i < 12; i++) ff.pages.push_back(FxPage{});
  fx_write(kPath, fx_image(ff));
  ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
  // A negative fd marks an unused buffer. Comparing the page number is enough here because one
  // file is open.
  auto cached = [](int16_t page) {
    for (const CacheBuf& b : rec_engine.cache) {
      if (b.fd >= 0 && b.page == page) return true;
    }
    return false;
  };
  uint8_t pg[PAGE_SIZE];
  // Pages 0 to 9 fill all ten buffers, so the next new page has to displace one.
  for (int16_t n = 0; n < 10; n++) ASSERT_EQ(pg_read(&f, n, pg), REC_OK);
  ASSERT_EQ(pg_read(&f, 0, pg), REC_OK);  // page 0 used again: page 1 is now the oldest
  ASSERT_EQ(pg_read(&f, 10, pg), REC_OK);
  EXPECT_TRUE(cached(0));
  EXPECT_FALSE(cached(1));
  EXPECT_TRUE(cached(10));

  // A page held dirty (write policy 0) reaches the file only when recycled.
  f.writeMode = 0;
  ASSERT_EQ(pg_read(&f, 2, pg), REC_OK);
  put16(pg + PG_PREV, 1234);
  ASSERT_EQ(pg_write(&f, 2, pg), REC_OK);
  // Page 2 is block 3, as the header takes block 0.
  auto onDisk = [&]() { return get16(&fx_read(kPath)[3 * PAGE_SIZE + PG_PREV]); };
  EXPECT_EQ(onDisk(), -1);
  // These nine pages are all in the cache already, so nothing is recycled; reading them only makes
  // page 2 the least recently used.
  for (int16_t n : {3, 4, 5, 6, 7, 8, 9, 10, 0}) ASSERT_EQ(pg_read(&f, n, pg), REC_OK);
  EXPECT_EQ(onDisk(), -1);
  ASSERT_EQ(pg_read(&f, 11, pg), REC_OK);  // recycles the dirty page 2
  EXPECT_EQ(onDisk(), 1234);
  EXPECT_FALSE(cached(2));
  f.writeMode = 3;
  EXPECT_EQ(rec_close(&f), REC_OK);
  // Closing must release each buffer of the file. The cache is shared by all tests in the program,
  // which is also why its size is set back below.
  for (const CacheBuf& b : rec_engine.cache) EXPECT_EQ(b.fd, -1);
  ASSERT_EQ(rec_set_cache_pages(CACHE_DEFAULT_PAGES), REC_OK);
}

TEST_F(RecOpen, WriteThroughInExclusiveMode) {
  ASSERT_EQ(rec_create(&f, kPath, work, sizeof work), REC_OK);
  uint8_t pg[PAGE_SIZE];
  ASSERT_EQ(pg_read(&f, 0, pg), REC_OK);
  put16(pg + PG_PREV, 77);
  ASSERT_EQ(pg_write(&f, 0, pg), REC_OK);
  // Read from the file before the close: with the write mode that rec_create sets, pg_write itself
  // has to bring the page to disk.
  EXPECT_EQ(get16(&fx_read(kPath)[PAGE_SIZE + PG_PREV]), 77);
  // A write that fails leaves the cache holding what the file holds.
  DosFault fault;
  dos_fault_set(fault);
  put16(pg + PG_PREV, 88);
  EXPECT_EQ(pg_write(&f, 0, pg), REC_EWRITE);
  dos_fault_clear();
  // pg still holds 88 from the failed write, so the 77 checked next can only come from this read.
  ASSERT_EQ(pg_read(&f, 0, pg), REC_OK);
  EXPECT_EQ(get16(pg + PG_PREV), 77);
  EXPECT_EQ(rec_close(&f), REC_OK);
}

}  // namespace
