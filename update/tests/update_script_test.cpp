// update.inf: how sections and lines are read, and the steps of [delete],
// [unlink] and [keychange] on a system database.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "framework/sysdb.h"
#include "framework/table_file.h"
#include "platform/win/desktop.h"
#include "update/tests/update_fixture.h"
#include "update/update.h"

namespace {

// Fixture for tests that write an update.inf, enter a phase with start_phase and step it until the
// phase changes. Clearing the desktop log after the base SetUp means the box checks see only what
// the test itself caused.
struct ScriptTest : UpdateTest {
  void SetUp() override {
    UpdateTest::SetUp();
    win_desktop_log_clear();
  }
  void script(const std::string& text) { write_file("C:\\KIT\\update.inf", text); }

  // The body lines of a section as the steps read them; "<none>" when the
  // section does not open.
  std::vector<std::string> body(const char* header, int length, int lineSize) {
    // An open that fails leaves nothing to close, so the early return skips script_close; once a
    // section is open, the reader must be closed after its last line.
    ScriptReader r;
    if (script_open_section(&r, header, length, lineSize) != SCRIPT_OPEN) return {"<none>"};
    std::vector<std::string> lines;
    std::string line;
    while (script_body_line(&r, &line)) lines.push_back(line);
    script_close(&r);
    return lines;
  }

  // Runs steps of the current phase until it changes; returns the steps.
  int run_phase(void (*step)()) {
    // The phase is noted before the first step, and the step that moves to another phase is
    // counted too. The limit of 100 keeps a step function that never leaves its phase from hanging
    // the test; the phase check after the call then fails.
    int16_t phase = update_run.phase;
    int steps = 0;
    while (update_run.phase == phase && steps < 100) {
      step();
      ++steps;
    }
    return steps;
  }
};

using Lines = std::vector<std::string>;

// Each case gives the header, the number of its characters that must match, the line size to read
// with and the body lines expected. Matching ignores case and whatever follows the compared
// characters: "[Delete] nodes" opens [delete], and "[reportsX" matches the 8 characters of
// "[reports". [keychange] is compared over 11, so its bracket counts. A final line without a line
// feed is not delivered: "A\nB" yields only A.
TEST_F(ScriptTest, SectionsOpenAtTheirHeaderInAnyCaseAndOrder) {
  // l40 is 39 M and one N. Read with UNLINK_LINE_SIZE it comes back as 38 M and then "N": the 39th
  // character is lost at the split. The differing last letter shows where the second piece starts.
  const std::string l38(38, 'L'), l40 = std::string(39, 'M') + "N";
  struct Case {
    const char* what;
    std::string text;
    const char* header;
    int length, lineSize;
    Lines lines;
  };
  const Case cases[] = {
      {"capitals", "[DELETE]\nA\n", "[delete]", 8, SCRIPT_LINE_SIZE, {"A"}},
      {"mixed case, text after the header",
       "[Delete] nodes\nA\nB\n",
       "[delete]",
       8,
       SCRIPT_LINE_SIZE,
       {"A", "B"}},
      {"lines before the first header",
       "A\n[x]\nB\n[delete]\nC\n",
       "[delete]",
       8,
       SCRIPT_LINE_SIZE,
       {"C"}},
      {"the section ends at the next header",
       "[delete]\nA\n[unlink]\nB\n",
       "[delete]",
       8,
       SCRIPT_LINE_SIZE,
       {"A"}},
      {"sections in any order",
       "[unlink]\nF\n[delete]\nK\n",
       "[unlink]",
       8,
       UNLINK_LINE_SIZE,
       {"F"}},
      {"only the first occurrence",
       "[delete]\nA\n[delete]\nB\n",
       "[delete]",
       8,
       SCRIPT_LINE_SIZE,
       {"A"}},
      {"a last line without a line feed", "[delete]\nA\nB", "[delete]", 8, SCRIPT_LINE_SIZE, {"A"}},
      {"CR LF line ends", "[delete]\r\nA\r\nB\r\n", "[delete]", 8, SCRIPT_LINE_SIZE, {"A", "B"}},
      {"an empty line stays a line feed",
       "[delete]\n\nA\n",
       "[delete]",
       8,
       SCRIPT_LINE_SIZE,
       {"\n", "A"}},
      {"38 characters are one name",
       "[unlink]\n" + l38 + "\n",
       "[unlink]",
       8,
       UNLINK_LINE_SIZE,
       {l38}},
      {"40 characters are two",
       "[unlink]\n" + l40 + "\n",
       "[unlink]",
       8,
       UNLINK_LINE_SIZE,
       {std::string(38, 'M'), "N"}},
      {"[reports with any closing character",
       "[reportsX\nK\n",
       "[reports",
       8,
       REPORTS_LINE_SIZE,
       {"K"}},
      {"[keychange needs its bracket",
       "[keychange\nABC@3\n",
       "[keychange]",
       11,
       SCRIPT_LINE_SIZE,
       {"<none>"}},
      {"no such section", "[delete]\nA\n", "[rename]", 8, SCRIPT_LINE_SIZE, {"<none>"}},
  };
  // No phase is started in this test, so the directory in which the reader looks for update.inf is
  // set by hand.
  update_run.installDir = "C:\\KIT\\";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    script(c.text);
    EXPECT_EQ(body(c.header, c.length, c.lineSize), c.lines);
  }
  // A missing file and a file without the section give different results, and callers can tell
  // them apart. After the second the reader holds no open file.
  std::remove((root + "/KIT/update.inf").c_str());
  ScriptReader r;
  EXPECT_EQ(script_open_section(&r, "[delete]", 8, SCRIPT_LINE_SIZE), SCRIPT_MISSING);
  script("[unlink]\nA\n");
  EXPECT_EQ(script_open_section(&r, "[delete]", 8, SCRIPT_LINE_SIZE), SCRIPT_NO_SECTION);
  EXPECT_EQ(r.file, nullptr);
}

