// Tests of the calls by name: rename, delete, directories, file times and
// attributes, and the directory search with its filters and wildcards.
#include <fcntl.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <vector>

#include "dos_temp.h"

namespace {

using DosFile = DosTemp;
using DosFindTest = DosTemp;

// The rows run in order on one tree and build on each other: A.TXT becomes Dir/Moved.Txt, then
// Dir/MOVED.TXT, and moves along when DIR becomes Folder. Reordering or dropping a row breaks
// later rows and the checks after the loop.
TEST_F(DosFile, Rename) {
  put("A.TXT", "a");
  put("B.TXT", "b");
  put("Dir/inner.txt", "i");
  struct Case {
    const char* from;
    const char* to;
    int error;                // 0: succeeds
    const char* linux_after;  // present afterwards (relative to C:)
  } cases[] = {
      {"a.txt", "b.txt", DOS_EACCES, "A.TXT"},  // the target exists
      {"a.txt", "dir\\Moved.Txt", 0, "Dir/Moved.Txt"},
      {"dir\\moved.txt", "dir\\MOVED.TXT", 0, "Dir/MOVED.TXT"},  // case only
      {"none.txt", "x.txt", DOS_ENOFILE, "B.TXT"},
      {"b.txt", "nodir\\b.txt", DOS_ENOPATH, "B.TXT"},
      {"DIR", "Folder", 0, "Folder/inner.txt"},  // directories too
      {"b.txt", "D:\\b.txt", 0, "../d/b.txt"},
  };
  for (const auto& k : cases) {
    int r = dos_rename(k.from, k.to);
    if (k.error == 0) {
      EXPECT_EQ(r, 0) << k.from << " -> " << k.to << ": " << dos_last_error();
    } else {
      EXPECT_EQ(r, -1) << k.from << " -> " << k.to;
      EXPECT_EQ(dos_last_error(), k.error) << k.from << " -> " << k.to;
    }
    // Checked after failures as well, where the path names a file that must still be there, such
    // as A.TXT when the target exists. The path starts at the root of C:, so "../d/b.txt" reaches
    // the directory of D: beside it.
    EXPECT_TRUE(linux_exists(c + "/" + k.linux_after)) << k.linux_after;
  }
  // The case-only rename must leave a single entry, so the earlier spelling is gone. The "a" put
  // into A.TXT has been through three renames by now.
  EXPECT_FALSE(linux_exists(c + "/Folder/Moved.Txt"));
  EXPECT_EQ(slurp(c + "/Folder/MOVED.TXT"), "a");
}

// The replacement takes the target's name in one step: a reader that
// opened the old file still reads it whole (it was never cut or written),
// and the name never stands for nothing. What cannot be replaced stays.
TEST_F(DosFile, ReplacePutsTheSourceInPlaceOfTheTargetInOneStep) {
  // Writes a file below the Linux root of C:.
  auto write = [](const std::string& path, const char* content) {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes it, so
    // the content is in the file before the next setup step.
    std::ofstream(path, std::ios::binary) << content;
  };
  struct Case {
    const char* what;
    const char* target;  // DOS name of the target
    std::function<void(const std::string& c)> setup;
    int error;                 // 0: succeeds
    const char* linux_target;  // what C:\ then holds under the target's name
  };
  const Case cases[] = {
      {"over an installed file", "old.exe",
       [&](const std::string& c) { write(c + "/OLD.EXE", "old"); }, 0, "OLD.EXE"},
      {"over a read-only file", "ro.exe",
       [&](const std::string& c) {
         // Written before the chmod, because mode 0444 would refuse an ordinary user's open for
         // writing.
         write(c + "/RO.EXE", "old");
         chmod((c + "/RO.EXE").c_str(), 0444);
       },
       0, "RO.EXE"},
      {"over a link, which is replaced itself", "LINK.EXE",
       [&](const std::string& c) {
         write(c + "/aim.txt", "old");
         // A failing ASSERT_EQ returns from the lambda only, so the loop below would still go on
         // with this row.
         ASSERT_EQ(symlink((c + "/aim.txt").c_str(), (c + "/LINK.EXE").c_str()), 0);
       },
       0, "LINK.EXE"},
      {"a missing name", "NEW.EXE", [](const std::string&) {}, 0, "NEW.EXE"},
      {"a directory", "DIR",
       [&](const std::string& c) {
         mkdir((c + "/DIR").c_str(), 0755);
         write(c + "/DIR/x", "old");
       },
       DOS_EACCES, nullptr},
      {"in a missing directory", "NODIR\\X", [](const std::string&) {}, DOS_ENOPATH, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Made anew for each row: a replace that succeeds takes part.tmp away, one that fails leaves
    // it.
    put("part.tmp", "new");
    k.setup(c);
    std::string old_path = c + "/" + (k.linux_target != nullptr ? k.linux_target : "");
    // Opened before the replace, so the descriptor stays on the old file whatever the name stands
    // for later. For LINK.EXE the open follows the link and holds aim.txt; for NEW.EXE there is
    // nothing to open, old_fd is -1 and the read below is skipped.
    int old_fd = k.linux_target != nullptr ? open(old_path.c_str(), O_RDONLY) : -1;
    EXPECT_EQ(dos_replace("part.tmp", k.target), k.error == 0 ? 0 : -1);
    if (k.error != 0) {
      EXPECT_EQ(dos_last_error(), k.error);
      EXPECT_EQ(slurp(c + "/part.tmp"), "new");
    } else {
      EXPECT_FALSE(linux_exists(c + "/part.tmp"));
      struct stat st;
      // lstat does not follow links. With stat, a link left in place would pass as a regular file
      // too, because aim.txt is one.
      ASSERT_EQ(lstat(old_path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(slurp(old_path), "new");
    }
    if (old_fd >= 0) {
      char buf[8] = {};
      // The buffer is larger than the content, so a result of 3 also shows that the old file was
      // not extended. The zeroed rest ends the string for the comparison.
      EXPECT_EQ(pread(old_fd, buf, sizeof buf, 0), 3);
      EXPECT_STREQ(buf, "old");
      close(old_fd);
    }
    // Present from the link row onwards. Had the replace written through the link, aim.txt would
    // now hold "new".
    if (linux_exists(c + "/aim.txt")) {
      EXPECT_EQ(slurp(c + "/aim.txt"), "old");
    }
  }
  // Not a regular file as the source: nothing changes.
  ASSERT_EQ(mkdir((c + "/SRCDIR").c_str(), 0755), 0);
  // OLD.EXE has held "new" since the first row, so finding it there afterwards shows that the
  // refused call left the target alone.
  EXPECT_EQ(dos_replace("srcdir", "old.exe"), -1);
  EXPECT_EQ(dos_last_error(), DOS_EACCES);
  EXPECT_EQ(slurp(c + "/OLD.EXE"), "new");
}

// The bytes are durable before the name moves, the directory after.
TEST_F(DosFile, ReplaceFlushesTheFileBeforeAndItsDirectoryAfterTheRename) {
  put("Sub/part.tmp", "new");
  put("Sub/T.EXE", "old");
  // Recording starts after the files are put in place, so the events belong to the replace alone.
  dos_record(true);
  ASSERT_EQ(dos_replace("SUB\\PART.TMP", "SUB\\T.EXE"), 0);
  std::vector<DosIoEvent> events = dos_recorded();
  dos_record(false);
  // Must stop the test on a mismatch, since both elements are indexed below.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, DosIoEvent::kSync);
  // The file is synced under its temporary name, which it has only until the rename. Both paths
  // carry the stored spelling "Sub", although the call said "SUB".
  EXPECT_EQ(events[0].path, c + "/Sub/part.tmp");
  EXPECT_EQ(events[1].kind, DosIoEvent::kSync);
  EXPECT_EQ(events[1].path, c + "/Sub");
}

TEST_F(DosFile, DeleteAndDirectories) {
  put("ro.txt");
  chmod((c + "/ro.txt").c_str(), 0444);
  put("full/x");
  ASSERT_EQ(dos_mkdir("Empty"), 0);
  // Differs from the existing "Empty" in case only, so it counts as the same name.
  EXPECT_EQ(dos_mkdir("EMPTY"), -1);
  EXPECT_EQ(dos_last_error(), DOS_EACCES);
  EXPECT_EQ(dos_mkdir("none\\sub"), -1);
  EXPECT_EQ(dos_last_error(), DOS_ENOPATH);

  EXPECT_EQ(dos_delete("RO.TXT"), -1);
  EXPECT_EQ(dos_last_error(), DOS_EACCES);
  EXPECT_EQ(dos_delete("full"), -1);
  EXPECT_EQ(dos_last_error(), DOS_EACCES);
  EXPECT_EQ(dos_rmdir("FULL"), -1);
  EXPECT_EQ(dos_last_error(), DOS_EACCES);
  // The path exists but names a file, which is reported as a missing path and not as denied
  // access.
  EXPECT_EQ(dos_rmdir("full\\x"), -1);
  EXPECT_EQ(dos_last_error(), DOS_ENOPATH);
  ASSERT_EQ(dos_set_cwd("empty"), 0);
  // The current directory is refused even when named by its full path. Stepping back with ".." is
  // what lets the rmdir of "empty" succeed further down.
  EXPECT_EQ(dos_rmdir("C:\\Empty"), -1);
  EXPECT_EQ(dos_last_error(), DOS_ECURDIR);
  ASSERT_EQ(dos_set_cwd(".."), 0);
  EXPECT_EQ(dos_rmdir("C:\\"), -1);

  unsigned attr = 0;
  ASSERT_EQ(dos_get_attr("ro.txt", &attr), 0);
  EXPECT_EQ(attr, DOS_A_RDONLY);
  // Clearing the attribute is what makes the later delete work; the same call on RO.TXT was
  // refused above.
  ASSERT_EQ(dos_clear_readonly("ro.txt"), 0);
  ASSERT_EQ(dos_get_attr("ro.txt", &attr), 0);
  EXPECT_EQ(attr, DOS_A_NORMAL);
  ASSERT_EQ(dos_get_attr("full", &attr), 0);
  EXPECT_EQ(attr, DOS_A_SUBDIR);
  ASSERT_EQ(dos_delete("ro.txt"), 0);
  // The directory has to be emptied first, as rmdir refused it while x was inside.
  ASSERT_EQ(dos_delete("FULL\\X"), 0);
  ASSERT_EQ(dos_rmdir("full"), 0);
  ASSERT_EQ(dos_rmdir("empty"), 0);
  EXPECT_FALSE(dos_exists("full"));
  EXPECT_EQ(dos_delete("ro.txt"), -1);
  EXPECT_EQ(dos_last_error(), DOS_ENOFILE);
}

TEST_F(DosFile, LastWriteTime) {
  put("t.txt", "12345");
  const time_t when = 946684800;  // 2000-01-01 00:00:00 UTC
  // The time lies far in the past, so neither creating nor renaming the file now could produce it
  // by chance.
  ASSERT_EQ(dos_set_mtime("T.TXT", when), 0);
  time_t t = 0;
  ASSERT_EQ(dos_get_mtime("t.txt", &t), 0);
  EXPECT_EQ(t, when);
  EXPECT_EQ(dos_file_size("t.txt"), 5);
  EXPECT_EQ(dos_get_mtime("none", &t), -1);
  EXPECT_EQ(dos_last_error(), DOS_ENOFILE);
  EXPECT_EQ(dos_set_mtime("none", when), -1);
  EXPECT_EQ(dos_file_size("none"), -1);
  // A rename keeps the time, as the archive's generations need.
  ASSERT_EQ(dos_rename("t.txt", "t2.txt"), 0);
  ASSERT_EQ(dos_get_mtime("t2.txt", &t), 0);
  EXPECT_EQ(t, when);
}

// Returns the names in the order the search gives them. The loop ends at the first nonzero result,
// and by then the search must have cleared its state itself, so no dos_find_close is needed after
// running to the end.
std::vector<std::string> find_all(const char* pattern, unsigned attr) {
  std::vector<std::string> names;
  DosFind f;
  for (int r = dos_find_first(pattern, attr, &f); r == 0; r = dos_find_next(&f))
    names.push_back(f.name);
  EXPECT_EQ(f.state, nullptr);
  return names;
}

TEST_F(DosFindTest, AttributeFiltersAndWildcards) {
  put("Plain.txt", "12");
  put("noext");
  put("ro.TXT");
  chmod((c + "/ro.TXT").c_str(), 0444);
  put("Sub/inner.txt");
  put(".hidden");
  put(".hiddendir/x");
  using V = std::vector<std::string>;
  const unsigned all = DOS_A_NORMAL | DOS_A_RDONLY | DOS_A_SUBDIR;
  struct Case {
    const char* pattern;
    unsigned attr;
    V names;
  } cases[] = {
      {"*.*", DOS_A_NORMAL, {"Plain.txt", "noext"}},
      {"*.*", DOS_A_RDONLY, {"Plain.txt", "noext", "ro.TXT"}},
      {"*.*", DOS_A_SUBDIR, {"Plain.txt", "Sub", "noext"}},
      {"C:\\*.*", all, {"Plain.txt", "Sub", "noext", "ro.TXT"}},
      {"*", all, {"Plain.txt", "Sub", "noext", "ro.TXT"}},
      {"*.txt", all, {"Plain.txt", "ro.TXT"}},
      {"?LAIN.*", all, {"Plain.txt"}},
      {"*.", all, {"Sub", "noext"}},
      {"NOEXT", all, {"noext"}},
      {"sub\\*.*", all, {"inner.txt"}},
      {"SUB", DOS_A_SUBDIR, {"Sub"}},
  };
  // The lists are compared in order: byte order, capitals first, as in "Plain.txt", "Sub",
  // "noext", "ro.TXT". Ordinary files pass every filter used with "*.*", while read-only files and
  // directories appear only if their bit is set. The names with a leading dot are expected in no
  // row.
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << k.pattern << " attr " << k.attr);
    EXPECT_EQ(find_all(k.pattern, k.attr), k.names);
  }
  DosFind f;
  ASSERT_EQ(dos_find_first("plain.txt", DOS_A_NORMAL, &f), 0);
  EXPECT_EQ(f.size, 2);
  EXPECT_EQ(f.attr, DOS_A_NORMAL);
  // This search was not run to its end, so it has to be closed by hand.
  dos_find_close(&f);
  EXPECT_EQ(f.state, nullptr);
  EXPECT_EQ(dos_find_first("*.xyz", all, &f), -1);
  EXPECT_EQ(dos_last_error(), DOS_ENOFILE);
  EXPECT_EQ(dos_find_first("nodir\\*.*", all, &f), -1);
  EXPECT_EQ(dos_last_error(), DOS_ENOPATH);
  // The preceding dos_find_first failed, so there is no search to continue; this reports that no
  // more files are left.
  EXPECT_EQ(dos_find_next(&f), -1);
  EXPECT_EQ(dos_last_error(), DOS_ENOMORE);
}

}  // namespace
