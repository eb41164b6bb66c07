// Files opened inside a directory without following a link: what is looked
// up is what is opened, checked and read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "dos.h"
#include "dos_temp.h"

namespace {

class DosInside : public DosTemp {
 protected:
  void SetUp() override {
    DosTemp::SetUp();
    put("kit/Sub/File.txt", "inside");
    put("kit/plain.txt", "plain");
    put("secret.txt", "secret");
  }

  // The whole content behind a handle, which is closed.
  static std::string read_all(int h) {
    std::string out;
    char buf[64];
    for (int32_t n; (n = dos_read(h, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    dos_close(h);
    return out;
  }
};

TEST_F(DosInside, OpensAPlainFileBelowTheDirectoryByItsDosName) {
  int h = dos_open_inside("C:\\KIT", "SUB\\FILE.TXT", DOS_O_READ);
  ASSERT_GE(h, 0) << dos_last_error();
  DosFileInfo info;
  ASSERT_EQ(dos_handle_info(h, &info), 0);
  EXPECT_TRUE(info.regular);
  EXPECT_FALSE(info.directory);
  EXPECT_EQ(info.links, 1u);
  EXPECT_EQ(info.size, 6);
  EXPECT_EQ(info.owner, geteuid());
  EXPECT_EQ(read_all(h), "inside");
}

TEST_F(DosInside, RefusesLinksNamesLeavingTheDirectoryAndWhatIsNoFile) {
  ASSERT_EQ(symlink((c + "/secret.txt").c_str(), (c + "/kit/link.txt").c_str()), 0);
  // A link that stays inside the directory is refused as well.
  ASSERT_EQ(symlink("plain.txt", (c + "/kit/near.txt").c_str()), 0);
  ASSERT_EQ(symlink(c.c_str(), (c + "/kit/up").c_str()), 0);
  ASSERT_EQ(mkfifo((c + "/kit/pipe").c_str(), 0600), 0);
  struct Case {
    const char* path;
    int error;
  };
  const Case cases[] = {
      {"link.txt", DOS_EACCES},
      {"near.txt", DOS_EACCES},
      {"UP\\secret.txt", DOS_EACCES},
      {"up\\kit\\plain.txt", DOS_EACCES},
      {"..\\secret.txt", DOS_ENOPATH},
      {"Sub\\..\\..\\secret.txt", DOS_ENOPATH},
      {"\\secret.txt", DOS_ENOPATH},
      {"C:\\secret.txt", DOS_ENOPATH},
      {"", DOS_ENOPATH},
      {"missing.txt", DOS_ENOFILE},
      {"nodir\\x.txt", DOS_ENOPATH},
      {"plain.txt\\x", DOS_EACCES},
      {"pipe", DOS_EACCES},
      {"Sub", DOS_EACCES},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.path);
    int h = dos_open_inside("C:\\KIT", t.path, DOS_O_READ);
    EXPECT_EQ(h, -1);
    if (h >= 0) dos_close(h);
    EXPECT_EQ(dos_last_error(), t.error);
  }
}

// A hard link is a regular file inside the directory: the caller sees its
// link count on the handle and decides.
TEST_F(DosInside, AHardLinkShowsItsLinkCount) {
  ASSERT_EQ(link((c + "/secret.txt").c_str(), (c + "/kit/hard.txt").c_str()), 0);
  int h = dos_open_inside("C:\\KIT", "hard.txt", DOS_O_READ);
  ASSERT_GE(h, 0);
  DosFileInfo info;
  ASSERT_EQ(dos_handle_info(h, &info), 0);
  EXPECT_EQ(info.links, 2u);
  dos_close(h);
}

// The file opened is the file read: swapped for a link after the open, the
// handle still reads what it was opened on; swapped before, it is refused.
TEST_F(DosInside, AFileSwappedForALinkIsNeverReadThroughIt) {
  int h = dos_open_inside("C:\\KIT", "plain.txt", DOS_O_READ);
  ASSERT_GE(h, 0);
  ASSERT_EQ(rename((c + "/kit/plain.txt").c_str(), (c + "/kit/old.txt").c_str()), 0);
  ASSERT_EQ(symlink((c + "/secret.txt").c_str(), (c + "/kit/plain.txt").c_str()), 0);
  EXPECT_EQ(read_all(h), "plain");
  EXPECT_EQ(dos_open_inside("C:\\KIT", "plain.txt", DOS_O_READ), -1);
  EXPECT_EQ(dos_last_error(), DOS_EACCES);
}

TEST_F(DosInside, StatDescribesTheEntryItselfAndAStreamReadsAHandle) {
  ASSERT_EQ(symlink((c + "/kit/Sub").c_str(), (c + "/kit/dirlink").c_str()), 0);
  DosFileInfo info;
  ASSERT_EQ(dos_stat_inside("C:\\KIT", "sub", &info), 0);
  EXPECT_TRUE(info.directory);
  ASSERT_EQ(dos_stat_inside("C:\\KIT", "DIRLINK", &info), 0);
  EXPECT_FALSE(info.directory);
  EXPECT_FALSE(info.regular);
  EXPECT_EQ(dos_stat_inside("C:\\KIT", "dirlink\\File.txt", &info), -1);
  EXPECT_EQ(dos_last_error(), DOS_EACCES);

  put("kit/lines.txt", "one\r\ntwo\r\n");
  int h = dos_open_inside("C:\\KIT", "lines.txt", DOS_O_READ);
  ASSERT_GE(h, 0);
  EXPECT_EQ(dos_fdopen(h, "w"), nullptr);  // the handle stays the caller's
  DosFile* f = dos_fdopen(h, "rt");
  ASSERT_NE(f, nullptr);
  char line[16];
  ASSERT_NE(dos_fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "one\n");
  ASSERT_NE(dos_fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "two\n");
  EXPECT_EQ(dos_fgets(line, sizeof line, f), nullptr);
  EXPECT_EQ(dos_fclose(f), 0);
  EXPECT_EQ(dos_close(h), -1);  // closed with the stream
}

// A listing names every entry as it is, links and pipes included, and is
// itself never made through a link.
TEST_F(DosInside, ListingDescribesEachEntryWithoutFollowingIt) {
  put("kit/.hidden", "h");
  ASSERT_EQ(symlink((c + "/secret.txt").c_str(), (c + "/kit/link.txt").c_str()), 0);
  ASSERT_EQ(mkfifo((c + "/kit/pipe").c_str(), 0600), 0);
  std::vector<DosDirEntry> entries;
  ASSERT_EQ(dos_list_inside("C:\\", "KIT", &entries), 0) << dos_last_error();
  struct Want {
    const char* name;
    bool regular;
    bool directory;
  };
  const Want want[] = {{".hidden", true, false},
                       {"Sub", false, true},
                       {"link.txt", false, false},
                       {"pipe", false, false},
                       {"plain.txt", true, false}};
  ASSERT_EQ(entries.size(), std::size(want));
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(entries[i].name, want[i].name);
    EXPECT_EQ(entries[i].info.regular, want[i].regular);
    EXPECT_EQ(entries[i].info.directory, want[i].directory);
  }
  ASSERT_EQ(symlink((c + "/kit").c_str(), (c + "/linked").c_str()), 0);
  EXPECT_EQ(dos_list_inside("C:\\", "LINKED", &entries), -1);
  EXPECT_EQ(dos_last_error(), DOS_EACCES);
  EXPECT_EQ(dos_list_inside("C:\\", "KIT\\PLAIN.TXT", &entries), -1);
  EXPECT_EQ(dos_list_inside("C:\\", "NONE", &entries), -1);
  EXPECT_EQ(dos_last_error(), DOS_ENOFILE);
}

}  // namespace
