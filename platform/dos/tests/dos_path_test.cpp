// Tests of the drive map, path normalisation, case-insensitive resolution and
// the current directory.
#include "dos_temp.h"

namespace {

using DosDriveMap = DosTemp;
using DosPath = DosTemp;

TEST_F(DosDriveMap, MalformedMapsAreRefusedAndTheOldMapStays) {
  const char* bad[] = {
      "",         "C",      "C=",      "C=relative/dir", "CD=/tmp",
      "1=/tmp",   "C:/tmp", "=/tmp",   "C=/tmp;C=/x",    "C=/tmp/../etc",
      "C=/./tmp", ";;",     " C=/tmp", "C=/tmp;D",
  };
  for (const char* m : bad) {
    SCOPED_TRACE(m);
    EXPECT_EQ(dos_set_drive_map(m), -1);
    EXPECT_EQ(dos_last_error(), DOS_EINVDRIVE);
    std::string lp;
    // D: is the probe because none of the bad maps gives it a valid root. A map such as "C=/tmp;D"
    // that replaced the old one would lose D: and fail here.
    ASSERT_EQ(dos_resolve("D:\\", lp), 0);
    EXPECT_EQ(lp, d);
  }
}

TEST_F(DosDriveMap, AcceptedMapForms) {
  // Lower-case letters, repeated or trailing slashes, an empty entry and a final semicolon are all
  // accepted. The folder sub is never made, so a root need not exist when the map is set.
  std::string m = "c=" + c + "//;;d=" + d + "/sub/;";
  ASSERT_EQ(dos_set_drive_map(m.c_str()), 0);
  std::string full;
  ASSERT_EQ(dos_full_path("D:x", full), 0);
  EXPECT_EQ(full, "D:\\x");
  std::string lp;
  ASSERT_EQ(dos_resolve("c:\\", lp), 0);
  // The root was given with two trailing slashes, and the result must come back without them.
  EXPECT_EQ(lp, c);
  EXPECT_EQ(dos_resolve("E:\\x", lp), -1);
  EXPECT_EQ(dos_last_error(), DOS_EINVDRIVE);
}

TEST_F(DosDriveMap, EnvironmentMapAndItsAbsence) {
  const char* old = getenv("TAV_DRIVES");
  // The value is copied because setenv may invalidate the pointer from getenv; after this, old
  // only tells whether the variable was set.
  std::string saved = old ? old : "";
  // The root is relative, so dos_init fails. Unlike a refused dos_set_drive_map, this leaves no
  // drive usable, not even the C: that the fixture had mapped.
  setenv("TAV_DRIVES", "C=nowhere", 1);
  EXPECT_EQ(dos_init(), -1);
  EXPECT_EQ(dos_open("C:\\x", DOS_O_READ), -1);
  EXPECT_EQ(dos_last_error(), DOS_EINVDRIVE);
  EXPECT_FALSE(dos_exists("C:\\"));

  unsetenv("TAV_DRIVES");
  ASSERT_EQ(dos_init(), 0);
  std::string lp;
  ASSERT_EQ(dos_resolve("c:\\TMP", lp), 0);  // C: is the Linux root
  EXPECT_EQ(lp, "/tmp");

  setenv("TAV_DRIVES", map().c_str(), 1);
  ASSERT_EQ(dos_init(), 0);
  ASSERT_EQ(dos_resolve("C:\\", lp), 0);
  EXPECT_EQ(lp, c);
  // A variable that was unset is removed again, since setting it to "" would leave one that did
  // not exist before.
  if (old)
    setenv("TAV_DRIVES", saved.c_str(), 1);
  else
    unsetenv("TAV_DRIVES");
}

TEST_F(DosPath, FullPathNormalisation) {
  ASSERT_EQ(dos_mkdir("C:\\Work"), 0);
  ASSERT_EQ(dos_set_cwd("C:\\Work"), 0);
  // Relative names start from C:\Work, while D:rel starts from D:'s root. In "a/./b/../c" the dot
  // vanishes and ".." removes b, giving C:\Work\a\c. Apart from Work none of these folders is
  // made, so the result does not depend on what exists.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a\\b.txt", "C:\\Work\\a\\b.txt"},
      {"a/./b/../c", "C:\\Work\\a\\c"},
      {"..", "C:\\"},
      {"..\\..\\..\\x", "C:\\x"},
      {"\\top", "C:\\top"},
      {"c:rel", "C:\\Work\\rel"},
      {"D:rel", "D:\\rel"},
      {"d:\\..\\..", "D:\\"},
      {"C:\\A\\\\B\\", "C:\\A\\B"},
      {"NAME.", "C:\\Work\\NAME"},
      {".", "C:\\Work"},
  };
  for (const auto& k : cases) {
    std::string out;
    ASSERT_EQ(dos_full_path(k.in, out), 0) << k.in;
    EXPECT_EQ(out, k.out) << k.in;
  }
  // The place of the colon decides the error: in "a:b\c" it follows the first letter and names an
  // unmapped drive, in "C:\a\b:c" it is an illegal character in a name. The last entry holds a
  // real tab character.
  struct Bad {
    const char* in;
    int error;
  } bad[] = {
      {"", DOS_ENOPATH},       {"Q:\\x", DOS_EINVDRIVE},   {"C:\\a*b\\c", DOS_ENOPATH},
      {"x?.txt", DOS_ENOPATH}, {"a:b\\c", DOS_EINVDRIVE},  {"C:\\a\\b:c", DOS_ENOPATH},
      {"...\\x", DOS_ENOPATH}, {"tab\there", DOS_ENOPATH},
  };
  for (const auto& k : bad) {
    std::string out;
    EXPECT_EQ(dos_full_path(k.in, out), -1) << k.in;
    EXPECT_EQ(dos_last_error(), k.error) << k.in;
  }
  std::string out;
  // A null path is a bad call and gives DOS_EINVFUNC, unlike the empty string above, which gives
  // DOS_ENOPATH.
  EXPECT_EQ(dos_full_path(nullptr, out), -1);
  EXPECT_EQ(dos_last_error(), DOS_EINVFUNC);
}