// Builds a node whose caption and I26 vary by test, while L38 is a fixed marker value. Finding the
// marker in the work database shows that fields beyond the key were copied.
SystemRecord node(const char* key, const char* caption, int16_t i26) {
  return make_node(key, "11", [&](SystemRecord& r) {
    snprintf(r.S08, sizeof r.S08, "%s", caption);
    r.I26 = i26;
    r.L38 = 1234567;
  });
}

TEST_F(ScriptTest, DeleteMovesEachNamedNodeIntoTheWorkDatabase) {
  make_db({node("NETA00100", "NETA network", 1), node("NETA00200", "NETA Node two", 2),
           node("NETA00300", "NETA Node three", 3)});
  // The work database as the start leaves it: empty.
  {
    // The record is declared before the table bound to it, so it outlives the table. The block
    // ends both before the delete phase starts working on the same file.
    SystemRecord rec{};
    TableFile work;
    ASSERT_EQ(table_file_create(&work, system_table, &rec, "C:\\TAV\\tmp.tav"), 0);
  }
  // Only NETA00200 can be deleted: OLD lies in another section, NONE00100 matches no node, the
  // empty line names nothing, and NETA00300 lacks its line feed and is never read.
  script("[rename]\nOLD\n[delete]\nNETA00200\nNONE00100\n\nNETA00300");
  start_phase(KIT_NETWORK, PHASE_DELETE);
  // Three lines, then the end of the section (the last line has no line feed).
  EXPECT_EQ(run_phase(delete_step), 4);
  EXPECT_EQ(update_run.phase, PHASE_MERGE);
  EXPECT_EQ(update_run.stepCount, 1);
  // The caption is still that of the last node deleted; the two lines after it that found no node
  // left it alone.
  EXPECT_STREQ(update_run.nodeCaption, "NETA Node two");
  EXPECT_EQ(update_run.script.file, nullptr);
  EXPECT_EQ(keys(), (std::vector<std::string>{"NETA00100", "NETA00300"}));
  EXPECT_TRUE(desktop_boxes().empty());
  // The copy holds the whole node.
  SystemRecord rec{};
  TableFile work;
  ASSERT_EQ(table_file_open(&work, system_table, &rec, "C:\\TAV\\tmp.tav"), 0);
  ASSERT_EQ(rec_move(&work.f, 1, REC_MOVE_FIRST), 0);
  ASSERT_EQ(rec_read(&work.f, work.fields.data()), 0);
  EXPECT_STREQ(rec.S00, "NETA00200");
  EXPECT_EQ(rec.I26, 2);
  EXPECT_EQ(rec.L38, 1234567);
  // One record is all the work database holds, so neither the unknown key nor the unread last line
  // left anything there.
  EXPECT_EQ(rec_move(&work.f, 1, REC_MOVE_NEXT), REC_NOT_FOUND);
}

