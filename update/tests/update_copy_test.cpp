// The copy phase: which kit files are installed where, expanded, skipped or
// appended, the re-pathing of a trading-partner kit's data tree, the
// failures that end the run, and the kit entries that are never followed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/win/desktop.h"
#include "update/tests/update_fixture.h"
#include "update/update.h"

namespace {

// The log is cleared after the base setup, so the message boxes a test counts are its own. Network
// kits get C:\DATA as their data directory and partner kits C:\PRODUCT\DATA, which keeps the two
// targets apart.
struct CopyTest : UpdateTest {
  void SetUp() override {
    UpdateTest::SetUp();
    win_desktop_log_clear();
  }
  void network_kit() { start_phase(KIT_NETWORK, PHASE_COPY, "C:\\DATA"); }
  // The names are filled in after the phase is started; a test that needs another name overwrites
  // it after this call.
  void partner_kit() {
    start_phase(KIT_PARTNER, PHASE_COPY, "C:\\PRODUCT\\DATA");
    snprintf(update_run.networkName, sizeof update_run.networkName, "NETA");
    snprintf(update_run.partnerName, sizeof update_run.partnerName, "TP01");
  }
};

// The installed file must be strictly older to be replaced; equal times count as up to date. A
// skipped file is not a failure, so the phase succeeds in all four cases.
TEST_F(CopyTest, AFileIsInstalledOnlyOverAnOlderOne) {
  struct Case {
    const char* what;
    long installedAge;  // seconds the installed file is older than the kit's; none: -1000000
    bool copied;
  };
  const Case cases[] = {
      {"not installed", -1000000, true},
      {"installed older", 60, true},
      {"installed as old", 0, false},
      {"installed newer", -60, false},
  };
  // A fixed time in the past, so that a target left with its time of writing would be noticed
  // below.
  const time_t kitTime = 1700000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the file installed by the previous case, which would otherwise spoil the case
    // without one.
    std::filesystem::remove_all(root + "/TAV/APP");
    write_file("C:\\KIT\\TAVII\\APP\\A.DLL", "new");
    set_time("C:\\KIT\\TAVII\\APP\\A.DLL", kitTime);
    if (c.installedAge != -1000000) {
      write_file("C:\\TAV\\APP\\A.DLL", "old");
      // A positive age sets the installed file back: 60 gives kitTime - 60, older than the kit's,
      // and -60 gives kitTime + 60, newer.
      set_time("C:\\TAV\\APP\\A.DLL", kitTime - c.installedAge);
    }
    network_kit();
    EXPECT_EQ(copy_kit_files(), 1);
    // After copying, a network kit goes on to the deletions.
    EXPECT_EQ(update_run.phase, PHASE_DELETE);
    EXPECT_EQ(file("C:\\TAV\\APP\\A.DLL"), c.copied ? "new" : "old");
    EXPECT_EQ(update_run.oldFileSkipped, !c.copied);
    // The skip shows on the progress window's third line.
    EXPECT_EQ(win_canvas_read(update_window, 95, 140, 22),
              c.copied ? std::string(22, ' ') : "** old file skipped **");
    // An installed file keeps the kit file's time.
    if (c.copied) {
      // Without this a second run of the same kit could not recognize the file as up to date.
      EXPECT_EQ(file_time("C:\\TAV\\APP\\A.DLL"), kitTime);
    }
  }
  EXPECT_TRUE(desktop_boxes().empty());
}