TEST_F(DosPath, CaseInsensitiveResolution) {
  put("Mixed/Sub/File.TXT", "x");
  // The two names can exist side by side only on a case-sensitive file system, so the directory
  // under /tmp has to be on one.
  put("dup.txt");
  put("DUP.TXT");
  // "Dup.Txt" matches neither file exactly, so byte order decides: 'D' (0x44) sorts before 'd'
  // (0x64) and DUP.TXT is taken.
  struct Case {
    const char* dos;
    const char* linux_rel;
  } cases[] = {
      {"C:\\MIXED\\sub\\file.txt", "Mixed/Sub/File.TXT"},
      {"mixed/SUB/File.TXT", "Mixed/Sub/File.TXT"},
      {"dup.txt", "dup.txt"},  // exact case wins
      {"DUP.TXT", "DUP.TXT"},
      {"Dup.Txt", "DUP.TXT"},  // else the first byte-wise
      {"mixed\\sub\\..\\..\\DUP.txt", "DUP.TXT"},
  };
  for (const auto& k : cases) {
    std::string lp;
    ASSERT_EQ(dos_resolve(k.dos, lp), 0) << k.dos;
    EXPECT_EQ(lp, c + "/" + k.linux_rel) << k.dos;
  }
  std::string lp;
  EXPECT_EQ(dos_resolve("mixed\\nothere.txt", lp), -1);
  EXPECT_EQ(dos_last_error(), DOS_ENOFILE);
  // With true as the third argument the last name may be missing, but each folder before it must
  // exist; hence no path here rather than no file.
  EXPECT_EQ(dos_resolve("nodir\\file.txt", lp, true), -1);
  EXPECT_EQ(dos_last_error(), DOS_ENOPATH);
  EXPECT_EQ(dos_resolve("mixed\\sub\\file.txt\\x", lp, true), -1);  // a file as directory
  EXPECT_EQ(dos_last_error(), DOS_ENOPATH);
  // The existing folder comes back in its case on disk, the new name in the case given.
  ASSERT_EQ(dos_resolve("MIXED\\New.Dat", lp, true), 0);
  EXPECT_EQ(lp, c + "/Mixed/New.Dat");
}

TEST_F(DosPath, CreatedNamesKeepTheCaseGiven) {
  ASSERT_EQ(dos_mkdir("C:\\NewDir"), 0);
  int h = dos_create("c:\\newdir\\Data.Txt");
  ASSERT_GE(h, 0);
  ASSERT_EQ(dos_close(h), 0);
  EXPECT_TRUE(linux_exists(c + "/NewDir/Data.Txt"));
  // Creating an existing name in another case reuses that file.
  h = dos_create("NEWDIR\\DATA.TXT");
  ASSERT_GE(h, 0);
  ASSERT_EQ(dos_close(h), 0);
  // linux_exists compares names exactly, so a second file or folder made under the upper-case
  // spelling would show up here.
  EXPECT_FALSE(linux_exists(c + "/NewDir/DATA.TXT"));
  EXPECT_FALSE(linux_exists(c + "/NEWDIR"));
}