TEST_F(ScriptTest, ANodeIsDeletedAlsoWhenTheWorkDatabaseCannotTakeItsCopy) {
  make_db({node("NETA00200", "NETA Node two", 2), node("NETA00300", "NETA Node three", 3)});
  // The work database already holds NETA00200: its copy is refused. Without
  // a work database NETA00300 goes without a copy and without a message.
  {
    // Same key as the node to be deleted but other contents, so adding the copy fails as a
    // duplicate. The step shows the error in a box and still deletes the node.
    SystemRecord rec = node("NETA00200", "old", 9);
    TableFile work;
    ASSERT_EQ(table_file_create(&work, system_table, &rec, "C:\\TAV\\tmp.tav"), 0);
    ASSERT_EQ(rec_add(&work.f, work.fields.data()), 0);
  }
  script("[delete]\nNETA00200\n");
  start_phase(KIT_NETWORK, PHASE_DELETE);
  run_phase(delete_step);
  ASSERT_EQ(desktop_boxes().size(), 1u);
  EXPECT_EQ(desktop_boxes()[0].text, "Error adding to tmp database.  Continuing...");
  EXPECT_EQ(desktop_boxes()[0].caption, "nret = -1, key = NETA00200");
  EXPECT_EQ(desktop_boxes()[0].style, MB_OK | MB_ICONSTOP);
  std::remove((root + "/TAV/tmp.tav").c_str());
  script("[delete]\nNETA00300\n");
  // Empties the log of the first run's box, so the final check speaks only for the run without a
  // work database.
  win_desktop_log_clear();
  start_phase(KIT_NETWORK, PHASE_DELETE);
  run_phase(delete_step);
  // Both nodes are gone: neither the refused copy nor the absent work database held back a
  // deletion.
  EXPECT_TRUE(keys().empty());
  EXPECT_TRUE(desktop_boxes().empty());
}

// One step is enough to leave each phase: delete goes on to the merge, unlink to the finish. The
// step count differs, staying 0 without update.inf and becoming 1 when the file opens but has no
// [delete] section.
TEST_F(ScriptTest, WithoutTheScriptOrItsSectionDeleteAndUnlinkEndAtOnce) {
  make_db({node("NETA00200", "NETA Node two", 2)});
  struct Case {
    const char* script;  // nullptr: no update.inf
    int16_t deleteStepCount;
  };
  const Case cases[] = {{nullptr, 0}, {"[rename]\nNETA\n", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script ? c.script : "no update.inf");
    std::remove((root + "/KIT/update.inf").c_str());
    if (c.script) script(c.script);
    start_phase(KIT_NETWORK, PHASE_DELETE);
    EXPECT_EQ(run_phase(delete_step), 1);
    EXPECT_EQ(update_run.phase, PHASE_MERGE);
    EXPECT_EQ(update_run.stepCount, c.deleteStepCount);
    start_phase(KIT_NETWORK, PHASE_UNLINK);
    EXPECT_EQ(run_phase(unlink_step), 1);
    EXPECT_EQ(update_run.phase, PHASE_FINISHED);
    EXPECT_EQ(update_run.displayState, PHASE_FINISHED);
  }
  EXPECT_EQ(keys(), std::vector<std::string>{"NETA00200"});
}