TEST_F(CopyTest, CompressedFilesAreExpandedUnderTheirFullName) {
  write_file("C:\\KIT\\TAVII\\FOO.EX_", lz_fixture("FOO.EX_"));
  write_file("C:\\KIT\\TAVII\\PLAIN.TX_", lz_fixture("PLAIN.TX_"));
  write_file("C:\\KIT\\TAVII\\SUB\\LINES.TXT_", lz_fixture("LINES.TXT_"));
  network_kit();
  ASSERT_EQ(copy_kit_files(), 1);
  EXPECT_EQ(file("C:\\TAV\\FOO.EXE"), lz_fixture("FOO.EXE"));
  EXPECT_FALSE(exists("C:\\TAV\\FOO.EX_"));
  EXPECT_EQ(file("C:\\TAV\\PLAIN.TX_"), lz_fixture("PLAIN.TX_"));
  EXPECT_EQ(file("C:\\TAV\\SUB\\LINES.TXT"), lz_fixture("LINES.TXT"));

  // The time is compared with the installed FOO.EXE, the kit file's own time.
  write_file("C:\\TAV\\FOO.EXE", "mine");
  // Ten seconds newer than the kit file, so it must be kept. Were the time looked up under
  // FOO.EX_, no installed file would be found and this one would be overwritten.
  set_time("C:\\TAV\\FOO.EXE", file_time("C:\\KIT\\TAVII\\FOO.EX_") + 10);
  network_kit();
  ASSERT_EQ(copy_kit_files(), 1);
  EXPECT_EQ(file("C:\\TAV\\FOO.EXE"), "mine");
}

TEST_F(CopyTest, TheProductsOwnDatabasesAreNeverCopiedAndMsglinkIsAppended) {
  // Both letter cases, the compressed names and the journals are covered, in the program tree as
  // well as deep in the data tree.
  for (const char* name : {"S.TAV", "e.tav", "S.TA_", "E.TA_", "S.TAV.JNL", "e.tav.jnl"}) {
    write_file(std::string("C:\\KIT\\TAVII\\SYSTEM\\") + name, "kit");
    write_file(std::string("C:\\KIT\\EDATA\\DEEP\\") + name, "kit");
  }
  // Differs from S.TAV by one more character, which shows that whole names are compared and not
  // their beginnings.
  write_file("C:\\KIT\\TAVII\\SYSTEM\\S.TAV2", "kit");
  write_file("C:\\KIT\\TAVII\\msglink", "two\r\n");
  // The trailing dot is not part of the DOS name, so the target is C:\DATA\MSGLINK.
  write_file("C:\\KIT\\EDATA\\MSGLINK.", "data\r\n");
  write_file("C:\\TAV\\msglink", "one\r\n");
  // Much newer than the kit's: the append does not look at times.
  set_time("C:\\TAV\\msglink", file_time("C:\\KIT\\TAVII\\msglink") + 100000);
  // The second run shows that appending is repeated: the kit's line is added again.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    network_kit();
    ASSERT_EQ(copy_kit_files(), 1);
  }
  EXPECT_EQ(file("C:\\TAV\\msglink"), "one\r\ntwo\r\ntwo\r\n");
  EXPECT_EQ(file("C:\\DATA\\MSGLINK"), "data\r\ndata\r\n");  // made by the first run
  EXPECT_EQ(file("C:\\TAV\\SYSTEM\\S.TAV2"), "kit");
  for (const char* name : {"S.TAV", "e.tav", "S.TA_", "E.TA_", "S.TAV.JNL", "e.tav.jnl"}) {
    EXPECT_FALSE(exists(std::string("C:\\TAV\\SYSTEM\\") + name)) << name;
    EXPECT_FALSE(exists(std::string("C:\\DATA\\DEEP\\") + name)) << name;
  }
}