TEST_F(DosPath, DotDotStopsAtTheDriveRoot) {
  put("inside.txt", "in");
  std::string lp;
  // Each ".." at the root is dropped, which leaves C:\inside.txt; the relative form below must end
  // at the same file.
  ASSERT_EQ(dos_resolve("C:\\..\\..\\inside.txt", lp), 0);
  EXPECT_EQ(lp, c + "/inside.txt");
  ASSERT_EQ(dos_set_cwd("C:\\"), 0);
  ASSERT_EQ(dos_resolve("..\\..\\INSIDE.TXT", lp), 0);
  EXPECT_EQ(lp, c + "/inside.txt");
  // The sibling drive folder is not reachable from C: by climbing.
  EXPECT_EQ(dos_resolve("..\\d", lp), -1);
  int h = dos_create("..\\..\\escape.txt");
  ASSERT_GE(h, 0);
  ASSERT_EQ(dos_close(h), 0);
  EXPECT_TRUE(linux_exists(c + "/escape.txt"));
  EXPECT_FALSE(linux_exists(base + "/escape.txt"));
}

TEST_F(DosPath, CurrentDirectory) {
  put("Node1/x.txt");
  std::string cwd;
  ASSERT_EQ(dos_get_cwd(cwd), 0);
  EXPECT_EQ(cwd, "C:\\");  // the fixture starts in C:'s root

  ASSERT_EQ(dos_set_cwd("node1"), 0);
  ASSERT_EQ(dos_get_cwd(cwd), 0);
  // The DOS path keeps the case typed by the caller, while the Linux directory checked below has
  // the case on disk, Node1.
  EXPECT_EQ(cwd, "C:\\node1");
  EXPECT_TRUE(dos_exists("X.TXT"));
  char buf[PATH_MAX];
  ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
  // dos_set_cwd also moves the working directory of the process, and the remapping further down
  // depends on that.
  EXPECT_EQ(std::string(buf), c + "/Node1");

  EXPECT_EQ(dos_set_cwd("x.txt"), -1);
  EXPECT_EQ(dos_last_error(), DOS_ENOPATH);
  EXPECT_EQ(dos_set_cwd("C:\\none"), -1);
  EXPECT_EQ(dos_last_error(), DOS_ENOPATH);
  // Neither failed change, to a file or to a missing folder, may move the current directory.
  ASSERT_EQ(dos_get_cwd(cwd), 0);
  EXPECT_EQ(cwd, "C:\\node1");

  // At start: the Linux working directory mapped back, longest root first.
  std::string m = map() + ";E=" + c + "/Node1";
  // The process is still in c/Node1, which lies under the roots of both C: and E:. The longer root
  // wins, and as the directory is that root itself the result is E:\.
  ASSERT_EQ(dos_set_drive_map(m.c_str()), 0);
  ASSERT_EQ(dos_get_cwd(cwd), 0);
  EXPECT_EQ(cwd, "E:\\");
  // base is the parent of both roots and inside neither, so the new map falls back to C:\.
  ASSERT_EQ(chdir(base.c_str()), 0);  // outside every root
  ASSERT_EQ(dos_set_drive_map(map().c_str()), 0);
  ASSERT_EQ(dos_get_cwd(cwd), 0);
  EXPECT_EQ(cwd, "C:\\");
}

TEST_F(DosPath, FromLinux) {
  std::string m = map() + ";E=" + c + "/deep";
  ASSERT_EQ(dos_set_drive_map(m.c_str()), 0);
  // Roots match by whole folder names: "/deeper" starts with the text "/deep" but stays on C:.
  // Dots are resolved before the root is chosen, so "/a/../deep/./y" becomes "/deep/y" and lands
  // on E:.
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {c + "/a/b", "C:\\a\\b"},        {c + "/deep/x", "E:\\x"},
      {c + "/deeper", "C:\\deeper"},   {d, "D:\\"},
      {c + "/a/../deep/./y", "E:\\y"},
  };
  for (const auto& k : cases) {
    std::string out;
    ASSERT_EQ(dos_from_linux(k.in.c_str(), out), 0) << k.in;
    EXPECT_EQ(out, k.out) << k.in;
  }
  std::string out;
  // A path outside every root has no DOS name, and a relative one is refused too.
  EXPECT_EQ(dos_from_linux("/etc/passwd", out), -1);
  EXPECT_EQ(dos_from_linux("relative", out), -1);
}

}  // namespace