TEST_F(ScriptTest, UnlinkRemovesTasksFilesAndRefusesNamesThatReachElsewhere) {
  const std::string m38(38, 'M');
  for (const std::string& f :
       {std::string("A.EXE"), std::string("B.EXE"), std::string("N"), m38, std::string(38, 'L')})
    write_file("C:\\TAV\\tasks\\" + f, "x");
  write_file("C:\\TAV\\SECRET", "keep");
  write_file("C:\\OTHER.TXT", "keep");
  write_file("C:\\TAV\\tasks\\SUB\\X", "keep");
  script("[unlink]\nA.EXE\n..\\SECRET\nC:\\OTHER.TXT\nSUB/X\nSUB\\X\n..\n\nMISSING.EXE\n" +
         std::string(38, 'L') + "\n" + std::string(39, 'M') + "N\nB.EXE\n[delete]\nX\n");
  start_phase(KIT_NETWORK, PHASE_UNLINK);
  run_phase(unlink_step);
  EXPECT_EQ(update_run.phase, PHASE_FINISHED);
  for (const std::string& f :
       {std::string("A.EXE"), std::string("B.EXE"), std::string("N"), m38, std::string(38, 'L')})
    EXPECT_FALSE(exists("C:\\TAV\\tasks\\" + f)) << f;
  EXPECT_EQ(file("C:\\TAV\\SECRET"), "keep");
  EXPECT_EQ(file("C:\\OTHER.TXT"), "keep");
  EXPECT_EQ(file("C:\\TAV\\tasks\\SUB\\X"), "keep");
  EXPECT_EQ(update_run.currentFile, "C:\\TAV\\tasks\\B.EXE");
  // Each refused name is reported to the host's log, without a box.
  std::vector<std::string> refused;
  for (const TestHostMessage& m : host.messages) {
    EXPECT_EQ(m.number, 365);
    EXPECT_EQ(m.style, -1);
    refused.push_back(m.text2);
  }
  EXPECT_EQ(refused, (std::vector<std::string>{
                         "[unlink] name refused: ..\\SECRET",
                         "[unlink] name refused: C:\\OTHER.TXT", "[unlink] name refused: SUB/X",
                         "[unlink] name refused: SUB\\X", "[unlink] name refused: .."}));
  EXPECT_TRUE(desktop_boxes().empty());
  // The refused lines leave the kit installed only in part.
  ASSERT_TRUE(report_outcome());
  EXPECT_EQ(host.messages.back().number, 366);
  EXPECT_EQ(host.messages.back().text2.rfind("Kit C:\\KIT\\ installed only in part: passed over "
                                             "C:\\KIT\\update.inf [unlink] ..\\SECRET (not a "
                                             "plain name), ",
                                             0),
            0u)
      << host.messages.back().text2;
}

// A line TEXT@POS overwrites the key from the zero-based POS on, and the result counts only if a
// node with that key exists. ABC@3 turns XYZ999NET00100 into XYZABCNET00100, which does.
TEST_F(ScriptTest, KeyChangeTakesTheFirstLineThatMakesTheKeyExist) {
  make_db({node("XYZABCNET00100", "", 0), node("XYZZZZNET00100", "", 0)});
  struct Case {
    const char* what;
    std::string section;
    int16_t result;
    const char* key;  // S00 afterwards
    const char* text;
    int16_t pos;
  };
  // In the first case ABCDEFGHIJK@4 would reach 15 in a key of 14 characters and is passed over,
  // QQQ@3 gives an unknown key, and "ABC@ 3" matches despite the blank. ZZZ@3 would match too but
  // comes too late. In the second, 00100@9 ends exactly at 14 and changes nothing, so the key
  // still does not exist.
  const Case cases[] = {
      {"lines passed over, then a match",
       "QQQ\nABC@0\nABC@-1\nABCDEFGHIJK@4\nQQQ@3\nABC@ 3\nZZZ@3\n", 1, "XYZABCNET00100", "ABC", 3},
      {"the position runs to the key's end", "00100@9\nET00100@7\n", 0, "XYZ999NET00100", "", 0},
      {"no line makes it exist", "QQQ@3\n", 0, "XYZ999NET00100", "", 0},
      {"a last line without a line feed", "QQQ@3\nABC@3", 0, "XYZ999NET00100", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The ABC@3 under [unlink] would match if it were read, so the cases expecting 0 also show
    // that the search keeps to [keychange].
    script("[delete]\nX\n[unlink]\nABC@3\n[keychange]\n" + c.section);
    start_phase(KIT_NETWORK, PHASE_MERGE);
    // The search looks keys up in the system database, so it is opened first; the key to change is
    // then put into both system_record and savedKit.
    ASSERT_EQ(open_system_db(false), 1);
    snprintf(system_record.S00, sizeof system_record.S00, "XYZ999NET00100");
    update_run.savedKit = system_record;
    EXPECT_EQ(find_key_change(), c.result);
    EXPECT_TRUE(update_run.keyChangeTried);
    EXPECT_EQ(update_run.keyChangeFound, c.result == 1);
    // After a failed search S00 holds the original key again, not the last one tried.
    EXPECT_STREQ(system_record.S00, c.key);
    EXPECT_EQ(update_run.keyChangeText, c.text);
    EXPECT_EQ(update_run.keyChangePos, c.pos);
    EXPECT_EQ(close_system_db(), 1);
  }
  std::remove((root + "/KIT/update.inf").c_str());
  start_phase(KIT_NETWORK, PHASE_MERGE);
  // Without update.inf the search finds nothing but still counts as tried.
  EXPECT_EQ(find_key_change(), 0);
  EXPECT_TRUE(update_run.keyChangeTried);
}

}  // namespace
