// Tests of a file's figures: what rec_stat reads from the header and pages of
// a file laid out by hand.
#include <gtest/gtest.h>

#include "dos.h"
#include "fixture.h"
#include "recfile.h"

namespace {

const char* kPath = "C:\\DB.TAV";

TEST(RecStat, HeaderValuesAndPagesByKind) {
  FxDir dir;
  // Four leaves under a three-way fan-out: two internal pages and a root.
  std::vector<FxLeaf> leaves;
  int32_t leafBytes = 0;
  for (int l = 0; l < 4; ++l) {
    std::vector<FxEntry> entries;
    for (int i = 0; i <= l; ++i) {
      entries.push_back(fx_key(1, std::string(1, static_cast<char>('a' + l)) + std::to_string(i),
                               10 * l + i + 1));
      leafBytes += static_cast<int32_t>(fx_entry_bytes(entries.back(), false).size());
    }
    leaves.push_back(entries);
  }
  FxFile image = fx_tree(leaves);
  image.nextRecNo = 41;
  image.serial = 1234567;
  fx_write(kPath, fx_image(image));

  RecFile f;
  uint8_t work[256];
  ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
  ASSERT_EQ(rec_find(&f, 1, "c1", 'S', REC_FIND_EQ), REC_OK);
  int32_t current = f.curRecord;
  RecStat s{};
  ASSERT_EQ(rec_stat(&f, &s), REC_OK);
  EXPECT_EQ(s.root, image.root);
  EXPECT_EQ(s.height, 3);
  EXPECT_EQ(s.nextFreePage, static_cast<int16_t>(image.pages.size()));
  EXPECT_EQ(s.nextRecNo, 41);
  EXPECT_EQ(s.serial, 1234567);
  EXPECT_EQ(s.pagesWritten, f.pagesWritten);
  EXPECT_EQ(s.leafPages, 4);
  EXPECT_EQ(s.internalPages, 3);
  EXPECT_EQ(s.leafBytesUsed, leafBytes);
  EXPECT_EQ(s.leafBytesRoom, 4 * 1012);
  // Only read: the cursor still stands where the find left it.
  EXPECT_EQ(f.curRecord, current);
  ASSERT_EQ(rec_move(&f, 1, REC_MOVE_NEXT), REC_OK);
  EXPECT_STREQ(f.key, "c2");
  ASSERT_EQ(rec_close(&f), REC_OK);
  EXPECT_EQ(rec_stat(&f, &s), REC_ENOTOPEN);
}

TEST(RecStat, AFileCutShortGivesTheReadCodeAndLeavesTheFigures) {
  FxDir dir;
  FxFile image = fx_tree({{{fx_key(1, "a", 1)}}, {{fx_key(1, "b", 2)}}});
  image.reserve = 0;
  Bytes bytes = fx_image(image);
  fx_write(kPath, bytes);
  RecFile f;
  uint8_t work[256];
  ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
  // After the open the file loses everything behind its first page.
  int fd = dos_open(kPath, DOS_O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(dos_seek(fd, 2048, DOS_SEEK_SET), 2048);
  ASSERT_EQ(dos_write(fd, "", 0), 0);
  dos_close(fd);
  RecStat s{};
  s.root = -5;
  int16_t r = rec_stat(&f, &s);
  EXPECT_LT(r, 0);
  EXPECT_EQ(f.status, r);
  EXPECT_EQ(s.root, -5);
  rec_close(&f);
}

}  // namespace