// The first directory below the data directory is replaced by the installed network's name and the
// second by the partner's. What lies deeper keeps its name, and a file directly in the data
// directory is not moved.
TEST_F(CopyTest, APartnerKitsDataTreeGoesUnderTheInstalledNetworkAndPartner) {
  struct Case {
    const char* target;
    const char* repathed;
  };
  const Case cases[] = {
      {"C:\\PRODUCT\\DATA\\A.TXT", "C:\\PRODUCT\\DATA\\A.TXT"},
      {"C:\\PRODUCT\\DATA\\X\\B.TXT", "C:\\PRODUCT\\DATA\\NETA\\B.TXT"},
      {"C:\\PRODUCT\\DATA\\X\\Y\\C.TXT", "C:\\PRODUCT\\DATA\\NETA\\TP01\\C.TXT"},
      {"C:\\PRODUCT\\DATA\\X\\Y\\Z\\E.TXT", "C:\\PRODUCT\\DATA\\NETA\\TP01\\Z\\E.TXT"},
  };
  partner_kit();
  // The result depends on the data directory and the two names in update_run, so partner_kit() has
  // to run first.
  for (const Case& c : cases) EXPECT_EQ(repath_target(c.target), c.repathed) << c.target;

  // The directories are made as the files need them.
  make_dir("C:\\PRODUCT\\DATA");
  // Made beforehand because a partner kit does not create directories in the program tree; the
  // next test shows the failure when one is missing.
  make_dir("C:\\TAV\\APP");
  write_file("C:\\KIT\\TAVII\\APP\\P.EXE", "p");
  write_file("C:\\KIT\\D\\A.TXT", "a");
  write_file("C:\\KIT\\D\\ANYNET\\ANYTP\\X.DAT", "x");
  write_file("C:\\KIT\\D\\ANYNET\\ANYTP\\Z\\E.TXT", "e");
  partner_kit();
  ASSERT_EQ(copy_kit_files(), 1);
  // A partner kit goes straight on to the merge, where a network kit would go to the deletions.
  EXPECT_EQ(update_run.phase, PHASE_MERGE);
  EXPECT_EQ(update_run.stepCount, 1);
  EXPECT_EQ(file("C:\\TAV\\APP\\P.EXE"), "p");
  EXPECT_EQ(file("C:\\PRODUCT\\DATA\\A.TXT"), "a");
  EXPECT_EQ(file("C:\\PRODUCT\\DATA\\NETA\\TP01\\X.DAT"), "x");
  EXPECT_EQ(file("C:\\PRODUCT\\DATA\\NETA\\TP01\\Z\\E.TXT"), "e");
  // The kit's own directory names must not appear in the product.
  EXPECT_FALSE(exists("C:\\PRODUCT\\DATA\\ANYNET"));
}

TEST_F(CopyTest, AFileThatCannotBeInstalledEndsThePhaseWithItsMessage) {
  std::string damaged = lz_fixture("LINES.TXT_");
  // Cutting the file in half leaves the header intact, so the fault shows only while the data is
  // expanded.
  damaged.resize(damaged.size() / 2);
  struct Case {
    const char* what;
    UpdateKitKind kind;
    const char* file;  // below the kit's TAVII
    std::string content;
    const char* message;
  };
  // In the second case B stands in the header where the format has A for its compression method.
  // The text is joined from pieces because B, being a hex digit, would otherwise be read as part
  // of the \x33 escape.
  const Case cases[] = {
      {"a damaged compressed file", KIT_NETWORK, "B\\BAD.TX_", damaged,
       "Could not read source file C:\\KIT\\TAVII\\B\\BAD.TX_."},
      {"an unknown compression", KIT_NETWORK, "B\\ALG.TX_",
       std::string("SZDD\x88\xF0\x27\x33") + "BX" + std::string(8, '\0'),
       "Invalid compress algorithm in C:\\KIT\\TAVII\\B\\ALG.TX_."},
      {"a directory the product lacks", KIT_PARTNER, "NEWDIR\\N.EXE", "n",
       "Could not open target file C:\\TAV\\NEWDIR\\N.EXE for writing."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root + "/KIT/TAVII");
    // A.TXT and Z.TXT lie before and after the failing entry in copying order, so they show where
    // the phase stopped.
    write_file("C:\\KIT\\TAVII\\A.TXT", "a");
    write_file(std::string("C:\\KIT\\TAVII\\") + c.file, c.content);
    write_file("C:\\KIT\\TAVII\\Z.TXT", "z");
    // Both data trees are supplied, EDATA for a network kit and D for a partner kit, so whichever
    // kind runs has data that must not be copied.
    write_file("C:\\KIT\\EDATA\\D.TXT", "d");
    write_file("C:\\KIT\\D\\D.TXT", "d");
    win_desktop_log_clear();
    start_phase(c.kind, PHASE_COPY, "C:\\DATA");
    EXPECT_EQ(copy_kit_files(), 0);
    EXPECT_TRUE(update_run.copyFailed);
    ASSERT_EQ(desktop_boxes().size(), 1u);
    EXPECT_EQ(desktop_boxes()[0].text, c.message);
    EXPECT_EQ(desktop_boxes()[0].style & MB_ICONMASK, MB_ICONSTOP);
    // What came before stays; nothing after the failure is copied.
    EXPECT_EQ(file("C:\\TAV\\A.TXT"), "a");
    EXPECT_FALSE(exists("C:\\TAV\\Z.TXT"));
    EXPECT_FALSE(exists("C:\\DATA\\D.TXT"));
    // Otherwise the next case would find this A.TXT and pass without copying its own.
    std::filesystem::remove(root + "/TAV/A.TXT");
  }
}

