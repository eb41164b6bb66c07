// tavdb run as a program: loading and dumping a few hundred system records,
// lookups by key, refused records, the message table, checks and figures,
// and its usage and I/O errors.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "dos.h"
#include "framework/system_record.h"
#include "recfile.h"
#include "tavdb_fixture.h"

namespace {

using namespace tavdb_test;

// The pages in use that tavdb stat printed.
int pages_in_use(const std::string& stat) {
  // The 14 skips the label itself, and atoi stops at the first character after the number that is
  // no digit. A missing label gives -1, which no printed count matches.
  size_t at = stat.find("pages in use: ");
  return at == std::string::npos ? -1 : atoi(stat.c_str() + at + 14);
}

// ---- Round trip and lookups ---------------------------------------------------------

TEST_F(Tavdb, DumpShowsLoadedSystemRecordsAndLoadsBackIdentically) {
  // 300 divides evenly by the 5 groups and the 4 paths of sample_nodes, so the lookups below
  // expect 60 and 75 records. The sample's keys stay distinct because 7919 shares no factor with
  // 100000.
  const int n = 300;
  std::vector<Json> nodes = sample_nodes(n);
  create("s.tav");
  Result load = tavdb({"load", file("s.tav")}, as_lines(nodes));
  ASSERT_EQ(load.status, 0) << load.err;
  EXPECT_EQ(load.err, "");

  Result dump = tavdb({"dump", file("s.tav")});
  ASSERT_EQ(dump.status, 0) << dump.err;
  std::vector<std::string> got = lines(dump.out);
  ASSERT_EQ(got.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    // Assigning to a key that ordered_json already holds keeps its place. So "_recno" goes in
    // first, then the empty fields in table order, and the node's own values last, over the empty
    // ones.
    Json want;
    want["_recno"] = i + 1;
    // items() refers to its object without owning it, so the record needs a name that outlives the
    // loop.
    const Json empty = empty_system_record();
    for (auto& [k, v] : empty.items()) want[k] = v;
    for (auto& [k, v] : nodes[i].items()) want[k] = v;
    Json j = Json::parse(got[i]);
    EXPECT_EQ(j, want);
    // "_recno" first, then the fields in table order.
    EXPECT_EQ(j.begin().key(), "_recno");
    EXPECT_EQ(std::next(j.begin()).key(), "S00");
    EXPECT_EQ(std::prev(j.end()).key(), "S74");
  }

  // Loading the dump into a new file gives the same dump.
  create("copy.tav");
  // The dump's "_recno" members are accepted as input. The numbers come out the same because the
  // lines are loaded in record order into an empty file.
  Result reload = tavdb({"load", file("copy.tav")}, dump.out);
  ASSERT_EQ(reload.status, 0) << reload.err;
  EXPECT_EQ(tavdb({"dump", file("copy.tav")}).out, dump.out);

  // Lookups: the unique key, a key with duplicates in record-number order,
  // a missing key.
  Result one = tavdb({"get", file("s.tav"), nodes[123]["S00"].get<std::string>()});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(lines(one.out), std::vector<std::string>{got[123]});
  Result group = tavdb({"get", file("s.tav"), "G2", "--index", "2"});
  ASSERT_EQ(group.status, 0) << group.err;
  std::vector<std::string> want;
  // Nodes 2, 7, 12 and so on are in G2, which are records 3, 8, 13 up to 298.
  for (int i = 2; i < n; i += 5) want.push_back(got[i]);
  EXPECT_EQ(lines(group.out), want);
  Result path = tavdb({"get", file("s.tav"), "PATH3", "--index=4"});
  EXPECT_EQ(lines(path.out).size(), static_cast<size_t>(n / 4));
  // "NODE" begins every key in the file but equals none, so a lookup that accepted a prefix would
  // show up here.
  Result none = tavdb({"get", file("s.tav"), "NODE"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err, "");

  Result check = tavdb({"verify", file("s.tav")});
  EXPECT_EQ(check.status, 0) << check.out;
  Result stat = tavdb({"stat", file("s.tav")});
  EXPECT_NE(stat.out.find("index 1: 300 entries\n"), std::string::npos) << stat.out;
  EXPECT_NE(stat.out.find("index 19 (records): 300 entries\n"), std::string::npos) << stat.out;
  char full[100];
  // %% prints a single percent sign. With 300 pages in use the text would start "full: 0.9% (300
  // of the 32767 pages". The bracket stays open because only the start of the line is compared.
  snprintf(full, sizeof full, "full: %.1f%% (%d of the 32767 pages a record file can hold",
           100.0 * pages_in_use(stat.out) / 32767, pages_in_use(stat.out));
  EXPECT_NE(stat.out.find(full), std::string::npos) << stat.out;
  // The load was closed cleanly: no journal is kept beside the file.
  EXPECT_NE(stat.out.find("journal: none\n"), std::string::npos) << stat.out;
  EXPECT_FALSE(std::filesystem::exists(file("s.tav.JNL")));
}

// Loading goes on after a refused line, so one run covers every case: of 13 lines two are added,
// ten refused and one is blank. The exit status is 1 although some records went in.
TEST_F(Tavdb, RefusalsNameTheLineTheKeyAndTheFieldWithItsLimit) {
  create("s.tav");
  // Each line and what is said of it ("" loaded).
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"S00":"A","S03":"12345678","S01":"abc"})", ""},
      {R"({"S00":"A"})",
       R"(line 2, S00 "A": refused: S00 "A" is another record's already (tavdb put replaces it))"},
      {R"({"S00":"B","S03":"123456789"})",
       R"(line 3, S00 "B": refused: S03: 9 characters, the field holds 8)"},
      {R"({"S00":"B","S01":"abcd"})",
       R"(line 4, S00 "B": refused: S01: 4 characters, the field holds 3)"},
      {R"({"S00":"C",)", R"(line 5, S00 "C": refused: bad JSON)"},
      {"", ""},
      {R"({"S00":"D","X99":1})", R"(line 7, S00 "D": refused: no field "X99" in the system table)"},
      {R"({"S00":"E","I09":32768})",
       R"(line 8, S00 "E": refused: I09: 32768 is not an integer from -32768 to 32767)"},
      {R"({"S00":"E","L16":"7"})",
       R"(line 9, S00 "E": refused: L16: "7" is not an integer from -2147483648 to 2147483647)"},
      {R"({"S00":"E","S08":7})",
       R"(line 10, S00 "E": refused: S08: not a text of Latin-1 characters)"},
      {R"({"S00":"F","_recno":77})", ""},
      {R"({"S00":"G","S01":"x","S00":"H"})",
       R"(line 12: refused: the member "S00" is given twice)"},
      {R"(["S00"])", "line 13: refused: not a JSON object"},
  };
  std::string input;
  for (const auto& [line, said] : cases) input += line + "\n";
  Result r = tavdb({"load", file("s.tav")}, input);
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> err = lines(r.err);
  // Counts the error lines matched so far. Loaded and blank cases say nothing and don't advance
  // it, so messages must come in the order of the input.
  size_t e = 0;
  for (const auto& [line, said] : cases) {
    if (said.empty()) continue;
    SCOPED_TRACE(line);
    ASSERT_LT(e, err.size()) << r.err;
    // Bad JSON is followed by the parser's own words.
    EXPECT_EQ(err[e].substr(0, 7 + said.size()), "tavdb: " + said);
    // The comparison above covers the 7 characters of "tavdb: " and the expected words; every
    // message except the one for bad JSON must also end there.
    if (said.find("bad JSON") == std::string::npos) {
      EXPECT_EQ(err[e], "tavdb: " + said);
    }
    ++e;
  }
  // No error line may be left over beyond those expected.
  EXPECT_EQ(e, err.size()) << r.err;
  EXPECT_EQ(r.out, file("s.tav") +
                       ": 13 lines read: 2 records added, 0 replaced, 10 refused, 1 "
                       "blank line\n");

  std::vector<std::string> out = lines(tavdb({"dump", file("s.tav")}).out);
  // Stops the test if a record is missing, as out[0] and out[1] are read next.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(Json::parse(out[0])["S00"], "A");
  EXPECT_EQ(Json::parse(out[0])["S03"], "12345678");
  EXPECT_EQ(Json::parse(out[1])["S00"], "F");
  // The duplicate's number was given back and handed to F.
  EXPECT_EQ(Json::parse(out[1])["_recno"], 2);
}

