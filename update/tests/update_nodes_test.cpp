// The node steps of a kit run, driven directly on small record files: the
// check and merge of a network kit, the carry-over of deleted nodes'
// settings, a trading-partner kit's groups and [reports], and the rename of
// an installed network.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/sysdb.h"
#include "framework/task.h"
#include "platform/dos/dos.h"
#include "platform/hostlib/test_host.h"
#include "platform/win/desktop.h"
#include "update/tests/update_fixture.h"
#include "update/update.h"

namespace {

// ---- Records by field name ------------------------------------------------------------

const TableField& field(const char* name) {
  // The lookup goes through the table that describes SystemRecord, so a test that misspells a
  // field name fails with that name in the message.
  const TableField* f = table_field(system_table, name);
  EXPECT_NE(f, nullptr) << name;
  return *f;
}

// The address is the record's start plus the field's byte offset. It is untyped, so the caller
// must cast by f.type: 'S' is text in place, 'I' a 16-bit number, any other type a 32-bit number.
void* at(SystemRecord& r, const TableField& f) {
  return reinterpret_cast<char*>(&r) + f.offset;
}

using Fields = std::vector<std::pair<const char*, std::string>>;

// A record from "FIELD=value" pairs (a later pair wins); every other field
// is empty or 0.
SystemRecord rec(const Fields& values) {
  SystemRecord r{};
  // Pairs are applied in order, each one overwriting the field whole, which is what lets a test
  // append its own values to a list of defaults and have them win.
  for (const auto& [name, value] : values) {
    const TableField& f = field(name);
    // Text is cut to the field's length less one for the terminator. Numbers arrive as text and go
    // through std::stoi, so a value for an 'I' or 'L' field must begin with a number or the test
    // ends with an exception.
    if (f.type == 'S')
      snprintf(static_cast<char*>(at(r, f)), static_cast<size_t>(f.length), "%s", value.c_str());
    else if (f.type == 'I')
      *static_cast<int16_t*>(at(r, f)) = static_cast<int16_t>(std::stoi(value));
    else
      *static_cast<int32_t*>(at(r, f)) = std::stoi(value);
  }
  return r;
}

// Turns a field of any type into text so that differing can compare all of them in one way. For
// text the comparison stops at the terminator, so leftover bytes behind it do not count as a
// difference.
std::string text_of(const SystemRecord& r, const TableField& f) {
  const char* p = reinterpret_cast<const char*>(&r) + f.offset;
  if (f.type == 'S') return p;
  if (f.type == 'I') return std::to_string(*reinterpret_cast<const int16_t*>(p));
  return std::to_string(*reinterpret_cast<const int32_t*>(p));
}

std::string get(const SystemRecord& r, const char* name) {
  return text_of(r, field(name));
}

// The fields in which two records differ, by name.
std::set<std::string> differing(const SystemRecord& a, const SystemRecord& b) {
  // Walks the whole table rather than a chosen list. A test that compares the result with an exact
  // set therefore also proves that no other field changed.
  std::set<std::string> out;
  for (int i = 0; i < system_table.count; ++i) {
    const TableField& f = system_table.fields[i];
    if (text_of(a, f) != text_of(b, f)) out.insert(f.name);
  }
  return out;
}

using Db = std::map<std::string, SystemRecord>;

// ---- Fixture ----------------------------------------------------------------------------

struct NodeSteps : UpdateTest {
  // A reference to the program's global run state, not a copy: what a test sets here is what the
  // steps read, and what they leave behind is what the test sees. SetUp and fresh_run put it back
  // to a known phase.
  UpdateRun& run = update_run;

  // The three databases of a merge: the installed one, the kit's, and the work database. The last
  // holds the deleted nodes whose settings may be carried over to nodes the kit brings back.
  static constexpr const char* sysPath = "C:\\TAV\\SYSTEM\\S.TAV";
  static constexpr const char* kitPath = "C:\\KIT\\tavii\\system\\s.tav";
  static constexpr const char* workPath = "C:\\TAV\\tmp.tav";

  // The base class comes first because root is needed for the kit directory, and that directory
  // must exist before make_db can create a kit database in it. The log is cleared last so that
  // boxes() reports only what the test itself causes.
  void SetUp() override {
    UpdateTest::SetUp();
    std::filesystem::create_directories(root + "/KIT/tavii/system");
    fresh_run(KIT_NETWORK, PHASE_CHECK);
    win_desktop_log_clear();
  }

  // The run put into a phase of a kit in C:\KIT\, as begin_run leaves it.
  void fresh_run(UpdateKitKind kind, int16_t phase) { start_phase(kind, phase); }

  // update.inf of the kit.
  void script(const std::string& text) { write_file("C:\\KIT\\update.inf", text); }

  // Reads a whole database into a map by key and verifies the file on the way, so each test that
  // looks at its result also checks that the steps left an intact file. The steps must have closed
  // the database before.
  static Db read(const char* path) {
    Db out;
    RecFile f{};
    // The record engine works in this buffer for as long as the file is open. It is shared by all
    // calls, which is fine because each call closes its file before it returns.
    static uint8_t work[SYSTEM_WORK_SIZE];
    EXPECT_EQ(rec_open(&f, path, work, sizeof work), REC_OK) << path;
    SystemRecord r{};
    FieldDesc table[SYSTEM_FIELDS];
    // Binds the field table to r, so every rec_read below fills this one record. The assignment
    // into the map copies it before the next read overwrites it.
    system_table_fill(table, &r);
    // Index 1 is the key index. The walk ends at the first status other than REC_OK, which for an
    // empty database is the very first move.
    for (int16_t s = rec_move(&f, 1, REC_MOVE_FIRST); s == REC_OK;
         s = rec_move(&f, 1, REC_MOVE_NEXT)) {
      EXPECT_EQ(rec_read(&f, table), REC_OK);
      out[r.S00] = r;
    }
    EXPECT_EQ(rec_verify(&f, table, nullptr, nullptr), 0) << path;
    EXPECT_EQ(rec_close(&f), REC_OK);
    return out;
  }

  // The map yields its keys in byte order, so expected lists must be written sorted, whatever the
  // order in which the records were added. This hides the fixture's keys() without arguments.
  static std::vector<std::string> keys(const Db& db) {
    std::vector<std::string> out;
    for (const auto& [k, r] : db) out.push_back(k);
    return out;
  }