// The target must keep its content and time until a copy is complete, whether reading or writing
// fails.
TEST_F(CopyTest, AFailedCopyLeavesTheInstalledFileAsItWas) {
  const std::string good = lz_fixture("LINES.TXT_");
  struct Case {
    const char* what;
    std::string kitFile;
    bool diskFull;
    const char* message;
  };
  const Case cases[] = {
      {"a damaged compressed file", good.substr(0, good.size() / 2), false,
       "Could not read source file C:\\KIT\\TAVII\\APP\\L.TXT_."},
      {"a full disk", good, true, "Could not write target file C:\\TAV\\APP\\L.TXT."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file("C:\\KIT\\TAVII\\APP\\L.TXT_", c.kitFile);
    time_t kitTime = file_time("C:\\KIT\\TAVII\\APP\\L.TXT_");
    write_file("C:\\TAV\\APP\\L.TXT", "installed");
    // Older than the kit file, so the copy is attempted and not skipped.
    set_time("C:\\TAV\\APP\\L.TXT", kitTime - 100);
    win_desktop_log_clear();
    network_kit();
    // Set after the test's own files are written and the phase is started, so that the fault meets
    // the copy.
    if (c.diskFull) dos_fault_set(DosFault{1, DOS_EDISKFULL, false, false});
    EXPECT_EQ(copy_kit_files(), 0);
    // Cleared at once, because the file operations that follow must work normally.
    dos_fault_clear();
    ASSERT_EQ(desktop_boxes().size(), 1u);
    EXPECT_EQ(desktop_boxes()[0].text, c.message);
    EXPECT_TRUE(file("C:\\TAV\\APP\\L.TXT") == "installed");
    EXPECT_EQ(file_time("C:\\TAV\\APP\\L.TXT"), kitTime - 100);
    std::vector<std::string> names;  // no part of the copy left behind
    for (const auto& e : std::filesystem::directory_iterator(root + "/TAV/APP"))
      names.push_back(e.path().filename().string());
    // A temporary file would appear here as a second name.
    EXPECT_EQ(names, std::vector<std::string>{"L.TXT"});
    // A sound kit file of the same time then installs.
    write_file("C:\\KIT\\TAVII\\APP\\L.TXT_", good);
    // The kit file gets its former time back. It installs only if the failed attempt left the
    // target's older time alone.
    set_time("C:\\KIT\\TAVII\\APP\\L.TXT_", kitTime);
    network_kit();
    ASSERT_EQ(copy_kit_files(), 1);
    EXPECT_TRUE(file("C:\\TAV\\APP\\L.TXT") == lz_fixture("LINES.TXT"));
  }
}

TEST_F(CopyTest, AReadOnlyInstalledFileIsOverwrittenAndAMissingTreeIsPassedOver) {
  write_file("C:\\KIT\\TAVII\\R.TXT", "new");
  write_file("C:\\TAV\\R.TXT", "old");
  // The age alone would allow the copy, so the read-only mode is the one obstacle under test.
  set_time("C:\\TAV\\R.TXT", file_time("C:\\KIT\\TAVII\\R.TXT") - 100);
  ASSERT_EQ(chmod(linux_path("C:\\TAV\\R.TXT").c_str(), 0444), 0);
  network_kit();
  ASSERT_EQ(copy_kit_files(), 1);
  EXPECT_EQ(file("C:\\TAV\\R.TXT"), "new");
  EXPECT_TRUE(desktop_boxes().empty());
  EXPECT_FALSE(exists("C:\\DATA"));  // no EDATA tree in the kit
}

TEST_F(CopyTest, NothingOutsideTheKitIsReadAndNoTargetLeavesItsDirectory) {
  write_file("C:\\OUTSIDE\\SECRET.TXT", "secret");
  write_file("C:\\KIT\\TAVII\\OK.TXT", "ok");
  namespace fs = std::filesystem;
  std::string tavii = root + "/KIT/TAVII";
  // One link to a file and one to a directory, since a walk through the kit could follow either.
  fs::create_symlink(root + "/OUTSIDE/SECRET.TXT", tavii + "/LINK.TXT");
  fs::create_directory_symlink(root + "/OUTSIDE", tavii + "/LINKDIR");
  // Names the DOS layer would read as paths.
  std::ofstream(tavii + "/..\\..\\ESCAPE.TXT") << "x";
  // Linux allows backslashes and colons in file names, while the DOS layer would take this one for
  // a file on drive A.
  std::ofstream(tavii + "/A:B.TXT") << "x";
  // A compressed file whose stored last character would make a path.
  std::string slash = lz_fixture("FOO.EX_");
  // Byte 9 is the stored last character, which would turn BAR.EX_ into a name ending in a path
  // separator.
  slash[9] = '\\';
  write_file("C:\\KIT\\TAVII\\BAR.EX_", slash);
  network_kit();
  // Such entries are passed over without failing the phase, and OK.TXT beside them is still
  // installed.
  ASSERT_EQ(copy_kit_files(), 1);
  EXPECT_EQ(file("C:\\TAV\\OK.TXT"), "ok");
  EXPECT_FALSE(exists("C:\\TAV\\LINK.TXT"));
  EXPECT_FALSE(exists("C:\\TAV\\LINKDIR"));
  EXPECT_FALSE(fs::exists(root + "/ESCAPE.TXT"));
  EXPECT_FALSE(fs::exists(root + "/TAV/..\\..\\ESCAPE.TXT"));
  EXPECT_EQ(file("C:\\TAV\\BAR.EX_"), lz_fixture("FOO.EXE"));  // expanded, its name kept

  // Installed network and partner names become directories only when plain.
  write_file("C:\\KIT\\D\\X\\Y\\F.TXT", "f");
  partner_kit();
  // Replaces the TP01 that partner_kit() set; as a directory name it would lead back out of the
  // network's directory.
  snprintf(update_run.partnerName, sizeof update_run.partnerName, "..");
  win_desktop_log_clear();
  EXPECT_EQ(copy_kit_files(), 0);
  ASSERT_EQ(desktop_boxes().size(), 1u);
  EXPECT_EQ(desktop_boxes()[0].text,
            "The data files cannot be installed: \"..\" is not a plain directory name.");
  // The name is refused before anything is made, so even the directory of the valid network name
  // is absent.
  EXPECT_FALSE(exists("C:\\PRODUCT\\DATA\\NETA"));

  // Without a data directory a data tree would land below the drive's root.
  write_file("C:\\KIT\\EDATA\\G.TXT", "g");
  for (UpdateKitKind kind : {KIT_NETWORK, KIT_PARTNER}) {
    SCOPED_TRACE(kind);
    // Both kinds are tried with an empty data directory, since each has its own data tree: EDATA
    // or D.
    start_phase(kind, PHASE_COPY, "");
    // The names are valid here, so the refusal can come only from the missing data directory.
    snprintf(update_run.networkName, sizeof update_run.networkName, "NETA");
    snprintf(update_run.partnerName, sizeof update_run.partnerName, "TP01");
    win_desktop_log_clear();
    EXPECT_EQ(copy_kit_files(), 0);
    ASSERT_EQ(desktop_boxes().size(), 1u);
    EXPECT_EQ(desktop_boxes()[0].text,
              "The data files cannot be installed: the system control record names no data "
              "directory.");
    // The place where a network kit's G.TXT would have landed; the line below checks the same for
    // the partner kit's tree.
    EXPECT_FALSE(exists("C:\\G.TXT"));
    EXPECT_FALSE(exists("C:\\X"));
  }
}

// A kit file is read through the one handle that was checked: swapped for a
// link to a file outside the kit while the progress window paints (between
// the look at the file and its copy), the copy still holds the kit's bytes.
// A file with a second hard link, such as one to a file of the product's
// user, is passed over.
std::string swap_source;
void swap_for_link(Hwnd) {
  if (swap_source.empty() || update_run.currentFile != "SWAP.TXT") return;
  std::filesystem::rename(swap_source, swap_source + ".old");
  std::filesystem::create_symlink(swap_source + ".secret", swap_source);
  swap_source.clear();
}

TEST_F(CopyTest, AKitFileSwappedOrHardLinkedIsNeverReadThroughTheLink) {
  write_file("C:\\KIT\\TAVII\\SWAP.TXT", "kit bytes");
  write_file("C:\\KIT\\TAVII\\SWAP.TXT.secret", "secret");
  write_file("C:\\OUTSIDE\\SECRET.TXT", "secret");
  ASSERT_EQ(
      link(linux_path("C:\\OUTSIDE\\SECRET.TXT").c_str(), (root + "/KIT/TAVII/HARD.TXT").c_str()),
      0);
  swap_source = root + "/KIT/TAVII/SWAP.TXT";
  win_set_canvas_hook(swap_for_link);
  network_kit();
  EXPECT_EQ(copy_kit_files(), 1);
  win_set_canvas_hook(nullptr);
  EXPECT_TRUE(swap_source.empty()) << "the swap was not made";
  EXPECT_EQ(file("C:\\TAV\\SWAP.TXT"), "kit bytes");
  EXPECT_FALSE(exists("C:\\TAV\\HARD.TXT"));

  // The kit database is read the same way: a link in its place (here to
  // the system database itself) is not opened.
  std::filesystem::create_directories(root + "/KIT/tavii/system");
  std::filesystem::create_symlink(root + "/TAV/SYSTEM/S.TAV", root + "/KIT/tavii/system/s.tav");
  make_db({control_record(1, "C:\\DATA")});
  start_phase(KIT_NETWORK, PHASE_CHECK);
  EXPECT_EQ(merge_step(), 0);
  std::vector<int> numbers = host.message_numbers();
  EXPECT_EQ(std::count(numbers.begin(), numbers.end(), 364), 1);
  EXPECT_EQ(open_kit_file("C:\\KIT\\tavii\\system\\s.tav"), -1);
}

// Either failure returns 0 and shows one message naming the file that could not be opened.
TEST_F(CopyTest, AnAppendThatCannotOpenItsOutputSaysSo) {
  EXPECT_EQ(AppendFile("C:\\KIT\\msglink", "C:\\NODIR\\msglink", 0), 0);
  ASSERT_EQ(desktop_boxes().size(), 1u);
  EXPECT_EQ(desktop_boxes()[0].text, "Error opening output file C:\\NODIR\\msglink");
  EXPECT_EQ(desktop_boxes()[0].caption, "AppendFile");
  // Cleared so that the count below covers the second call alone.
  win_desktop_log_clear();
  write_file("C:\\TAV\\msglink", "one");
  EXPECT_EQ(AppendFile("C:\\KIT\\NONE", "C:\\TAV\\msglink", 0), 0);
  ASSERT_EQ(desktop_boxes().size(), 1u);
  EXPECT_EQ(desktop_boxes()[0].text, "Error opening input file C:\\KIT\\NONE");
  // A missing input must leave the existing output unchanged.
  EXPECT_EQ(file("C:\\TAV\\msglink"), "one");
}

}  // namespace