// The file is made by the same create as for system records; the table is chosen by --table on
// each later command, here in both its spellings.
TEST_F(Tavdb, MessageTableIsBuiltIn) {
  create("e.tav");
  const std::string input =
      "{\"MsgKey\":\"612 0\",\"MsgNo\":\"612\",\"MsgLine\":\"0\",\"MsgText\":\"Line one\"}\n"
      "{\"MsgKey\":\"612 1\",\"MsgNo\":\"612\",\"MsgLine\":\"1\",\"MsgText\":\"Line two\"}\n";
  ASSERT_EQ(tavdb({"load", file("e.tav"), "--table", "message"}, input).status, 0);
  Result dump = tavdb({"dump", file("e.tav"), "--table=message"});
  ASSERT_EQ(dump.status, 0) << dump.err;
  EXPECT_EQ(dump.out,
            "{\"_recno\":1,\"MsgKey\":\"612 0\",\"MsgNo\":\"612\",\"MsgLine\":\"0\","
            "\"MsgText\":\"Line one\"}\n"
            "{\"_recno\":2,\"MsgKey\":\"612 1\",\"MsgNo\":\"612\",\"MsgLine\":\"1\","
            "\"MsgText\":\"Line two\"}\n");
  // The key contains a space; the fixture quotes each word, so it reaches tavdb as one argument.
  EXPECT_EQ(tavdb({"get", file("e.tav"), "612 1", "--table", "message"}).status, 0);
}

