// The mailbox file archive: generation names, the choice of the generation,
// and the reports of a move.
#include "framework/archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "service_fixture.h"

namespace {

// Exercises the archive's naming, its choice of a generation and its reports on the fixture's own
// drive. Each test puts files under the node directory, calls the archive, then compares the files
// left on disk with the messages the test host recorded. Generations are told apart by their text,
// and their age is set through the modification time.
const char* kNode = "C:\\NODE";
const char* kFile = "C:\\NODE\\mail_out.new";

struct Archive : ServiceTest {
  void SetUp() override {
    // The base set-up has to run first, since it resets the window layer and the task state and
    // gives the host its root directory; the node directory is then added for put to write into.
    ServiceTest::SetUp();
    ASSERT_EQ(dos_mkdir(kNode), 0);
  }
  static void put(const std::string& path, const std::string& text, time_t mtime = 0) {
    fx_write(path.c_str(), fx_text(text));
    // A time of 0 leaves the file with the time of its writing.
    if (mtime) dos_set_mtime(path.c_str(), mtime);
  }
  static std::string gen(int n) {
    char name[40];
    snprintf(name, sizeof name, "C:\\NODE\\ARCHIVE\\OUT_%02d.new", n);
    return name;
  }
  static std::string content(const std::string& path) {
    std::string t = file_text(path.c_str());
    // A missing file comes back as the marker uncut, so a comparison with the expected text fails
    // visibly instead of losing its last character.
    return t == "<none>" ? t : t.substr(0, t.size() - 1);  // without the NUL
  }
};

// The base name is matched without regard to case, and a name that is neither mail_out nor mail_in
// gets the prefix M. For a.b.c the base name is a and the extension .b.c, hence M_01.b.c; a path
// without a directory gives a relative result.
TEST(ArchiveName, PrefixByTheBaseNameAndTheExtensionAfterTheFirstDot) {
  struct Case {
    const char* path;
    int n;
    const char* name;
  } cases[] = {
      {"C:\\N\\mail_out.eml", 1, "C:\\N\\ARCHIVE\\OUT_01.eml"},
      {"C:\\N\\MAIL_OUT.NEW", 2, "C:\\N\\ARCHIVE\\OUT_02.NEW"},
      {"C:\\N\\mail_in.gbl", 3, "C:\\N\\ARCHIVE\\IN_03.gbl"},
      {"C:\\N\\MAIL_IN.new", 10, "C:\\N\\ARCHIVE\\IN_10.new"},
      {"C:\\N\\status.new", 99, "C:\\N\\ARCHIVE\\M_99.new"},
      {"C:\\N\\a.b.c", 1, "C:\\N\\ARCHIVE\\M_01.b.c"},
      {"C:\\N\\mailbox", 1, "C:\\N\\ARCHIVE\\M_01"},
      {"mail_in.new", 1, "ARCHIVE\\IN_01.new"},
  };
  for (const Case& c : cases) EXPECT_EQ(archive_generation_name(c.path, c.n), c.name) << c.path;
}

// A free number within the count wins over any age. With times 3000, 1000, 2000 and count 3
// nothing is free, so the lowest time picks generation 2; equal times go to the lowest number.
// With count 2, generation 3 is the oldest at 1000 but is not considered, and 4000 against 5000
// picks generation 2.
TEST_F(Archive, TheFirstFreeOrTheOldestGenerationIsTaken) {
  struct Case {
    const char* what;
    int16_t count;
    std::vector<time_t> present;  // mtime of generation 1, 2, ...; 0: missing
    int taken;
  } cases[] = {
      {"count 1, empty archive", 1, {}, 1},
      {"count 1, replaced every time", 1, {1000}, 1},
      {"count 3 with a gap", 3, {1000, 0, 3000}, 2},
      {"count 3 full, oldest in the middle", 3, {3000, 1000, 2000}, 2},
      {"count 3 full, equal times", 3, {2000, 2000, 2000}, 1},
      {"count 2, a third generation beyond it left alone", 2, {5000, 4000, 1000}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Generations left by the previous case would fill gaps that this case relies on.
    std::filesystem::remove_all(dir.root + "/NODE/ARCHIVE");
    ASSERT_EQ(dos_mkdir("C:\\NODE\\ARCHIVE"), 0);
    for (size_t i = 0; i < c.present.size(); i++) {
      if (c.present[i])
        put(gen(static_cast<int>(i) + 1), "old " + std::to_string(i + 1), c.present[i]);
    }
    put(kFile, "new");
    // The record is emptied for each case so that the count of one message below covers this move
    // alone.
    host.clear_record();
    EXPECT_EQ(move_to_archive(kFile, c.count), 1);
    EXPECT_FALSE(dos_exists(kFile));
    EXPECT_EQ(content(gen(c.taken)), "new");
    // Every other generation present, including one beyond the count, must still hold its own
    // text.
    for (size_t i = 0; i < c.present.size(); i++) {
      if (c.present[i] && static_cast<int>(i) + 1 != c.taken) {
        EXPECT_EQ(content(gen(static_cast<int>(i) + 1)), "old " + std::to_string(i + 1));
      }
    }
    ASSERT_EQ(host.messages.size(), 1u);
    const TestHostMessage& m = host.messages[0];
    EXPECT_EQ(m.number, 225);
    EXPECT_EQ(m.kind, 0);
    EXPECT_EQ(m.location, 0);
    EXPECT_EQ(m.text1, kFile);
    EXPECT_EQ(m.text2, gen(c.taken));
    EXPECT_EQ(m.style, -1);
  }
}

// Both files get number 01 because a generation of another extension does not occupy the number.
// The set-up makes no ARCHIVE directory, so the first move has to create it and the second finds
// it there.
TEST_F(Archive, TheArchiveDirectoryIsMadeAndExtensionsKeepTheirOwnGenerations) {
  put("C:\\NODE\\mail_in.new", "new");
  put("C:\\NODE\\mail_in.eml", "eml");
  EXPECT_EQ(move_to_archive("C:\\NODE\\mail_in.new", 3), 1);
  EXPECT_EQ(move_to_archive("C:\\NODE\\mail_in.eml", 3), 1);
  EXPECT_EQ(content("C:\\NODE\\ARCHIVE\\IN_01.new"), "new");
  EXPECT_EQ(content("C:\\NODE\\ARCHIVE\\IN_01.eml"), "eml");
}

TEST_F(Archive, CountsOutOfRangeAreReportedAndNothingMoves) {
  put(kFile, "new");
  for (int16_t count : {0, 100}) {
    host.clear_record();
    EXPECT_EQ(move_to_archive(kFile, count), 0);
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_EQ(host.messages[0].number, 315);
    EXPECT_EQ(host.messages[0].kind, 0);
    EXPECT_EQ(host.messages[0].text1, kFile);
    EXPECT_EQ(host.messages[0].style, -1);
  }
  EXPECT_EQ(content(kFile), "new");
  // A refused count must leave no trace, so the check has to come before the directory is made.
  EXPECT_FALSE(dos_exists("C:\\NODE\\ARCHIVE"));
}

// A file in the archive directory's place, or a link there (to a directory
// elsewhere, which would take the file out of the node): reported, and the
// file stays where it is.
TEST_F(Archive, AnArchiveDirectoryThatCannotBeMadeIsReported) {
  std::string node;
  // symlink, mkdir and remove take Linux paths, so the DOS path is resolved first; OUTSIDE then
  // lies beside the node directory, not in it.
  ASSERT_EQ(dos_resolve(kNode, node), 0);
  std::string outside = node + "/../OUTSIDE";
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  struct Case {
    const char* what;
    void (*make)(const std::string& node, const std::string& outside);
  } cases[] = {
      {"a file", [](const std::string&,
                    const std::string&) { put("C:\\NODE\\ARCHIVE", "a file in the way"); }},
      {"a link to a directory",
       [](const std::string& n, const std::string& o) {
         ASSERT_EQ(symlink(o.c_str(), (n + "/ARCHIVE").c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host.clear_record();
    // Clears the obstacle of the previous case. On a link, remove deletes the link itself and
    // leaves its target; in the first round there is nothing to delete, so the result is ignored.
    remove((node + "/ARCHIVE").c_str());
    c.make(node, outside);
    put(kFile, "new");
    EXPECT_EQ(move_to_archive(kFile, 3), 0);
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_EQ(host.messages[0].number, 274);
    EXPECT_EQ(host.messages[0].kind, 3);
    EXPECT_EQ(host.messages[0].location, 0);
    EXPECT_EQ(host.messages[0].text1, "C:\\NODE\\ARCHIVE");
    EXPECT_EQ(host.messages[0].style, 0x1000);
    EXPECT_EQ(content(kFile), "new");
    // rmdir succeeds only on an empty directory, which proves that nothing was moved through the
    // link. The directory is made again for the next case.
    EXPECT_EQ(rmdir(outside.c_str()), 0) << "the directory outside is no longer empty";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  }
}

// The source file is never written, so the rename must fail. With count 1 the existing generation
// is the one chosen for replacement, and its text must survive: it may not be lost before the new
// file has taken its place.
TEST_F(Archive, AFailedRenameIsReportedAndKeepsTheOldestGeneration) {
  ASSERT_EQ(dos_mkdir("C:\\NODE\\ARCHIVE"), 0);
  put(gen(1), "old 1", 1000);
  host.answers = {1};
  EXPECT_EQ(move_to_archive(kFile, 1), 0);  // there is no mail_out.new
  ASSERT_EQ(host.messages.size(), 1u);
  const TestHostMessage& m = host.messages[0];
  EXPECT_EQ(m.number, 327);
  EXPECT_EQ(m.kind, 3);
  EXPECT_EQ(m.text1, kFile);
  EXPECT_EQ(m.text2, gen(1));
  EXPECT_EQ(m.style, 0x1000);
  EXPECT_EQ(content(gen(1)), "old 1");
  host.clear_record();
  // The caller's style reaches the report unchanged: 5 here, where the move above reported with
  // 0x1000.
  EXPECT_EQ(rename_with_notice("C:\\NODE\\none", "C:\\NODE\\other", 5), 0);
  EXPECT_EQ(host.messages.at(0).style, 5);
}

}  // namespace