  // Runs steps of the current phase while it lasts; the results in order.
  std::vector<int16_t> run_phase(int16_t (*step)(), int limit = 100) {
    // The phase is remembered on entry and the loop ends when a step changes it, returns 0 or the
    // limit is reached. The result of the step that ends the loop is included: a merge of two kit
    // records gives {1, 1}, the second 1 coming from the step that also moved to the next phase.
    std::vector<int16_t> results;
    int16_t phase = run.phase;
    while (run.phase == phase && static_cast<int>(results.size()) < limit) {
      results.push_back(step());
      if (results.back() == 0) break;
    }
    return results;
  }

  // Joins caption and text with a bar, so one string comparison covers both and the number of
  // boxes is checked along with them.
  std::vector<std::string> boxes() const {
    std::vector<std::string> out;
    for (const WinDesktopEntry& e : win_desktop_log())
      if (e.kind == WIN_LOG_BOX) out.push_back(e.caption + "|" + e.text);
    return out;
  }

  // A step that ends the phase or the run must leave no database open, since the tests go on to
  // read or recreate the same files. Between two steps of a merge the databases do stay open, so
  // call this only after the last one.
  void expect_closed() {
    EXPECT_EQ(system_fields, nullptr) << "system database still open";
    EXPECT_FALSE(run.databasesOpen);
    EXPECT_FALSE(run.workDbOpen);
  }
};

// The caption has a space at each end; the bar is the one boxes() inserts. The text must match
// letter for letter, its spelling included.
const char* const kDataPathBox =
    " Update Error |Error occured in renaming data path.  You must change it manually.";

// ---- Texts of a network rename -------------------------------------------------------

TEST(RenameTexts, TailPrefixPathAndDataDirectory) {
  using Fn = bool (*)(const char*, size_t, const char*, char*, size_t);
  // The three functions share one signature, so one table serves them. They are given only the
  // length of the old name, never the name itself: they replace that many characters at a place
  // they work out from the text.
  struct Case {
    Fn fn;
    const char* text;
    size_t oldLen;
    const char* want;  // nullptr: refused, out untouched
  };
  Fn tail = replace_tail, prefixed = rename_prefixed, path = rename_in_path;
  const Case cases[] = {
      {tail, "C:\\PRODUCT\\OLDNET", 6, "C:\\PRODUCT\\NEWNET"},
      {tail, "OLDNET", 6, "NEWNET"},
      {tail, "NET", 6, nullptr},  // shorter than the old name
      {prefixed, "TPOLDNETX", 6, "TPNEWNETX"},
      {prefixed, "MODOLDNET", 6, "MODNEWNET"},
      {prefixed, "TPOLD", 6, "TPNEWNET"},   // nothing left after the old name
      {prefixed, "tpOLDNETX", 6, nullptr},  // the prefix with regard to case
      {prefixed, "XOLDNET", 6, nullptr},
      {path, "C:\\TAV\\OLDNET\\IN", 6, "C:\\TAV\\NEWNET\\IN"},
      {path, "C:\\TAV\\OLDNET", 6, "C:\\TAV\\NEWNET"},
      {path, "C:\\TAV", 6, "C:\\TAVNEWNET"},  // no second backslash: at the end
      {path, "\\TAV\\OLDNET", 6, nullptr},    // no drive
      {path, "", 6, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Filled beforehand so that a refusal can be told from an empty result: a refused call must
    // return false and also leave the buffer as it was.
    char out[81] = "untouched";
    EXPECT_EQ(c.fn(c.text, c.oldLen, "NEWNET", out, sizeof out), c.want != nullptr);
    EXPECT_STREQ(out, c.want != nullptr ? c.want : "untouched");
  }
  // A result that does not fit its field is refused, never cut.
  char small[10] = "untouched";
  // The result would be C:\NEWNETWK, 11 characters and a terminator, against a buffer of 10.
  EXPECT_FALSE(replace_tail("C:\\OLDNET", 6, "NEWNETWK", small, sizeof small));
  EXPECT_STREQ(small, "untouched");

  struct DirCase {
    const char* old;
    const char* want;
  };
  const DirCase dirs[] = {
      {"C:\\PRODUCT\\OLDNET", "C:\\PRODUCT\\NEWNET"},
      {"C:\\A\\B\\OLDNET", "C:\\A\\NEWNET"},  // the first backslash from index 3 on
      {"C:\\OLDNET", nullptr},                // none at index 3 or later
      {"C:\\", nullptr},
      {"OLDNET", nullptr},
  };
  for (const DirCase& d : dirs) {
    SCOPED_TRACE(d.old);
    char out[40] = "";
    EXPECT_EQ(renamed_data_path(d.old, "NEWNET", out, sizeof out), d.want != nullptr);
    EXPECT_STREQ(out, d.want != nullptr ? d.want : "");
  }
}

// ---- Carry-over -----------------------------------------------------------------------

TEST(CarryOver, TakesTheUsersSettingsAndNothingElse) {
  // Every field of the source differs from the target's.
  SystemRecord source{}, target{};
  for (int i = 0; i < system_table.count; ++i) {
    const TableField& f = system_table.fields[i];
    char* s = reinterpret_cast<char*>(&source) + f.offset;
    char* t = reinterpret_cast<char*>(&target) + f.offset;
    // Lower case against upper case, and number ranges that start far apart, so that no field is
    // equal in both records by chance. A field that was copied is then sure to show up in
    // differing.
    if (f.type == 'S') {
      snprintf(s, static_cast<size_t>(f.length), "%c", 'a' + i % 26);
      snprintf(t, static_cast<size_t>(f.length), "%c", 'A' + i % 26);
    } else if (f.type == 'I') {
      *reinterpret_cast<int16_t*>(s) = static_cast<int16_t>(1000 + i);
      *reinterpret_cast<int16_t*>(t) = static_cast<int16_t>(2000 + i);
    } else {
      *reinterpret_cast<int32_t*>(s) = 100000 + i;
      *reinterpret_cast<int32_t*>(t) = 200000 + i;
    }
  }
  // The complete list of what survives from a deleted node: S02, I19 to I28, L29 to L38, S40 to
  // S58, and I59, I60, I63 and I64. Key, names, caption and S39 are not in it and stay as the
  // target has them. Extending carry_over_settings means extending this list.
  std::set<std::string> carried = {"S02", "I59", "I60", "I63", "I64"};
  for (int n = 19; n <= 28; ++n) carried.insert("I" + std::to_string(n));
  for (int n = 29; n <= 38; ++n) carried.insert("L" + std::to_string(n));
  for (int n = 40; n <= 58; ++n) carried.insert("S" + std::to_string(n));

  // The target is changed in place, so its earlier state is kept for the comparison. The first
  // check proves which fields changed, the loop after it that they took the source's values.
  SystemRecord before = target;
  carry_over_settings(&target, &source);
  EXPECT_EQ(differing(before, target), carried);
  for (const std::string& name : carried)
    EXPECT_EQ(get(target, name.c_str()), get(source, name.c_str()));
}

// ---- Check phase ------------------------------------------------------------------------

TEST_F(NodeSteps, CheckOfAnInstalledNetworkTakesS39AndGoesOnToTheCopy) {
  // The check finds the network by the kit's first key. S40 differs between kit and installation
  // as well, so the test shows that S39 alone is taken over and the user's setting stays.
  SystemRecord installed = rec({{"S00", "NETA00100"},
                                {"S03", "NETA"},
                                {"S02", "7"},
                                {"S39", "OLD"},
                                {"S40", "user"},
                                {"S08", "   Net A"}});
  make_db(sysPath, {installed, rec({{"S00", "NETA00200"}, {"S39", "KEEP"}})});
  make_db(kitPath, {rec({{"S00", "NETA00100"}, {"S03", "NETA"}, {"S39", "NEW"}, {"S40", "kit"}}),
                    rec({{"S00", "NETA00200"}, {"S39", "KIT2"}})});
  run.phase = 5;
  EXPECT_EQ(merge_step(), 1);
  EXPECT_EQ(run.phase, 1);
  EXPECT_EQ(run.stepCount, 0);
  EXPECT_STREQ(run.networkName, "NETA");
  EXPECT_EQ(run.kitKey, "NETA00100");
  expect_closed();
  Db db = read(sysPath);
  EXPECT_EQ(differing(installed, db["NETA00100"]), std::set<std::string>{"S39"});
  EXPECT_EQ(get(db["NETA00100"], "S39"), "NEW");
  // The second node exists in both databases with different S39 values. The check deals with the
  // network node only, so KEEP must remain.
  EXPECT_EQ(get(db["NETA00200"], "S39"), "KEEP");
}

// No installed key matches NEWNET00100, so the check asks for the rename (phase 8) instead of
// ending the run, and it must not touch the installed node itself.
TEST_F(NodeSteps, CheckOfAMissingNetworkGoesToTheRename) {
  make_db(sysPath, {rec({{"S00", "OLDNET00100"}})});
  make_db(kitPath, {rec({{"S00", "NEWNET00100"}, {"S03", "NEWNET"}})});
  run.phase = 5;
  EXPECT_EQ(merge_step(), 1);
  EXPECT_EQ(run.phase, 8);
  expect_closed();
  EXPECT_EQ(keys(read(sysPath)), std::vector<std::string>{"OLDNET00100"});
}

TEST_F(NodeSteps, KitDatabaseThatCannotBeUsedEndsTheRun) {
  make_db(sysPath, {rec({{"S00", "NETA00100"}})});
  struct Case {
    const char* what;
    bool make;  // false: no kit database at all
    bool message;
  };
  // Both cases end the run with 0, but only a missing file is reported. An empty kit database
  // opens normally and ends the run silently.
  for (const Case& c : {Case{"missing", false, true}, Case{"empty", true, false}}) {
    SCOPED_TRACE(c.what);
    host.clear_record();
    // The file left by SetUp or by the case before must go first, otherwise "missing" would find a
    // database.
    dos_delete(kitPath);
    if (c.make) make_db(kitPath, {});
    // Phase 5 is the check and phase 2 the merge. Each opens the kit database for itself, so the
    // missing file is reported once per phase, which makes the two messages expected below.
    for (int16_t phase : {5, 2}) {
      run.phase = phase;
      EXPECT_EQ(merge_step(), 0);
      expect_closed();
    }
    if (c.message) {
      ASSERT_EQ(host.messages.size(), 2u);
      EXPECT_EQ(host.messages[0].number, 364);
      EXPECT_EQ(host.messages[0].kind, 3);
      EXPECT_EQ(host.messages[0].location, 1);
      EXPECT_EQ(host.messages[0].text1, "Update Module");
      EXPECT_EQ(host.messages[0].text2, kitPath);
    } else {
      EXPECT_TRUE(host.messages.empty());
    }
  }
  // A partner kit too.
  host.clear_record();
  dos_delete(kitPath);
  run.phase = 2;
  EXPECT_EQ(merge_partner_kit(), 0);
  expect_closed();
  EXPECT_EQ(host.message_numbers(), std::vector<int>{364});
}

TEST_F(NodeSteps, KitWrittenWithAnotherLayoutEndsTheMerge) {
  make_db(sysPath, {rec({{"S00", "NETA00100"}})});
  RecFile f{};
  static uint8_t work[SYSTEM_WORK_SIZE];
  // The same key as the installed node, so a match by key alone would go through. The kit must be
  // turned down because its field table is not the system layout.
  char key[20] = "NETA00100", text[20] = "other";
  FieldDesc table[] = {
      {'S', 'S', 'U', 20, 1, key}, {'S', 'N', 'N', 20, 0, text}, {'E', 'N', 'N', 0, 0, nullptr}};
  ASSERT_EQ(rec_create(&f, kitPath, work, sizeof work), REC_OK);
  ASSERT_EQ(rec_add(&f, table), REC_OK);
  ASSERT_EQ(rec_close(&f), REC_OK);
  run.phase = 2;
  EXPECT_EQ(merge_step(), 0);
  expect_closed();
  EXPECT_EQ(keys(read(sysPath)), std::vector<std::string>{"NETA00100"});
}

// A kit database that does not verify is refused before its first record
// is used, wherever the damage lies.
TEST_F(NodeSteps, DamagedKitIsRefusedBeforeAnythingIsMerged) {
  make_db(sysPath, {rec({{"S00", "NETA00100"}})});
  std::vector<SystemRecord> kit = {rec({{"S00", "NETA00100"}})};
  // The long texts make the file large enough for the overwritten kilobyte at 40 KB to lie inside
  // it. The keys NETA90001 and up sort after NETA00100, so the damage is far from the first record
  // a merge would use.
  for (int i = 1; i <= 300; ++i) {
    char key[20];
    snprintf(key, sizeof key, "NETA9%04d", i);
    kit.push_back(
        rec({{"S00", key}, {"S08", std::string(28, 'x')}, {"S17", std::string(60, 'y')}}));
  }
  make_db(kitPath, kit);
  // A page in the middle of the file made unreadable.
  FILE* f = fopen((root + "/KIT/tavii/system/s.tav").c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  fseek(f, 40 * 1024, SEEK_SET);
  std::string junk(1024, '\xff');
  fwrite(junk.data(), 1, junk.size(), f);
  fclose(f);
  run.phase = 2;
  // The limit is higher than the number of kit records, so a merge that ran until it met the
  // damage would show as a row of 1s. A single 0 proves that the first step already refused.
  std::vector<int16_t> results = run_phase(merge_step, 1000);
  EXPECT_EQ(results, std::vector<int16_t>{0});
  expect_closed();
  EXPECT_EQ(read(sysPath).size(), 1u);
  EXPECT_NE(run.failure.find("s.tav is damaged (tavdb verify lists the damage): "),
            std::string::npos)
      << run.failure;
}

// ---- Merge phase ----------------------------------------------------------------------

TEST_F(NodeSteps, MergeUpdatesAndAddsOneKitRecordPerStep) {
  SystemRecord network = rec({{"S00", "NETA00100"}, {"S69", "A"}, {"S39", "U1"}, {"S08", "user"}});
  SystemRecord kindB = rec({{"S00", "NETA00200"},
                            {"S69", "B"},
                            {"I26", "1"},
                            {"S70", "x"},
                            {"S73", "u"},
                            {"S39", "U2"},
                            {"S40", "setting"},
                            {"S02", "12"}});
  SystemRecord comma = rec({{"S00", "NETA00500"}, {"S02", "1,2"}, {"S08", "old"}});
  make_db(sysPath, {network, kindB, comma, rec({{"S00", "OTHER00100"}})});
  make_db(workPath, {});
  make_db(kitPath, {
                       rec({{"S00", "NETA00100"}, {"S69", "A"}, {"S39", "K1"}, {"S08", "kit"}}),
                       rec({{"S00", "NETA00200"},
                            {"S69", "Y"},
                            {"I26", "9"},
                            {"S70", "k"},
                            {"S73", "kit73"},
                            {"S39", "K2"},
                            {"S40", "kitset"},
                            {"S02", "99"}}),
                       rec({{"S00", "NETA00300"}, {"S08", "   New node"}, {"S02", "55"}}),
                       rec({{"S00", "NETA00400"}, {"S02", "1,2"}}),
                       rec({{"S00", "NETA00500"}, {"S02", "1,2"}, {"S08", "kit"}}),
                   });
  run.phase = 2;
  // Only NETA00300 draws a number, 40, so the counter ends at 41. The updated nodes keep their own
  // S02, and NETA00400, left out for its comma, uses none up.
  run.sequenceCounter = 40;
  std::vector<int16_t> shown;
  std::vector<int16_t> results;
  while (run.phase == 2 && results.size() < 10) {
    results.push_back(merge_step());
    shown.push_back(run.displayState);
    if (run.phase == 2) {
      EXPECT_TRUE(run.databasesOpen) << "closed between steps";
    }
  }
  EXPECT_EQ(results, std::vector<int16_t>(5, 1));
  // 2 is shown for a node that was there and 3 for one that was missing, even for NETA00400, which
  // is then not added. The fifth record is an update too, but its step also ends the phase, so 9
  // is already set.
  EXPECT_EQ(shown, (std::vector<int16_t>{2, 2, 3, 3, 9}));
  EXPECT_EQ(run.phase, 9);
  EXPECT_EQ(run.stepCount, 0);
  EXPECT_EQ(run.sequenceCounter, 41);
  expect_closed();

  Db db = read(sysPath);
  EXPECT_EQ(keys(db), (std::vector<std::string>{"NETA00100", "NETA00200", "NETA00300", "NETA00500",
                                                "OTHER00100"}));
  // Kind A keeps every field; B and Y take the kit's identity and S39.
  EXPECT_TRUE(differing(network, db["NETA00100"]).empty());
  // S40 and S02 differ in the kit as well (kitset and 99) but are the user's, so they must not
  // appear in this set.
  EXPECT_EQ(differing(kindB, db["NETA00200"]),
            (std::set<std::string>{"I26", "S69", "S70", "S73", "S39"}));
  EXPECT_EQ(get(db["NETA00200"], "S73"), "kit73");
  // A missing node comes with a fresh sequence number; one with a comma in
  // S02 is not added, but is updated when it is there.
  EXPECT_EQ(get(db["NETA00300"], "S02"), "40");
  EXPECT_EQ(get(db["NETA00300"], "S08"), "   New node");
  EXPECT_EQ(get(db["NETA00500"], "S08"), "old");
}

// An add the engine refuses (here for a full disk) leaves the node out and
// the merge goes on; the run then ends with the kit installed only in part.
TEST_F(NodeSteps, ANodeTheEngineRefusesLeavesTheKitInstalledInPart) {
  make_db(sysPath, {rec({{"S00", "NETA00100"}})});
  make_db(workPath, {});
  make_db(kitPath,
          {rec({{"S00", "NETA00100"}}), rec({{"S00", "NETA00300"}}), rec({{"S00", "NETA00400"}})});
  run.phase = 2;
  EXPECT_EQ(merge_step(), 1);  // the network node, updated
  EXPECT_TRUE(run.failure.empty());
  // The fault strikes one DOS call and is then spent, so only the add of NETA00300 fails. It is
  // cleared after the step all the same, so that the next add cannot meet it.
  DosFault full;
  full.error = DOS_EDISKFULL;
  full.once = true;
  dos_fault_set(full);
  // The step still returns 1: a refused node is noted in run.failure and does not stop the merge,
  // so NETA00400 after it is still installed.
  EXPECT_EQ(merge_step(), 1);
  dos_fault_clear();
  EXPECT_EQ(merge_step(), 1);
  EXPECT_EQ(run.phase, 9);
  expect_closed();
  EXPECT_EQ(keys(read(sysPath)), (std::vector<std::string>{"NETA00100", "NETA00400"}));
  // rfind with position 0 gives 0 only when the text begins with the phrase. The engine's code
  // after it is deliberately left open.
  EXPECT_EQ(run.failure.rfind("the node NETA00300 could not be added (code ", 0), 0u)
      << run.failure;
  host.clear_record();
  EXPECT_TRUE(report_outcome());
  ASSERT_EQ(host.message_numbers(), std::vector<int>{366});
  EXPECT_EQ(host.messages[0].text2.rfind("Kit C:\\KIT\\ installed only in part: the node "
                                         "NETA00300 could not be added",
                                         0),
            0u)
      << host.messages[0].text2;
}

TEST_F(NodeSteps, DeletedNodeComesBackWithItsSettingsByIdentity) {
  struct Case {
    const char* kind;
    Fields kit;
    Fields deleted;
    bool match;
  };
  // The field that identifies a node depends on its kind: I26 for B and Y, S74 for A, S73 for S,
  // and S18 when I12 is 5. Texts are compared without regard to case but in full, so Acme does not
  // match Acme Corp. A node of another kind matches nothing, even with the same S18.
  const Case cases[] = {
      {"B by I26", {{"S69", "B"}, {"I26", "5"}}, {{"I26", "5"}}, true},
      {"Y by I26", {{"S69", "Y"}, {"I26", "5"}}, {{"I26", "5"}}, true},
      {"B other I26", {{"S69", "B"}, {"I26", "5"}}, {{"I26", "6"}}, false},
      {"A by S74", {{"S69", "A"}, {"S74", "Acme Corp"}}, {{"S74", "ACME CORP"}}, true},
      {"A other S74", {{"S69", "A"}, {"S74", "Acme"}}, {{"S74", "Acme Corp"}}, false},
      {"S by S73", {{"S69", "S"}, {"S73", "id-1"}}, {{"S73", "ID-1"}}, true},
      {"I12 5 by S18",
       {{"S69", "Q"}, {"I12", "5"}, {"S18", "C:\\D\\X"}},
       {{"S18", "c:\\d\\x"}, {"S73", "theirs"}},
       true},
      {"other kind", {{"S69", "Q"}, {"S18", "C:\\D\\X"}}, {{"S18", "C:\\D\\X"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    make_db(sysPath, {rec({{"S00", "NETA00100"}})});
    Fields kitFields = {{"S00", "NETA00300"}, {"S03", "NETA"}, {"S08", "kit caption"},
                        {"S02", "77"},        {"I19", "1"},    {"S40", "kit"},
                        {"S73", "kit73"}};
    // Appended after the defaults so that the case's values win: in the case "S by S73" the id-1
    // replaces kit73.
    kitFields.insert(kitFields.end(), c.kit.begin(), c.kit.end());
    SystemRecord kit = rec(kitFields);
    SystemRecord gone = rec(c.deleted);
    // The deleted node has a key of another network and another number, so only its identity can
    // bring the two together.
    snprintf(gone.S00, sizeof gone.S00, "OLD00900");
    snprintf(gone.S02, sizeof gone.S02, "3");
    gone.I19 = 17;
    gone.L38 = 123456;
    snprintf(gone.S40, sizeof gone.S40, "user");
    snprintf(gone.S58, sizeof gone.S58, "TPNETAX");
    gone.I64 = 4;
    snprintf(gone.S08, sizeof gone.S08, "old caption");
    // Another deleted node first in key order, matching nothing.
    SystemRecord decoy = rec({{"S00", "AAA00100"},
                              {"I26", "-1"},
                              {"S74", "zz"},
                              {"S73", "zz"},
                              {"S18", "zz"},
                              {"S02", "2"},
                              {"S40", "decoy"}});
    make_db(workPath, {decoy, gone});
    make_db(kitPath, {kit});
    // Each case starts from a fresh run, since the one before ended in a later phase. The key
    // change is marked as already tried, so the missing node goes straight to the search among the
    // deleted ones.
    fresh_run(KIT_NETWORK, PHASE_MERGE);
    run.keyChangeTried = true;
    run.sequenceCounter = 50;
    EXPECT_EQ(run_phase(merge_step), std::vector<int16_t>{1});

    SystemRecord added = read(sysPath)["NETA00300"];
    if (c.match) {
      // The fields in which the added node differs from the kit's record, one or more from each
      // carried group. S08 is absent because the caption stays the kit's. For I12 5 the deleted
      // node's S73 comes along too, though it is not among the fields carry_over_settings copies.
      std::set<std::string> want = {"S02", "I19", "L38", "S40", "S58", "I64"};
      if (std::string(c.kind) == "I12 5 by S18") want.insert("S73");
      EXPECT_EQ(differing(kit, added), want);
      EXPECT_EQ(get(added, "S02"), "3");
      EXPECT_EQ(get(added, "S40"), "user");
      // The node got its old number 3 back, so none was drawn from the counter.
      EXPECT_EQ(run.sequenceCounter, 50);
    } else {
      // The kit record itself, not the last deleted node the search read.
      EXPECT_EQ(differing(kit, added), std::set<std::string>{"S02"});
      EXPECT_EQ(get(added, "S02"), "50");
      EXPECT_EQ(run.sequenceCounter, 51);
    }
  }
}

TEST_F(NodeSteps, WithoutTheWorkDatabaseEveryMissingNodeGetsAFreshNumber) {
  // No file is made at workPath. A node of kind B would otherwise be searched for among the
  // deleted ones; here it must simply be added, and the numbers 8 and 9 go out in kit order.
  make_db(sysPath, {rec({{"S00", "NETA00100"}})});
  make_db(kitPath, {rec({{"S00", "NETA00200"}, {"S69", "B"}}), rec({{"S00", "NETA00300"}})});
  run.phase = 2;
  run.keyChangeTried = true;
  run.sequenceCounter = 8;
  EXPECT_EQ(run_phase(merge_step), (std::vector<int16_t>{1, 1}));
  Db db = read(sysPath);
  EXPECT_EQ(get(db["NETA00200"], "S02"), "8");
  EXPECT_EQ(get(db["NETA00300"], "S02"), "9");
}

TEST_F(NodeSteps, KeyChangeIsLookedForOnceAndAppliedToEveryLaterKey) {
  make_db(sysPath, {rec({{"S00", "XYZABCNET00100"}, {"S08", "a"}}),
                    rec({{"S00", "XYZABCNET00200"}, {"S08", "b"}})});
  make_db(kitPath, {rec({{"S00", "XYZ999NET00100"}, {"S39", "k1"}}),
                    rec({{"S00", "XYZ999NET00200"}, {"S39", "k2"}}),
                    rec({{"S00", "XYZ999NET00300"}, {"S39", "k3"}}), rec({{"S00", "XZ"}})});
  script("[keychange]\r\nQQQ@3\r\nABC@3\r\n");
  run.phase = 2;
  // A line TEXT@n puts TEXT over the key at index n. QQQ@3 gives XYZQQQNET00100, which is not
  // installed, so the next line is tried; ABC@3 gives XYZABCNET00100, which is. That change then
  // holds for all later keys, except XZ, which ends before index 3.
  EXPECT_EQ(run_phase(merge_step), (std::vector<int16_t>{1, 1, 1, 1}));
  EXPECT_TRUE(run.keyChangeFound);
  Db db = read(sysPath);
  // The third is added under the changed key; the short one stays as it is.
  EXPECT_EQ(keys(db),
            (std::vector<std::string>{"XYZABCNET00100", "XYZABCNET00200", "XYZABCNET00300", "XZ"}));
  EXPECT_EQ(get(db["XYZABCNET00300"], "S39"), "k3");
}

TEST_F(NodeSteps, FoundKeyStopsTheSearchForAKeyChange) {
  // The change would make the second key exist, but the first was found.
  SystemRecord other = rec({{"S00", "NETB00200"}, {"S08", "other"}});
  make_db(sysPath, {rec({{"S00", "NETA00100"}}), other});
  make_db(kitPath, {rec({{"S00", "NETA00100"}}), rec({{"S00", "NETA00200"}, {"S08", "kit"}})});
  // B@3 would turn NETA00200 into NETB00200, another node that is installed. Because NETA00100 was
  // found unchanged, the kit's keys are known to fit, and NETA00200 counts as simply missing.
  script("[keychange]\r\nB@3\r\n");
  run.phase = 2;
  EXPECT_EQ(run_phase(merge_step), (std::vector<int16_t>{1, 1}));
  EXPECT_FALSE(run.keyChangeFound);
  Db db = read(sysPath);
  EXPECT_EQ(keys(db), (std::vector<std::string>{"NETA00100", "NETA00200", "NETB00200"}));
  EXPECT_TRUE(differing(other, db["NETB00200"]).empty());
}

// ---- Trading-partner kit --------------------------------------------------------------

struct PartnerKit : NodeSteps {
  void SetUp() override {
    NodeSteps::SetUp();
    // Kit keys are rewritten by replacing the kit's network and partner with these two. KITNET +
    // KTP1 is 10 characters, so KITNETKTP100200 becomes NETA + TP01 + 00200. The base SetUp has
    // set up a network kit, hence the new kitKind.
    snprintf(run.networkName, sizeof run.networkName, "NETA");
    snprintf(run.partnerName, sizeof run.partnerName, "TP01");
    run.kitKind = KIT_PARTNER;
    run.sequenceCounter = 30;
    // The kit's own partner KTP1 under the 6-character network KITNET.
    make_db(kitPath, {
                         rec({{"S00", "KITNETKTP100100"}, {"S04", "KTP1"}}),
                         rec({{"S00", "KITNETKTP100150"}, {"S02", "150"}}),  // before any head
                         rec({{"S00", "KITNETKTP100200"},
                              {"I11", "2"},
                              {"I12", "2"},
                              {"S02", "200"},
                              {"S08", "   Group one"}}),
                         rec({{"S00", "KITNETKTP100210"}, {"S02", "210"}, {"S08", "   Member"}}),
                         rec({{"S00", "KITNETKTP100300"}, {"I11", "2"}, {"I12", "2"}}),
                         rec({{"S00", "KITNETKTP100310"}, {"S02", "310"}}),
                         rec({{"S00", "KITNETKTP100400"}, {"S08", "   Report"}}),
                     });
  }
};

TEST_F(PartnerKit, GroupsWhoseHeadIsMissingAreInstalledUnderThePartner) {
  // The head of the second group is there already, so that group is passed over whole: member
  // 00310 is not added although it is missing. Records that belong to no group, such as 00150
  // before the first head, are not installed here either.
  SystemRecord head3 = rec({{"S00", "NETATP0100300"}, {"S08", "user's"}});
  make_db(sysPath, {rec({{"S00", "NETATP0100100"}}), head3});
  run.phase = 2;
  EXPECT_EQ(merge_partner_kit(), 1);
  EXPECT_EQ(run.phase, 10);
  EXPECT_EQ(run.displayState, 10);
  expect_closed();
  Db db = read(sysPath);
  EXPECT_EQ(keys(db), (std::vector<std::string>{"NETATP0100100", "NETATP0100200", "NETATP0100210",
                                                "NETATP0100300"}));
  const SystemRecord& member = db["NETATP0100210"];
  EXPECT_EQ(get(member, "S03"), "NETA");
  EXPECT_EQ(get(member, "S04"), "TP01");
  EXPECT_EQ(get(member, "S02"), "210");  // the kit's own
  EXPECT_TRUE(differing(head3, db["NETATP0100300"]).empty());
  EXPECT_NE(second_line().find("node: Member"), std::string::npos) << second_line();
  // Group nodes keep the kit's own S02, so nothing is drawn from the counter.
  EXPECT_EQ(run.sequenceCounter, 30);
}

TEST_F(PartnerKit, ReportsAddMissingRecordsWithFreshNumbers) {
  make_db(sysPath, {rec({{"S00", "NETATP0100200"}, {"S08", "kept"}})});
  // Lines shorter than 5 characters, and the last one without its line
  // feed (its last character dropped), count as the section says.
  script("[Reports]\r\nKIT\r\nKITNETKTP100400\r\nKITNETKTP100200\r\nKITNETKTP1002100");
  // The section name is found in spite of its capital letter. KIT is too short and skipped, 00400
  // is added with number 30, 00200 exists and uses no number, and the unfinished last line loses
  // its final 0 and so names KITNETKTP100210, which gets 31.
  run.phase = 10;
  EXPECT_EQ(merge_partner_kit(), 1);
  EXPECT_EQ(run.phase, 6);
  EXPECT_EQ(run.displayState, 6);
  expect_closed();
  Db db = read(sysPath);
  EXPECT_EQ(get(db["NETATP0100400"], "S02"), "30");
  EXPECT_EQ(get(db["NETATP0100400"], "S04"), "TP01");
  EXPECT_EQ(get(db["NETATP0100200"], "S08"), "kept");
  EXPECT_EQ(get(db["NETATP0100210"], "S02"), "31");
  EXPECT_EQ(run.sequenceCounter, 32);
}

TEST_F(PartnerKit, AReportLineNamingNoKitRecordEndsTheRunThere) {
  make_db(sysPath, {rec({{"S00", "NETA00100"}})});
  script("[reports]\r\nKITNETKTP100400\r\nKITNETKTP199999\r\nKITNETKTP100210\r\n");
  run.phase = 10;
  // The lines are worked through in order and nothing is taken back: the report before the unknown
  // key stays installed, the one after it is never reached.
  EXPECT_EQ(merge_partner_kit(), 0);
  expect_closed();
  EXPECT_EQ(keys(read(sysPath)), (std::vector<std::string>{"NETA00100", "NETATP0100400"}));
}

TEST_F(PartnerKit, KitKeysTooShortOrTooLongAreNotInstalled) {
  // Without the 10 characters of the kit's prefix 85 remain, and with the 16 of the new one the
  // installed key would have 101. The head KITNETKU has only 8, fewer than the prefix to be
  // replaced, and its member is left out with it.
  std::string longKey = "KITNETKV" + std::string(87, '9');  // 16 + 85 characters installed
  make_db(kitPath, {rec({{"S00", "KITNETKTP100100"}, {"S04", "KTP1"}}),
                    rec({{"S00", "KITNETKTP100200"}, {"I11", "2"}, {"I12", "2"}}),
                    rec({{"S00", "KITNETKU"}, {"I11", "2"}, {"I12", "2"}}),  // head too short
                    rec({{"S00", "KITNETKUZZZZ"}}),                          // its member
                    rec({{"S00", longKey}, {"I11", "2"}, {"I12", "2"}})});
  // Two names of 8 characters give an installed prefix of 16, which is what makes the long key
  // grow instead of shrink.
  snprintf(run.networkName, sizeof run.networkName, "NETWORKS");
  snprintf(run.partnerName, sizeof run.partnerName, "PARTNERS");
  make_db(sysPath, {});
  run.phase = 2;
  EXPECT_EQ(merge_partner_kit(), 1);
  EXPECT_EQ(keys(read(sysPath)), std::vector<std::string>{"NETWORKSPARTNERS00200"});
}

// ---- Rename ---------------------------------------------------------------------------

struct Rename : NodeSteps {
  void SetUp() override {
    NodeSteps::SetUp();
    // The subdirectory IN lets a test see that the data directory is moved with its contents and
    // not created empty under the new name.
    std::filesystem::create_directories(root + "/PRODUCT/OLDNET/IN");
    make_db(kitPath, {rec({{"S00", "NEWNET00100"}, {"S03", "NEWNET"}})});
  }
  // Reaches the rename through a failed check, as a real run does, instead of setting phase 8 by
  // hand. The databases and update.inf must be in place before the call.
  void check_then_rename() {
    run.phase = 5;
    ASSERT_EQ(merge_step(), 1);
    ASSERT_EQ(run.phase, 8);
  }
};

TEST_F(Rename, OldNetworksNodesMoveToTheKitsName) {
  SystemRecord oldNet = rec({{"S00", "OLDNET00100"},
                             {"S03", "OLDNET"},
                             {"S08", "   Old net"},
                             {"S18", "C:\\PRODUCT\\OLDNET"},
                             {"S40", "user"},
                             {"S02", "4"}});
  SystemRecord partner = rec({{"S00", "OLDNET00200"},
                              {"S04", "ACME"},
                              {"S06", "Acme Ltd"},
                              {"S58", "TPOLDNETX"},
                              {"S57", "C:\\PRODUCT\\OLDNET\\IN"},
                              {"S08", "   Acme"},
                              {"S02", "5"}});
  SystemRecord modem = rec({{"S00", "OLDNET00300"}, {"S58", "MODOLDNET"}, {"S57", "relative"}});
  SystemRecord other = rec({{"S00", "OTHER00100"}, {"S58", "TPOLDNET"}});
  SystemRecord before = rec({{"S00", "OLDNE00100"}});  // sorts before, other network
  // The modem node's S57 has no drive and so is no path to rewrite; it must come through unchanged
  // although its S58 is renamed. OTHER00100 carries the old name in S58 but is not a node of the
  // network, so nothing in it may change.
  make_db(sysPath, {before, oldNet, partner, modem, other});
  script("[rename]\r\nTAVNET\r\nNOSUCH\r\nOLDNET\r\n");  // the key prefix's family passed over
  check_then_rename();

  std::vector<int16_t> results = run_phase(rename_step);
  // A line that matches nothing, the match, two moves, the end.
  EXPECT_EQ(results, std::vector<int16_t>(5, 1));
  // The rename hands back to the check rather than to the copy. renameInProgress tells that second
  // check that a rename has been made already.
  EXPECT_EQ(run.phase, 5);
  EXPECT_TRUE(run.renameInProgress);
  EXPECT_FALSE(run.dataPathPending);
  // Made from S04 and S06 of the partner node.
  EXPECT_EQ(run.renameText, "ACME->Acme Ltd");
  expect_closed();

  Db db = read(sysPath);
  EXPECT_EQ(keys(db), (std::vector<std::string>{"NEWNET00100", "NEWNET00200", "NEWNET00300",
                                                "OLDNE00100", "OTHER00100"}));
  EXPECT_EQ(differing(oldNet, db["NEWNET00100"]), (std::set<std::string>{"S00", "S03", "S18"}));
  EXPECT_EQ(get(db["NEWNET00100"], "S18"), "C:\\PRODUCT\\NEWNET");
  EXPECT_EQ(differing(partner, db["NEWNET00200"]),
            (std::set<std::string>{"S00", "S03", "S57", "S58"}));
  EXPECT_EQ(get(db["NEWNET00200"], "S58"), "TPNEWNETX");
  EXPECT_EQ(get(db["NEWNET00200"], "S57"), "C:\\PRODUCT\\NEWNET\\IN");
  EXPECT_EQ(get(db["NEWNET00300"], "S58"), "MODNEWNET");
  EXPECT_EQ(get(db["NEWNET00300"], "S57"), "relative");
  EXPECT_TRUE(differing(other, db["OTHER00100"]).empty());
  EXPECT_TRUE(std::filesystem::is_directory(root + "/PRODUCT/NEWNET/IN"));
  EXPECT_FALSE(std::filesystem::exists(root + "/PRODUCT/OLDNET"));
  EXPECT_TRUE(boxes().empty());

  // The check now finds the network.
  EXPECT_EQ(merge_step(), 1);
  EXPECT_EQ(run.phase, 1);
}

TEST_F(Rename, NoLineNamingAnInstalledNetworkEndsTheRun) {
  make_db(sysPath, {rec({{"S00", "OLDNET00100"}})});
  script("[rename]\r\nNOSUCH\r\n");
  check_then_rename();
  // The line that matches nothing costs one step and the end of the section gives the 0. Without a
  // match no node may have been moved.
  EXPECT_EQ(run_phase(rename_step), (std::vector<int16_t>{1, 0}));
  EXPECT_EQ(keys(read(sysPath)), std::vector<std::string>{"OLDNET00100"});
}

// NET2 begins with NET, so every node that has been moved still looks like one of the old network.
// The walk must not pick it up again, or NET200100 would turn into NET2200100 and the phase would
// never end.
TEST_F(Rename, NewNameThatBeginsWithTheOldOneEnds) {
  make_db(kitPath, {rec({{"S00", "NET200100"}, {"S03", "NET2"}})});
  std::vector<SystemRecord> nodes = {rec({{"S00", "NET00100"}, {"S18", "C:\\PRODUCT\\NET"}})};
  for (int i = 2; i <= 30; ++i) {
    char key[20];
    snprintf(key, sizeof key, "NET%05d", i * 100);
    nodes.push_back(rec({{"S00", key}, {"S03", "NET"}}));
  }
  // Already of the new network, and a node of another network after it.
  nodes.push_back(rec({{"S00", "NET299900"}, {"S03", "NET2"}, {"S08", "mine"}}));
  nodes.push_back(rec({{"S00", "NET300100"}, {"S03", "NET3"}}));
  make_db(sysPath, nodes);
  std::filesystem::create_directories(root + "/PRODUCT/NET");
  script("[rename]\r\nNET\r\n");
  check_then_rename();
  // Far more steps than the 30 nodes need, so a walk that keeps meeting its own results runs into
  // the limit and fails the assertion on the phase.
  std::vector<int16_t> results = run_phase(rename_step, 500);
  ASSERT_EQ(run.phase, 5) << results.size() << " steps";
  Db db = read(sysPath);
  // No record was lost or written over another on the way.
  EXPECT_EQ(db.size(), nodes.size());
  // The other network's node begins with the old name too, but stays.
  for (const auto& [key, r] : db)
    EXPECT_TRUE(key.substr(0, 4) == "NET2" || key == "NET300100") << key;
  // The last generated key, for i = 30, is NET03000; the name is exchanged and the digits stay,
  // giving NET2 + 03000.
  EXPECT_TRUE(db.count("NET203000"));
  EXPECT_EQ(get(db["NET299900"], "S08"), "mine");
  EXPECT_TRUE(std::filesystem::is_directory(root + "/PRODUCT/NET2"));
}

TEST_F(Rename, NodeWhoseNewKeyIsTakenStaysUnderItsOldKey) {
  // NEWNET00200 already belongs to a different record, so OLDNET00200 cannot move. The walk has to
  // step past it to reach OLDNET00300, and neither of the two records may be overwritten.
  make_db(sysPath,
          {rec({{"S00", "OLDNET00100"}, {"S18", "C:\\PRODUCT\\OLDNET"}}),
           rec({{"S00", "OLDNET00200"}, {"S08", "old one"}}), rec({{"S00", "OLDNET00300"}}),
           rec({{"S00", "NEWNET00200"}, {"S03", "X"}, {"S08", "new one"}})});
  script("[rename]\r\nOLDNET\r\n");
  check_then_rename();
  run_phase(rename_step);
  EXPECT_EQ(run.phase, 5);
  Db db = read(sysPath);
  EXPECT_EQ(keys(db),
            (std::vector<std::string>{"NEWNET00100", "NEWNET00200", "NEWNET00300", "OLDNET00200"}));
  EXPECT_EQ(get(db["OLDNET00200"], "S08"), "old one");
  EXPECT_EQ(get(db["NEWNET00200"], "S08"), "new one");
}

TEST_F(Rename, DataDirectoryThatCannotFollowStaysAndTheBoxTells) {
  struct Case {
    const char* what;
    const char* s18;
    const char* kitNet;
    const char* dirLeft;  // under the drive, exists afterwards
  };
  // C:\OL has 5 characters, fewer than the 6 to replace. C:\PRODUCT\LONG\OLDNET has 22, over the
  // 19 allowed. For C:\A\B\OLDNET the two rules disagree: the tail gives C:\A\B\NEWNET, the data
  // directory rule C:\A\NEWNET. NEW\NET holds a backslash, and PRODUCT/TAKEN is created below
  // before each case.
  const Case cases[] = {
      {"S18 shorter than the old name", "C:\\OL", "NEWNET", "PRODUCT/OLDNET"},
      {"no backslash from index 3", "C:\\OLDNET", "NEWNET", "OLDNET"},
      {"longer than 19 characters", "C:\\PRODUCT\\LONG\\OLDNET", "NEWNET", "PRODUCT/LONG/OLDNET"},
      {"two levels below the drive", "C:\\A\\B\\OLDNET", "NEWNET", "A/B/OLDNET"},
      {"not a plain name", "C:\\PRODUCT\\OLDNET", "NEW\\NET", "PRODUCT/OLDNET"},
      {"target exists", "C:\\PRODUCT\\OLDNET", "TAKEN", "PRODUCT/OLDNET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::create_directories(root + "/" + c.dirLeft);
    std::filesystem::create_directories(root + "/PRODUCT/TAKEN");
    std::string kitKey = std::string(c.kitNet) + "00100";
    make_db(kitPath, {rec({{"S00", kitKey}, {"S03", c.kitNet}})});
    make_db(sysPath, {rec({{"S00", "OLDNET00100"}, {"S18", c.s18}}),
                      rec({{"S00", "OLDNET00200"}, {"S57", "C:\\PRODUCT\\OLDNET"}})});
    // Each case begins with a fresh run and an empty log, so the single box expected below cannot
    // come from the case before.
    fresh_run(KIT_NETWORK, PHASE_CHECK);
    script("[rename]\r\nOLDNET\r\n");
    win_desktop_log_clear();
    check_then_rename();
    run_phase(rename_step);
    EXPECT_EQ(run.phase, 5);
    // One box for the whole rename, not one per node. The nodes are renamed even so, as the keys
    // below show: only the directory is left to the user.
    EXPECT_EQ(boxes(), std::vector<std::string>{kDataPathBox});
    EXPECT_TRUE(std::filesystem::is_directory(root + "/" + c.dirLeft));
    Db db = read(sysPath);
    EXPECT_EQ(keys(db), (std::vector<std::string>{kitKey, std::string(c.kitNet) + "00200"}));
    if (std::string(c.kitNet) == "NEW\\NET") {
      // The name goes into no path.
      EXPECT_EQ(get(db[kitKey], "S18"), c.s18);
      EXPECT_EQ(get(db["NEW\\NET00200"], "S57"), "C:\\PRODUCT\\OLDNET");
    }
  }
}

TEST_F(Rename, CheckThatStillMissesTheNetworkEndsTheRun) {
  make_db(sysPath, {rec({{"S00", "OLDNET00100"}, {"S18", "C:\\PRODUCT\\OLDNET"}})});
  script("[rename]\r\nOLDNET\r\n");
  check_then_rename();
  run_phase(rename_step);
  // From here the run has a rename behind it, which is the state the second check has to
  // recognise.
  ASSERT_EQ(run.phase, 5);
  // Something took the network node away again.
  make_db(sysPath, {rec({{"S00", "OTHER00100"}})});
  win_desktop_log_clear();
  // With the rename done once, a network still missing ends the run with a box that names it.
  // Going to phase 8 again would repeat the rename without end.
  EXPECT_EQ(merge_step(), 0);
  expect_closed();
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_NE(boxes()[0].find("NEWNET"), std::string::npos);
}

}  // namespace