TEST_F(Tavdb, VerifyReportsAFileThatIsNoRecordFileAsAProblem) {
  // The temporary stream is closed at the end of this statement, so all 4096 bytes are in the file
  // before tavdb reads it.
  std::ofstream(file("junk.tav")) << std::string(4096, 'x');
  Result r = tavdb({"verify", file("junk.tav")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("code -5"), std::string::npos) << r.out;

  create("s.tav");
  Result sound = tavdb({"verify", file("s.tav")});
  EXPECT_EQ(sound.status, 0);
  EXPECT_EQ(sound.out, "");
  // Taken while the file is still empty. The page count in it is checked further down, beside the
  // same count in the message about huge.tav.
  Result stat = tavdb({"stat", file("s.tav")});
  EXPECT_EQ(stat.status, 0);
  EXPECT_NE(stat.out.find("height: 1\n"), std::string::npos) << stat.out;

  // A file of 2 GiB or more is told with its own length.
  create("huge.tav");
  // 3 << 30 is 3221225472, past the largest 32-bit int, so the shift is done in uintmax_t. A
  // length kept in a signed 32-bit variable could not hold it.
  std::filesystem::resize_file(file("huge.tav"), uintmax_t{3} << 30);
  Result huge = tavdb({"verify", file("huge.tav")});
  EXPECT_EQ(huge.status, 1);
  EXPECT_NE(huge.out.find("the file is 3221225472 bytes long; 3 pages written make 4096"),
            std::string::npos)
      << huge.out;
  EXPECT_NE(stat.out.find("pages written: 3\n"), std::string::npos) << stat.out;

  // A leaf whose free-byte count is wrong: each problem is one line.
  ASSERT_EQ(tavdb({"load", file("s.tav")}, "{\"S00\":\"A\"}\n{\"S00\":\"B\"}\n").status, 0);
  {
    // Opening for both input and output keeps the contents; output alone would empty the file. The
    // enclosing block closes the stream, so the changed byte is written out before verify runs.
    std::fstream f(file("s.tav"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1024 + 4);
    f.put('\x01');
  }
  Result damaged = tavdb({"verify", file("s.tav")});
  EXPECT_EQ(damaged.status, 1);
  // How many problems the one byte causes is left open; what is fixed is that each line begins
  // with the file's name. rfind with position 0 tests for a prefix.
  EXPECT_GE(lines(damaged.out).size(), 1u);
  for (const std::string& l : lines(damaged.out))
    EXPECT_EQ(l.rfind(file("s.tav") + ": ", 0), 0u) << l;
  EXPECT_EQ(damaged.err, "");
}

// ---- Usage and I/O errors ------------------------------------------------------------

TEST_F(Tavdb, UsageAndIoErrorsExitWithTwoAndOneLine) {
  // s.tav has to exist, so that the cases naming it fail for their options or operands, and so
  // that create meets a file already there. Status 2 sets these errors apart from status 1, which
  // the other tests expect for a missing key, refused records or problems found.
  create("s.tav");
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate", file("s.tav")},
      {"dump"},
      {"dump", file("s.tav"), "--table", "nodes"},
      {"dump", file("s.tav"), "--index", "1"},
      {"get", file("s.tav"), "A", "--index", "5"},
      {"get", file("s.tav"), "A", "--index", "x"},
      {"stat", file("s.tav"), "--table", "system"},
      {"dump", file("missing.tav")},
      {"dump", dir + "/no/such/dir/s.tav"},
      {"create", file("s.tav")},
      {"verify", file("missing.tav")},
      {"salvage", file("s.tav")},
      {"salvage", file("s.tav"), file("s.tav")},
      {"salvage", file("missing.tav"), file("new.tav")},
  };
  for (const auto& words : cases) {
    // The words are joined for the trace, so a failure shows which command line caused it.
    std::string shown;
    for (const std::string& w : words) shown += w + " ";
    SCOPED_TRACE(shown);
    Result r = tavdb(words);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
  }
  // The existing file was left alone, and salvage made no file.
  EXPECT_EQ(tavdb({"dump", file("s.tav")}).status, 0);
  // Neither the target nor a temporary file beside it may remain after a failed salvage.
  EXPECT_FALSE(std::filesystem::exists(file("new.tav")));
  EXPECT_FALSE(std::filesystem::exists(file("new.tav.tmp")));
}

TEST_F(Tavdb, OutputThatCannotBeWrittenIsAnIoError) {
  create("s.tav");
  ASSERT_EQ(tavdb({"load", file("s.tav")}, as_lines(sample_nodes(3))).status, 0);
  // The command line is built by hand because the fixture's tavdb() sends standard output to a
  // file. Here it goes to /dev/full, where writes fail with ENOSPC, and standard error still goes
  // to a file that can be read back.
  const char* bin = getenv("TAV_BIN_DIR");
  for (const char* command : {"dump", "stat"}) {
    SCOPED_TRACE(command);
    std::string cmd = quote(std::string(bin ? bin : ".") + "/tavdb") + " " + command + " " +
                      quote(file("s.tav")) + " >/dev/full";
    int rc = system((cmd + " 2>" + quote(file("err"))).c_str());
    // WEXITSTATUS means something only after a normal exit; a run ended by a signal counts as -1
    // and fails the comparison.
    EXPECT_EQ(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, 2);
    EXPECT_EQ(slurp(file("err")),
              "tavdb: writing to standard output failed (ENOSPC: No space left on device)\n");
  }
}

TEST_F(Tavdb, SharedWorksBesideAProgramThatHasTheFileOpenInSharedMode) {
  create("s.tav");
  std::vector<Json> nodes = sample_nodes(3);
  ASSERT_EQ(tavdb({"load", file("s.tav")}, as_lines(nodes)).status, 0);
  // This program has the file open in shared mode and a record locked.
  ASSERT_EQ(dos_set_drive_map(("C=" + dir).c_str()), 0);
  RecFile f{};
  uint8_t work[1800];
  // C:\S.TAV is the s.tav created above, reached through the drive map, so the map has to be set
  // before this call.
  ASSERT_EQ(rec_open_mode(&f, "C:\\S.TAV", work, sizeof work, 'S'), REC_OK);
  std::string key = nodes[0]["S00"];
  ASSERT_EQ(rec_find(&f, 1, key.c_str(), 'S', REC_FIND_EQ), REC_OK);
  // rl_lock is given no record; it works on the one the rec_find before it made current.
  ASSERT_EQ(rl_lock(&f), REC_OK);

  Result dump = tavdb({"dump", "--shared", file("s.tav")});
  EXPECT_EQ(dump.status, 0) << dump.err;
  EXPECT_EQ(std::count(dump.out.begin(), dump.out.end(), '\n'), 3);
  Result load = tavdb({"load", file("s.tav"), "--shared"}, "{\"S00\":\"NEWNODE\"}\n");
  EXPECT_EQ(load.status, 0) << load.err;
  for (const char* c : {"verify", "stat"})
    EXPECT_EQ(tavdb({c, file("s.tav"), "--shared"}).status, 0);
  EXPECT_EQ(tavdb({"get", file("s.tav"), "NEWNODE", "--shared"}).status, 0);

  // This program sees the record tavdb added; its own lock stayed.
  EXPECT_EQ(rec_find(&f, 1, "NEWNODE", 'S', REC_FIND_EQ), REC_OK);
  // The lookup of NEWNODE moved to another record, so the locked one is found again before rl_test
  // asks about it.
  ASSERT_EQ(rec_find(&f, 1, key.c_str(), 'S', REC_FIND_EQ), REC_OK);
  EXPECT_EQ(rl_test(&f), REC_LOCKED_SELF);

  // This program writes too: its journal holds changes, all of them in the
  // file, and stat and verify beside it say nothing of a recovery.
  RecFile* writer = &f;
  {
    std::vector<char> rec(system_table.recordSize);
    std::vector<FieldDesc> t(static_cast<size_t>(system_table.count) + 1);
    // rec_add is given only the descriptors, and the text is put into rec after they are bound to
    // it. So they refer to rec's own bytes, and rec must live until the add is done. The other
    // fields keep the zeros the vector starts with.
    table_bind(system_table, rec.data(), t.data());
    snprintf(rec.data() + system_table.fields[0].offset, 98, "MINE");
    ASSERT_EQ(rec_add(writer, t.data()), REC_OK);
  }
  // These run before rec_close, while this program still has the file open with its change made.
  for (const char* c : {"verify", "stat"}) {
    Result r = tavdb({c, file("s.tav"), "--shared"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("recovered"), std::string::npos) << r.out;
  }
  EXPECT_EQ(rec_close(&f), REC_OK);
}

TEST_F(Tavdb, EveryCommandDescribesItself) {
  for (const char* c :
       {"create", "dump", "load", "put", "delete", "get", "verify", "stat", "salvage"}) {
    Result r = tavdb({c, "--help"});
    EXPECT_EQ(r.status, 0) << c;
    EXPECT_EQ(r.out.rfind(std::string("usage: tavdb ") + c, 0), 0u) << r.out;
  }
  Result r = tavdb({"--help"});
  EXPECT_EQ(r.status, 0);
  // One line per command in the list (the manual page takes its commands
  // from it), each described by COMMAND --help.
  size_t list = r.out.find("\nCommands:\n");
  // Without the heading, list + 11 would not point into the list; 11 is the length of
  // "\nCommands:\n".
  ASSERT_NE(list, std::string::npos);
  std::vector<std::string> named;
  for (const std::string& l : lines(r.out.substr(list + 11))) {
    // A command's line is indented by exactly two spaces. The first line that is shorter, not
    // indented or indented deeper ends the list.
    if (l.size() < 3 || l[0] != ' ' || l[1] != ' ' || l[2] == ' ') break;
    // The name runs from position 2 to the next space: in "  dump  ..." that space is at 6, which
    // gives 4 characters.
    named.push_back(l.substr(2, l.find(' ', 2) - 2));
  }
  EXPECT_EQ(named, (std::vector<std::string>{"create", "dump", "load", "put", "delete", "get",
                                             "verify", "stat", "salvage"}));
  // --version, as help2man reads it.
  Result v = tavdb({"--version"});
  EXPECT_EQ(v.status, 0);
  // Only the first line is compared. TAV_VERSION has to be a string literal, as it is joined to
  // the text before it at compile time.
  EXPECT_EQ(v.out.substr(0, v.out.find('\n')), "tavdb (TAV II) " TAV_VERSION);
}

}  // namespace
