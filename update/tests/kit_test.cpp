// Kits as a user meets them: the update program run through the host
// program on kits made here from readable sources (the kit database with
// tavdb load, compressed files with mscompress), and the system database
// compared record by record afterwards (tavdb dump).
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/hostlib/tests/run_program.h"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Records by key S00, without their record numbers.
using Db = std::map<std::string, json>;

// A file that cannot be opened gives an empty string rather than an error, so a comparison with
// non-empty text also proves that the file exists.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The program name found along PATH (run_program takes a path).
std::string in_path(const std::string& name) {
  // An unset PATH falls back to /usr/bin, and empty entries are skipped instead of standing for
  // the current directory.
  std::istringstream dirs(getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  // With no executable found the bare name is returned, so the failure shows up where the program
  // is started.
  return name;
}

struct Kits : ::testing::Test {
  std::string root;  // drives c/ (the product) and a/ (the kit)
  // The value of TAV_DRIVES for tavdb. The host gets the same two directories from the [drives]
  // section that run_update() writes, so both programs see the same files.
  std::string drives;
  std::string out;  // what the last program printed
  // Handed to the host with --answers; when empty the option is left out.
  std::string answers;
  // Written as partner_record in the host's configuration; it stays 0 unless a fixture sets it.
  int32_t partnerRecord = 0;

  // With the drives as mapped here this is c/TAV/SYSTEM/S.TAV below root, and the kit's database
  // is a/TAVII/SYSTEM/S.TAV.
  static constexpr const char* kSys = "C:\\TAV\\SYSTEM\\S.TAV";
  static constexpr const char* kKitDb = "A:\\TAVII\\SYSTEM\\S.TAV";

  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/update-kits-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    for (const char* d : {"c/TAV/SYSTEM", "c/TAV/TASKS", "c/TAV/DATA", "a/TAVII/SYSTEM", "rt"})
      fs::create_directories(root + "/" + d);
    drives = "C=" + root + "/c;A=" + root + "/a";
  }
  void TearDown() override {
    // The variable only has to be set, to whatever value, for the directory to stay behind for
    // inspection.
    if (getenv("TAV_KEEP_TEST_DIR") == nullptr) fs::remove_all(root);
  }

  std::string linux_path(const std::string& rel) const { return root + "/" + rel; }

  // A file under the drives' directory (c/..., a/...), with a time when given.
  void put(const std::string& rel, const std::string& content, time_t mtime = 0) {
    // Parent directories are made on the way, so a test can name a deep path without preparing it.
    fs::create_directories(fs::path(linux_path(rel)).parent_path());
    // The unnamed stream is closed at the end of this statement. The time has to be set after
    // that, since a later write would replace it with the current time.
    std::ofstream(linux_path(rel), std::ios::binary) << content;
    // Zero means that the file keeps the time of writing.
    if (mtime != 0) {
      struct utimbuf t = {mtime, mtime};
      utime(linux_path(rel).c_str(), &t);
    }
  }

  // Runs a program with the test's drives and runtime directory in its environment. Successive
  // calls reuse tool.out, so the output of interest is the one copied to text.
  int tool(const std::vector<std::string>& words, std::string* text) {
    return run_program(words, root + "/tool.out", text,
                       {"TAV_DRIVES=" + drives, "TAV_RUNTIME_DIR=" + root + "/rt"});
  }

  // A record file at a DOS path made from records given as JSON objects.
  void load(const std::string& dos, const std::vector<json>& records) {
    // tavdb load takes one JSON object per line, in the order in which the records are to be
    // stored.
    std::string lines;
    for (const json& r : records) lines += r.dump() + "\n";
    std::string input = root + "/load.jsonl";
    std::ofstream(input) << lines;
    std::string text;
    // The empty database has to exist before records are loaded into it.
    ASSERT_EQ(tool({test_program_path("tavdb"), "create", dos}, &text), 0) << text;
    // The shell is used here for its redirection of standard input. The single quotes matter: the
    // drives value contains a semicolon, which would otherwise end the command, and the DOS path
    // contains backslashes, which the shell would otherwise take as escapes.
    ASSERT_EQ(system(("TAV_DRIVES='" + drives + "' " + test_program_path("tavdb") + " load '" +
                      dos + "' <" + input + " >" + root + "/load.out 2>&1")
                         .c_str()),
              0)
        << slurp(root + "/load.out");
  }

  Db dump(const std::string& dos) {
    std::string text;
    // EXPECT and not ASSERT, because gtest allows ASSERT only in functions that return void.
    EXPECT_EQ(tool({test_program_path("tavdb"), "dump", dos}, &text), 0) << text;
    Db db;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      json r = json::parse(line);
      // Record numbers depend on the order of inserts and deletes, so they are dropped before
      // records are compared.
      r.erase("_recno");
      db[r["S00"].get<std::string>()] = r;
    }
    return db;
  }

  bool verifies(const std::string& dos) {
    // The answer is the exit status alone; the printed text is discarded.
    std::string text;
    return tool({test_program_path("tavdb"), "verify", dos}, &text) == 0;
  }

  // The LZ-compressed form of a file made by the compressor (FOO.EXE gives
  // FOO.EXE_, renamed to FOO.EX_ with the missing last character set, or
  // none stored when withLast is false).
  void compress(const std::string& rel, const std::string& content, const std::string& target,
                bool withLast = true) {
    put(rel, content);
    std::string text;
    ASSERT_EQ(run_program({in_path("mscompress"), linux_path(rel)}, root + "/tool.out", &text), 0)
        << text;
    fs::path made = linux_path(rel) + "_";
    std::string bytes = slurp(made.string());
    ASSERT_GT(bytes.size(), 10u);
    bytes[9] = withLast ? rel.back() : '\0';
    fs::remove(made);
    fs::remove(linux_path(rel));
    put(target, bytes);
  }

  // Runs the update through the host on the kit in A:\.
  int run_update() {
    // The configuration is written anew for each run, with the current partnerRecord, so a test
    // can run the update twice with different kit files. The return value is run_program's, and
    // the host's output is left in out for failure messages.
    std::string ini = root + "/tavhost.ini";
    std::ofstream(ini) << "[host]\nproduct_name = TAV II\nkey_prefix = TAV\nroot_dir = C:\\TAV\\\n"
                       << "start_timeout = 10\n\n[drives]\nC = " << root << "/c\nA = " << root
                       << "/a\n\n[task 4]\nname = kit\nprogram = update\nnode_dir = C:\\TAV\n"
                       << "kit_dir = A:\\\npartner_record = " << partnerRecord << "\n";
    std::vector<std::string> words = {test_program_path("tavhost"), "--config", ini};
    if (!answers.empty()) words.insert(words.end(), {"--answers", answers});
    words.insert(words.end(), {"run", "kit"});
    return run_program(words, root + "/tavhost.out", &out,
                       {"TAV_RUNTIME_DIR=" + root + "/rt", "TAV_ANSWERS"});
  }
};

// A node record with the fields given; the rest as the record layer leaves
// them (empty texts, zero numbers) once loaded.
json node(const std::string& key, json fields = json::object()) {
  fields["S00"] = key;
  return fields;
}

// The whole record as tavdb dump shows it after a load of `fields`.
json full(const Db& sample, json fields) {
  // A dumped record supplies the list of fields. Its texts become empty and its numbers zero, then
  // the given fields are laid over them, so no value of the sample survives. The sample must hold
  // at least one record, since the first is read without a check.
  json r = sample.begin()->second;
  for (auto& [k, v] : r.items()) v = v.is_string() ? json("") : json(0);
  for (auto& [k, v] : fields.items()) r[k] = v;
  return r;
}

// Every record of got equals want, and no record more or less.
void expect_db(const Db& got, const Db& want) {
  // Differences are collected instead of ending at the first, so one run reports them together. A
  // field missing from the found record is compared as null and therefore fails.
  for (const auto& [key, r] : want) {
    auto it = got.find(key);
    if (it == got.end()) {
      ADD_FAILURE() << "missing " << key;
      continue;
    }
    for (auto& [field, value] : r.items())
      EXPECT_EQ(it->second.value(field, json()), value) << key << " " << field;
  }
  // The other direction: records that should have been deleted or never added are found here.
  for (const auto& [key, r] : got)
    if (!want.count(key)) ADD_FAILURE() << "unexpected " << key << ": " << r.dump();
}

}  // namespace

namespace {

// The installed product: the control record (counter 100, data directory
// C:\TAV\DATA) and the network NETA with nodes of every kind.
std::vector<json> installed_network() {
  // The S69 letter sets how a node is matched with its kit counterpart, so the B, A, S and Q nodes
  // carry different identifying fields. NETA00600 has no counterpart in the kit, NETA00700 has a
  // comma in S02, and OTHER00100 belongs to another network. The control record must stay first,
  // since the test below uses before[0] as a starting value.
  return {
      node("TAVSystem00100", {{"S02", "1"}, {"L29", 100}, {"S46", "C:\\TAV\\DATA"}}),
      node("NETA00100", {{"S02", "2"},
                         {"S03", "NETA"},
                         {"S08", "   Net A"},
                         {"S39", "OLD39"},
                         {"S69", "A"},
                         {"S74", "NETA-ID"},
                         {"S40", "dial"},
                         {"I19", 9},
                         {"S18", "C:\\TAV\\DATA\\NETA"}}),
      node("NETA00200", {{"S02", "12"},
                         {"S03", "NETA"},
                         {"S69", "B"},
                         {"I26", 7},
                         {"S40", "userB"},
                         {"I19", 3},
                         {"L30", 777},
                         {"S58", "TPNETAB"},
                         {"S08", "   B node"},
                         {"I64", 2}}),
      node("NETA00300", {{"S02", "13"}, {"S69", "A"}, {"S74", "Acme"}, {"S40", "userA"}}),
      node("NETA00400", {{"S02", "14"}, {"S69", "S"}, {"S73", "sid"}, {"S40", "userS"}}),
      node("NETA00500", {{"S02", "15"},
                         {"S69", "Q"},
                         {"I12", 5},
                         {"S18", "C:\\TAV\\DATA\\NETA\\P5"},
                         {"S73", "old73"},
                         {"S40", "userQ"}}),
      node("NETA00600", {{"S02", "16"}, {"S69", "Q"}, {"S40", "gone"}}),
      node("NETA00700", {{"S02", "1,2"}, {"S69", "A"}, {"S08", "   comma installed"}}),
      node("OTHER00100", {{"S02", "3"}, {"S03", "OTHER"}, {"S58", "TPNETA"}}),
  };
}

// Follows a network kit through its whole course: the check of the network node, the deletions,
// the file copies and the merge of nodes. Deleted nodes the kit also brings must return with the
// user's settings, while nodes left installed keep their contents.
TEST_F(Kits, NetworkKitOverAnInstalledNetwork) {
  std::vector<json> before = installed_network();
  load(kSys, before);
  // The kit differs from the installed records on purpose. ACME, SID and the lower-case path show
  // that identities match whatever their letter case, and NETA00301 stands for the installed
  // NETA00300, so the match cannot rest on the key. The S02 values 900 and 901 must give way to
  // the installed 12 and 13.
  std::vector<json> kit = {
      node("NETA00100", {{"S03", "NETA"},
                         {"S39", "NEW39"},
                         {"S69", "A"},
                         {"S08", "   Net A kit"},
                         {"S40", "kitdial"}}),
      node("NETA00200", {{"S03", "NETA"},
                         {"S69", "B"},
                         {"I26", 7},
                         {"S70", "k"},
                         {"S73", "k73"},
                         {"S39", "K39"},
                         {"S40", "kitB"},
                         {"S02", "900"},
                         {"S08", "   B kit"}}),
      node("NETA00301", {{"S69", "A"}, {"S74", "ACME"}, {"S40", "kitA"}, {"S02", "901"}}),
      node("NETA00400", {{"S69", "S"}, {"S73", "SID"}, {"S40", "kitS"}}),
      node("NETA00500", {{"S69", "Q"},
                         {"I12", 5},
                         {"S18", "c:\\tav\\data\\neta\\p5"},
                         {"S73", "kit73"},
                         {"S40", "kitQ"}}),
      node("NETA00700", {{"S02", "1,2"}, {"S69", "A"}, {"S08", "   comma kit"}}),
      node("NETA00800", {{"S02", "3,4"}}),
      node("NETA00900", {{"S69", "B"}, {"I26", 99}, {"S40", "fresh"}}),
  };
  load(kKitDb, kit);
  put("a/install", "TAV II kit\r\nnetwork kit for NETA\r\n");
  put("a/update.inf",
      "[delete]\r\nNETA00200\r\nNETA00300\r\nNETA00400\r\nNETA00500\r\nNETA00600\r\n"
      "[unlink]\r\nOLD.EXE\r\n");
  // Stored as NEW.EX_ in the kit and expected as NEW.EXE in the product.
  compress("a/TAVII/TASKS/NEW.EXE", "the new program\r\n", "a/TAVII/TASKS/NEW.EX_");
  // The kit's README.TXT is older than the installed one, so the installed text has to survive.
  put("a/TAVII/TASKS/README.TXT", "kit readme", 1000000000);
  put("c/TAV/TASKS/README.TXT", "installed readme", 1100000000);
  put("c/TAV/TASKS/OLD.EXE", "old program");
  // EDATA is installed below the directory in the control record's S46, so this file is expected
  // as C:\TAV\DATA\NETA\P5\X.DAT.
  put("a/EDATA/NETA/P5/X.DAT", "data");

  ASSERT_EQ(run_update(), 0) << out;
  EXPECT_EQ(slurp(linux_path("c/TAV/TASKS/NEW.EXE")), "the new program\r\n");
  EXPECT_EQ(slurp(linux_path("c/TAV/TASKS/README.TXT")), "installed readme");
  EXPECT_FALSE(fs::exists(linux_path("c/TAV/TASKS/OLD.EXE")));
  EXPECT_EQ(slurp(linux_path("c/TAV/DATA/NETA/P5/X.DAT")), "data");
  EXPECT_TRUE(verifies(kSys));

  Db got = dump(kSys);
  Db want;
  // got lends just its field names here. The expected values come from the records loaded before
  // the run, so the comparison is not circular.
  for (const json& r : before) want[r["S00"]] = full(got, r);
  for (const char* gone : {"NETA00200", "NETA00300", "NETA00400", "NETA00500", "NETA00600"})
    want.erase(gone);
  // One number was handed out: NETA00900 is new and takes 100, which moves the counter to 101. The
  // returned nodes use up none.
  want["TAVSystem00100"]["L29"] = 101;
  want["NETA00100"]["S39"] = "NEW39";  // replaced at the check; kind A keeps the rest
  // Deleted nodes come back with their number and settings, by identity.
  auto back = [&](const json& kitRec, const std::string& from, json extra = json::object()) {
    // The kit's record is the base, so fields outside the lists below, such as S08, S18 and S39,
    // are the kit's.
    json r = full(got, kitRec);
    // A starting value only; the loop replaces it with the record whose key is from.
    json old = full(got, before[0]);
    for (const json& b : before)
      if (b["S00"] == from) old = full(got, b);
    // The old S02 comes back, for example 12 in place of the kit's 900 for NETA00200.
    r["S02"] = old["S02"];
    for (const char* f :
         {"I19", "I20", "I21", "I22", "I23", "I24", "I25", "I26", "I27", "I28", "L29", "L30",
          "L31", "L32", "L33", "L34", "L35", "L36", "L37", "L38", "I59", "I60", "I63", "I64"})
      r[f] = old[f];
    // S40 to S58 are the user's: NETA00200 returns with userB and TPNETAB, not with kitB.
    for (int n = 40; n <= 58; ++n) r["S" + std::to_string(n)] = old["S" + std::to_string(n)];
    // Applied last so that an exception for one node overrides both sources.
    for (auto& [k, v] : extra.items()) r[k] = v;
    want[kitRec["S00"]] = r;
  };
  back(kit[1], "NETA00200");
  back(kit[2], "NETA00300");
  back(kit[3], "NETA00400");
  // For the Q node S73 is kept from the installed record as well, although it lies outside the
  // general range.
  back(kit[4], "NETA00500", {{"S73", "old73"}});
  // No installed node has this identity, so the kit's record is taken whole, with the counter's
  // value before the run as its S02.
  want["NETA00900"] = full(got, kit[7]);
  want["NETA00900"]["S02"] = "100";
  expect_db(got, want);
}

TEST_F(Kits, NewNetworkKitEndsWithoutARenameAndRenamesWithOne) {
  std::vector<json> before = {
      node("TAVSystem00100", {{"S02", "1"}, {"L29", 50}, {"S46", "C:\\TAV\\DATA"}}),
      node("OLDNET00100", {{"S02", "2"},
                           {"S03", "OLDNET"},
                           {"S08", "   Old network"},
                           {"S18", "C:\\TAV\\OLDNET"},
                           {"S40", "userdial"}}),
      node("OLDNET00200", {{"S02", "3"},
                           {"S04", "ACME"},
                           {"S06", "Acme Ltd"},
                           {"S58", "TPOLDNETX"},
                           {"S57", "C:\\TAV\\OLDNET\\IN"}}),
      node("OTHER00100", {{"S02", "4"}, {"S03", "OTHER"}}),
  };
  load(kSys, before);
  load(kKitDb, {node("NEWNET00100", {{"S03", "NEWNET"}, {"S39", "K39"}, {"S08", "   New"}}),
                node("NEWNET00200", {{"S04", "ACME"}, {"S39", "K2"}})});
  put("a/install", "kit\r\nNETWORK\r\n");
  put("c/TAV/OLDNET/IN/MAIL.NEW", "mail");
  put("a/update.inf", "[rename]\r\nNOSUCH\r\n");
  ASSERT_EQ(run_update(), 4) << out;
  EXPECT_NE(out.find("Kit A:\\ not installed: the NEWNET network is not installed, and no line "
                     "of [rename] names an installed network"),
            std::string::npos)
      << out;
  Db unchanged = dump(kSys);
  Db want;
  for (const json& r : before) want[r["S00"]] = full(unchanged, r);
  expect_db(unchanged, want);
  EXPECT_TRUE(fs::exists(linux_path("c/TAV/OLDNET/IN/MAIL.NEW")));

  put("a/update.inf", "[rename]\r\nNOSUCH\r\nOLDNET\r\n");
  ASSERT_EQ(run_update(), 0) << out;
  Db got = dump(kSys);
  want.erase("OLDNET00100");
  want.erase("OLDNET00200");
  json net = full(got, before[1]);
  net["S00"] = "NEWNET00100";
  net["S03"] = "NEWNET";
  net["S18"] = "C:\\TAV\\NEWNET";
  net["S39"] = "K39";  // the check after the rename takes the kit's
  want["NEWNET00100"] = net;
  json partner = full(got, before[2]);
  partner["S00"] = "NEWNET00200";
  partner["S03"] = "NEWNET";
  partner["S58"] = "TPNEWNETX";
  partner["S57"] = "C:\\TAV\\NEWNET\\IN";
  want["NEWNET00200"] = partner;
  expect_db(got, want);
  EXPECT_EQ(slurp(linux_path("c/TAV/NEWNET/IN/MAIL.NEW")), "mail");
  EXPECT_FALSE(fs::exists(linux_path("c/TAV/OLDNET")));
}

// [keychange] is read when a kit key is missing before any was found: here
// [delete] has removed the network node the check found. The change found
// there maps this and every later kit key onto the installed ones.
TEST_F(Kits, KeyChangeMapsTheKitKeysOntoTheInstalledOnes) {
  // The installed keys have a 1 where the kit's have a 0, as in NETA10100 against NETA00100.
  std::vector<json> before = {
      node("TAVSystem00100", {{"S02", "1"}, {"L29", 100}, {"S46", "C:\\TAV\\DATA"}}),
      node("NETA00100", {{"S02", "2"}, {"S03", "NETA"}}),
      node("NETA10100", {{"S02", "3"}, {"S03", "NETA"}, {"S69", "A"}, {"S40", "user"}}),
      node("NETA10200", {{"S02", "4"}, {"S69", "B"}, {"I26", 5}, {"S40", "userB"}}),
  };
  load(kSys, before);
  load(kKitDb, {node("NETA00100", {{"S03", "NETA"}, {"S69", "A"}, {"S40", "kit"}}),
                node("NETA00200", {{"S69", "B"}, {"I26", 6}, {"S70", "k"}, {"S40", "kitB"}})});
  put("a/install", "kit\r\nnetwork\r\n");
  // An entry gives a character and its position counted from 0. 9@4 turns NETA00100 into
  // NETA90100, which is not installed, so it is passed over; 1@4 gives NETA10100, which is.
  // NETA00200 then becomes NETA10200.
  put("a/update.inf", "[delete]\r\nNETA00100\r\n[keychange]\r\n9@4\r\n1@4\r\n");
  ASSERT_EQ(run_update(), 0) << out;
  Db got = dump(kSys);
  Db want;
  // The rest stays as loaded: the user's S40 values are kept, and the counter remains 100 because
  // no node is added.
  for (const json& r : before) want[r["S00"]] = full(got, r);
  want.erase("NETA00100");
  want["NETA10200"]["I26"] = 6;  // kind B takes the kit's identity
  want["NETA10200"]["S70"] = "k";
  expect_db(got, want);
}

// The installed network NETA with the trading partner TP01 the user chose.
struct PartnerKits : Kits {
  // NETATP0100300 already occupies the key that the kit's second group would get, so that group
  // must not be installed over it.
  std::vector<json> before = {
      node("TAVSystem00100", {{"S02", "1"}, {"L29", 60}, {"S46", "C:\\TAV\\DATA"}}),
      node("NETA00100", {{"S02", "2"}, {"S03", "NETA"}}),
      node("NETATP0100100", {{"S02", "3"}, {"S03", "NETA"}, {"S04", "TP01"}}),
      node("NETATP0100300", {{"S02", "4"}, {"S08", "   user's group"}}),
  };
  void SetUp() override {
    // The base comes first because load() needs the directories and drives it sets up.
    Kits::SetUp();
    load(kSys, before);
    partnerRecord = 3;  // the records were loaded in order
    load(kKitDb, {
                     node("KITNETKTP100100", {{"S04", "KTP1"}}),
                     node("KITNETKTP100150", {{"S02", "150"}}),
                     node("KITNETKTP100200", {{"I11", 2}, {"I12", 2}, {"S02", "200"}}),
                     node("KITNETKTP100210", {{"S02", "210"}, {"S08", "   member"}}),
                     node("KITNETKTP100300", {{"I11", 2}, {"I12", 2}}),
                     node("KITNETKTP100310", {{"S02", "310"}}),
                     node("KITNETKTP100400", {{"S02", "400"}, {"S08", "   report"}}),
                 });
    // The kit's network and partner names are replaced in the keys: KITNETKTP100200 is KITNET,
    // KTP1 and 00200, and becomes NETATP0100200.
    put("a/install", "kit\r\ntpkit\r\n");
    put("a/update.inf", "[reports]\r\nKITNETKTP100400\r\n");
    put("a/D/ANYNET/ANYTP/X.DAT", "partner data");
    put("a/D/A.TXT", "top");
  }
};

// The first group and its member arrive, and so does the listed report. Record 00150 lies outside
// a group and is left out; 00300 is already installed, so it and its member 00310 are left out
// too.
TEST_F(PartnerKits, YesInstallsTheGroupsAndReportsUnderThePartner) {
  answers = "yes";
  ASSERT_EQ(run_update(), 0) << out;
  EXPECT_EQ(slurp(linux_path("c/TAV/DATA/NETA/TP01/X.DAT")), "partner data");
  EXPECT_EQ(slurp(linux_path("c/TAV/DATA/A.TXT")), "top");
  Db got = dump(kSys);
  Db want;
  for (const json& r : before) want[r["S00"]] = full(got, r);
  // Only the report draws a number from the counter: it gets 60 and leaves 61. The group and its
  // member keep the kit's 200 and 210.
  want["TAVSystem00100"]["L29"] = 61;
  want["NETATP0100200"] = full(got, {{"S00", "NETATP0100200"},
                                     {"S03", "NETA"},
                                     {"S04", "TP01"},
                                     {"I11", 2},
                                     {"I12", 2},
                                     {"S02", "200"}});
  want["NETATP0100210"] = full(got, {{"S00", "NETATP0100210"},
                                     {"S03", "NETA"},
                                     {"S04", "TP01"},
                                     {"S02", "210"},
                                     {"S08", "   member"}});
  want["NETATP0100400"] = full(got, {{"S00", "NETATP0100400"},
                                     {"S03", "NETA"},
                                     {"S04", "TP01"},
                                     {"S02", "60"},
                                     {"S08", "   report"}});
  expect_db(got, want);
}

TEST_F(PartnerKits, NoChangesNothing) {
  answers = "no";
  ASSERT_EQ(run_update(), 4) << out;
  EXPECT_NE(out.find("not installed: the answer was No"), std::string::npos) << out;
  Db got = dump(kSys);
  Db want;
  for (const json& r : before) want[r["S00"]] = full(got, r);
  expect_db(got, want);
  EXPECT_FALSE(fs::exists(linux_path("c/TAV/DATA/A.TXT")));
}

TEST_F(Kits, KitThatFailsHalfwayLeavesWhatWasDone) {
  std::vector<json> before = installed_network();
  load(kSys, before);
  std::vector<json> kit = {node("NETA00100", {{"S03", "NETA"}, {"S39", "NEW39"}}),
                           node("NETA90001", {{"S08", "   kit node"}})};
  load(kKitDb, kit);
  put("a/install", "kit\r\nnetwork\r\n");
  put("a/update.inf", "[unlink]\r\nOLD.EXE\r\n");
  put("c/TAV/TASKS/OLD.EXE", "old program");
  put("a/TAVII/TASKS/AAA.TXT", "first");
  put("a/TAVII/TASKS/BLOCK", "cannot replace a directory");
  fs::create_directories(linux_path("c/TAV/TASKS/BLOCK"));
  EXPECT_EQ(run_update(), 4) << out;
  EXPECT_NE(out.find("Kit A:\\ installed only in part: Could not open target file "
                     "C:\\TAV\\TASKS\\BLOCK for writing."),
            std::string::npos)
      << out;
  EXPECT_TRUE(verifies(kSys));
  Db got = dump(kSys);
  EXPECT_EQ(got["NETA00100"]["S39"], "NEW39");  // the check was done
  EXPECT_TRUE(fs::exists(linux_path("c/TAV/TASKS/OLD.EXE"))) << "[unlink] ran";
  EXPECT_EQ(slurp(linux_path("c/TAV/TASKS/AAA.TXT")), "first");
  EXPECT_EQ(got.size(), before.size());
  EXPECT_TRUE(fs::is_directory(linux_path("c/TAV/TASKS/BLOCK")));
}

// A kit that is not installed, or only in part, ends the host's run with
// exit status 4 and a last report that says why; the box the run shows
// first (where it shows one) stays.
TEST_F(Kits, AKitNotInstalledEndsTheRunWithStatus4AndSaysWhy) {
  struct Case {
    const char* what;
    const char* install;  // nullptr: no install file
    bool dataDir;         // the control record names the data directory
    const char* kitNetwork;
    const char* box;  // the box shown before the report, or nullptr
    const char* report;
  };
  const Case cases[] = {
      {"no install file", nullptr, true, "NETA", "Cannot open install file",
       "Kit A:\\ not installed: Cannot open install file A:\\install"},
      {"an install file naming no kind", "kit\r\ntp kit\r\n", true, "NETA",
       "The install file names no kind of kit",
       "Kit A:\\ not installed: the install file A:\\install names no kind of kit"},
      {"a data tree without a data directory", "kit\r\nnetwork\r\n", false, "NETA",
       "the system control record names no data directory",
       "Kit A:\\ installed only in part: The data files cannot be installed: the system "
       "control record names no data directory."},
      {"a network not installed, nothing to rename", "kit\r\nnetwork\r\n", true, "NEWNET", nullptr,
       "Kit A:\\ not installed: the NEWNET network is not installed, and the kit has no "
       "update.inf to name one to rename"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(linux_path("a"));
    fs::create_directories(linux_path("a/TAVII/SYSTEM"));
    fs::remove(linux_path("c/TAV/SYSTEM/S.TAV"));
    load(kSys, {node("TAVSystem00100",
                     {{"S02", "1"}, {"L29", 100}, {"S46", c.dataDir ? "C:\\TAV\\DATA" : ""}}),
                node("NETA00100", {{"S02", "2"}, {"S03", "NETA"}})});
    std::string key = std::string(c.kitNetwork) + "00100";
    load(kKitDb, {node(key, {{"S03", c.kitNetwork}})});
    if (c.install != nullptr) put("a/install", c.install);
    put("a/EDATA/X.DAT", "data");
    EXPECT_EQ(run_update(), 4) << out;
    if (c.box != nullptr) {
      EXPECT_NE(out.find(c.box), std::string::npos) << out;
    }
    EXPECT_NE(out.find(c.report), std::string::npos) << out;
    EXPECT_NE(out.find("task 4 (update) did not install its kit"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(linux_path("c/TAV/DATA/X.DAT")));
  }
}

}  // namespace

namespace {

// What a tree below the drives' directory holds: each entry by its path
// relative to rel, with the bytes of a file (the size only of a file too
// large to read), the aim of a link, or what else it is.
std::map<std::string, std::string> tree(const std::string& top) {
  std::map<std::string, std::string> got;
  if (!fs::exists(fs::symlink_status(top))) return got;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), top).string();
    fs::file_status st = it->symlink_status();
    if (fs::is_symlink(st)) {
      got[rel] = "link to " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      got[rel] = "directory";
    } else if (fs::is_regular_file(st)) {
      uintmax_t size = fs::file_size(it->path());
      got[rel] = size > (64u << 20) ? "size " + std::to_string(size) : slurp(it->path().string());
    } else {
      got[rel] = "special";
    }
  }
  return got;
}

// The installed network NETA with the product's files, and a kit for it
// whose network node changes nothing, with one good file.
struct KitNames : Kits {
  std::vector<json> before = installed_network();
  void make_product_and_kit() {
    fs::remove_all(linux_path("a"));
    fs::remove_all(linux_path("c"));
    for (const char* d : {"c/TAV/SYSTEM", "c/TAV/TASKS", "c/TAV/DATA", "a/TAVII/SYSTEM"})
      fs::create_directories(linux_path(d));
    load(kSys, before);
    load(kKitDb, {node("NETA00100", {{"S03", "NETA"}, {"S39", "OLD39"}})});
    put("a/install", "kit\r\nnetwork\r\n");
    put("a/TAVII/TASKS/GOOD.TXT", "good");
    put("c/TAV/SYSTEM/E.TAV", "the installed message file");
    put("c/TAV/TASKS/OLD.EXE", "old program");
  }
  // The product as it must stand after a run that installed at most
  // GOOD.TXT: every other file as it was (the work database and the system
  // database compared apart, the host's own files left out), and no copy
  // of the kit database left.
  void expect_product(const std::map<std::string, std::string>& was, bool goodInstalled) {
    std::map<std::string, std::string> want = was, got = tree(linux_path("c"));
    if (goodInstalled) want["TAV/TASKS/GOOD.TXT"] = "good";
    for (auto* m : {&want, &got}) {
      m->erase("TAV/SYSTEM/S.TAV");
      m->erase("TAV/tmp.tav");
      for (auto it = m->begin(); it != m->end();)  // the host's log and night file
        it = it->first.rfind("TAV/TAVHOST.", 0) == 0 ? m->erase(it) : std::next(it);
    }
    EXPECT_EQ(got, want);
    EXPECT_TRUE(verifies(kSys));
    EXPECT_TRUE(verifies("C:\\TAV\\tmp.tav"));
    Db db = dump(kSys), wantDb;
    for (const json& r : before) wantDb[r["S00"]] = full(db, r);
    expect_db(db, wantDb);
  }
};

// Each kit entry is checked by the name it would be installed under: after
// its expansion and as DOS stores it (trailing dots and blanks dropped). A
// name DOS would change, or one that would land on a record file of the
// product or a record file's journal, is passed over and named; the kit's
// own database and message file are passed over without a word.
TEST_F(KitNames, EachEntryIsCheckedByTheNameItWouldBeInstalledUnder) {
  enum Kind { PLAIN, COMPRESSED, COMPRESSED_NO_LAST, DIRECTORY };
  struct Case {
    const char* what;
    const char* entry;  // below a/, as the kit holds it
    Kind kind;          // compressed: from the kit database, as S.TAV
    // What it would land on: the record file or journal, or "" for a name
    // DOS would change (after "expands to ..." for a compressed one);
    // nullptr: passed over without a word.
    const char* why;
  };
  const char* overRecordFile = "would be installed over the record file or journal ";
  const std::string notAsItIs = "a name that cannot be installed as it is";
  const Case cases[] = {
      {"compressed S.TAV as S.TAV_, expanding to S.TAV", "TAVII/SYSTEM/S.TAV_", COMPRESSED_NO_LAST,
       "S.TAV"},
      {"the kit's database as S.TAV. (DOS drops the dot)", "TAVII/SYSTEM/S.TAV.", PLAIN, ""},
      {"a compressed journal beside the system database", "TAVII/SYSTEM/S.TAV.JN_", COMPRESSED,
       "S.TAV.JNL"},
      {"S.TAV with a trailing blank", "TAVII/SYSTEM/S.TAV ", PLAIN, ""},
      {"the work database", "TAVII/TMP.TAV", PLAIN, "TMP.TAV"},
      {"the copy of the kit database", "TAVII/KIT.TAV", PLAIN, "KIT.TAV"},
      {"the message file's journal", "TAVII/SYSTEM/E.TAV.JNL", PLAIN, "E.TAV.JNL"},
      {"a compressed file expanding to a trailing blank", "TAVII/TASKS/NOTE.TX_", COMPRESSED,
       "expands to \"NOTE.TX \", "},
      {"a directory with a trailing dot", "TAVII/TASKS.", DIRECTORY, ""},
      {"the kit's message file, as ever", "TAVII/SYSTEM/E.TAV", PLAIN, nullptr},
      {"its database compressed as S.TA_, as ever", "TAVII/SYSTEM/S.TA_", COMPRESSED, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make_product_and_kit();
    std::string entry = std::string("a/") + c.entry;
    std::string kitDb = slurp(linux_path("a/TAVII/SYSTEM/S.TAV"));
    if (c.kind == COMPRESSED || c.kind == COMPRESSED_NO_LAST) {
      // Compressed from the name it would expand to (its last character
      // stored, or none).
      std::string from = c.why == nullptr ? "S.TAV" : c.why;
      if (from.rfind("expands to \"", 0) == 0) from = from.substr(12, from.find('"', 12) - 12);
      compress("a/src/" + from, kitDb, entry, c.kind == COMPRESSED);
      fs::remove_all(linux_path("a/src"));
    } else if (c.kind == DIRECTORY) {
      put(entry + "/OLD.EXE", "kit program", 2000000000);
    } else {
      put(entry, kitDb, 2000000000);  // newer than everything installed
    }
    std::map<std::string, std::string> was = tree(linux_path("c"));
    std::map<std::string, std::string> kitWas = tree(linux_path("a"));
    int status = run_update();
    expect_product(was, true);
    EXPECT_EQ(tree(linux_path("a")), kitWas);
    std::string dosEntry = std::string("A:\\") + c.entry;
    std::replace(dosEntry.begin(), dosEntry.end(), '/', '\\');
    if (c.why == nullptr) {
      EXPECT_EQ(status, 0) << out;
      EXPECT_EQ(out.find("passed over"), std::string::npos) << out;
      continue;
    }
    EXPECT_EQ(status, 4) << out;
    std::string why = c.why;
    if (why.empty() || why.back() == ' ')
      why += notAsItIs;
    else
      why = overRecordFile + why;
    std::string passed = dosEntry + " (" + why + ")";
    EXPECT_NE(out.find("Kit A:\\ installed only in part: passed over " + passed), std::string::npos)
        << out;
    EXPECT_NE(out.find("passed over: " + passed), std::string::npos) << out;
  }
}

// The kit database is only read: its bytes once, into a copy beside the
// work database, never through a link and never with its journal. One with
// a journal beside it, or damaged, is refused before anything is changed.
TEST_F(KitNames, TheKitDatabaseIsOnlyReadAndADamagedOneIsRefused) {
  struct Case {
    const char* what;
    void (*change)(KitNames& t, const std::string& db);  // the kit database's Linux path
    const char* why;  // after "the kit database A:\tavii\system\s.tav ", or nullptr: installed
  };
  const Case cases[] = {
      {"a sound kit database", [](KitNames&, const std::string&) {}, nullptr},
      {"its journal a link to an outside file",
       [](KitNames& t, const std::string& db) {
         fs::create_symlink(t.linux_path("outside.bin"), db + ".JNL");
       },
       "has a journal beside it (A:\\tavii\\system\\s.tav.JNL): it was not closed after its "
       "last change"},
      {"a journal beside it",
       [](KitNames& t, const std::string& db) {
         t.put("a/TAVII/SYSTEM/S.TAV.JNL", std::string(65536, '\0'));
         (void)db;
       },
       "has a journal beside it"},
      {"cut to half",
       [](KitNames&, const std::string& db) { fs::resize_file(db, fs::file_size(db) / 2); },
       "is damaged (tavdb verify lists the damage): "},
      {"a 3 GiB sparse file",
       [](KitNames&, const std::string& db) { fs::resize_file(db, uintmax_t{3} << 30); },
       "is damaged: it is 3221225472 bytes long, longer than a record file can be"},
      {"a record's last byte changed",
       [](KitNames& t, const std::string& db) {
         std::string bytes = slurp(db);
         size_t at = bytes.find("mark-kit");
         ASSERT_NE(at, std::string::npos);
         bytes[at + 7] = 'X';
         t.put("a/TAVII/SYSTEM/S.TAV", bytes);
       },
       "is damaged (tavdb verify lists the damage): "},
  };
  const std::string outside(70000, 'o');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make_product_and_kit();
    fs::remove(linux_path("a/TAVII/SYSTEM/S.TAV"));
    load(kKitDb, {node("NETA00100", {{"S03", "NETA"}, {"S39", "OLD39"}}),
                  node("NETA90001", {{"S08", "   kit node"}, {"S17", "mark-kit"}})});
    put("outside.bin", outside);
    c.change(*this, linux_path("a/TAVII/SYSTEM/S.TAV"));
    std::map<std::string, std::string> was = tree(linux_path("c"));
    std::map<std::string, std::string> kitWas = tree(linux_path("a"));
    int status = run_update();
    EXPECT_EQ(tree(linux_path("a")), kitWas) << "the kit is never written";
    EXPECT_EQ(slurp(linux_path("outside.bin")), outside);
    if (c.why == nullptr) {
      EXPECT_EQ(status, 0) << out;
      EXPECT_TRUE(dump(kSys).count("NETA90001"));
      EXPECT_FALSE(fs::exists(linux_path("c/TAV/kit.tav")));
      continue;
    }
    EXPECT_EQ(status, 4) << out;
    EXPECT_NE(out.find(std::string("Kit A:\\ not installed: the kit database "
                                   "A:\\tavii\\system\\s.tav ") +
                       c.why),
              std::string::npos)
        << out;
    expect_product(was, false);
  }
}

// Entries of the kit that are not installed because of what they are end
// the run with the kit installed only in part, each named; what they point
// at is neither read nor written.
TEST_F(KitNames, EntriesPassedOverAreNamedAndNothingOutsideIsTouched) {
  make_product_and_kit();
  put("outside/file.txt", "outside");
  put("outside/hard.txt", "hard");
  put("outside/update.inf", "[unlink]\r\nOLD.EXE\r\n");
  put("outside/dir/X.TXT", "outside dir");
  fs::create_symlink(linux_path("outside/file.txt"), linux_path("a/TAVII/TASKS/LINK.EXE"));
  fs::create_hard_link(linux_path("outside/hard.txt"), linux_path("a/TAVII/TASKS/HARD.EXE"));
  fs::create_symlink(linux_path("outside/dir"), linux_path("a/TAVII/LINKDIR"));
  fs::create_symlink(linux_path("outside/update.inf"), linux_path("a/update.inf"));
  ASSERT_EQ(mkfifo(linux_path("a/TAVII/TASKS/PIPE").c_str(), 0600), 0);
  put("a/TAVII/TASKS/BAD?.TXT", "bad name");
  std::vector<std::string> passed = {
      "A:\\TAVII\\LINKDIR (a link, device or pipe, not a regular file)",
      "A:\\TAVII\\TASKS\\BAD?.TXT (a name that cannot be installed as it is)",
      "A:\\TAVII\\TASKS\\HARD.EXE (a file with further hard links)",
      "A:\\TAVII\\TASKS\\LINK.EXE (a link, device or pipe, not a regular file)",
      "A:\\TAVII\\TASKS\\PIPE (a link, device or pipe, not a regular file)",
      "A:\\update.inf (a link, device or pipe, not a regular file)",
  };
  // A device where the test may make one.
  if (mknod(linux_path("a/TAVII/TASKS/NULL").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0)
    passed.insert(passed.begin() + 4,
                  "A:\\TAVII\\TASKS\\NULL (a link, device or pipe, not a regular file)");
  std::map<std::string, std::string> was = tree(linux_path("c"));
  std::map<std::string, std::string> outsideWas = tree(linux_path("outside"));
  ASSERT_EQ(run_update(), 4) << out;
  expect_product(was, true);
  EXPECT_EQ(tree(linux_path("outside")), outsideWas);
  std::string list;
  for (const std::string& p : passed) {
    EXPECT_NE(out.find("passed over: " + p), std::string::npos) << out;
    list += (list.empty() ? "" : ", ") + p;
  }
  EXPECT_NE(out.find("Kit A:\\ installed only in part: passed over " + list), std::string::npos)
      << out;
}

// An installed file is replaced by a rename over it: its name never stands
// for nothing, so a crash at any moment leaves the old or the new file.
TEST_F(KitNames, AnInstalledFileIsReplacedWithoutItsNameEverMissing) {
  make_product_and_kit();
  put("c/TAV/TASKS/APP.EXE", "old app", 1000000000);
  put("c/TAV/TASKS/RO.EXE", "old read-only", 1000000000);
  fs::permissions(linux_path("c/TAV/TASKS/RO.EXE"), fs::perms(0444));
  put("a/TAVII/TASKS/APP.EXE", "new app", 1100000000);
  put("a/TAVII/TASKS/RO.EXE", "new read-only", 1100000000);
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, linux_path("c/TAV/TASKS").c_str(),
                              IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO),
            0);
  ASSERT_EQ(run_update(), 0) << out;
  std::vector<std::string> gone, arrived;
  alignas(struct inotify_event) char buf[64 * 1024];
  for (ssize_t n; (n = read(watch, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<struct inotify_event*>(p);
      std::string name = e->len > 0 ? e->name : "";
      if (e->mask & (IN_DELETE | IN_MOVED_FROM)) gone.push_back(name);
      if (e->mask & IN_MOVED_TO) arrived.push_back(name);
      p += sizeof(struct inotify_event) + e->len;
    }
  }
  close(watch);
  for (const char* name : {"APP.EXE", "RO.EXE"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(std::count(gone.begin(), gone.end(), name), 0) << "the installed file went away";
    EXPECT_EQ(std::count(arrived.begin(), arrived.end(), name), 1);
  }
  EXPECT_EQ(slurp(linux_path("c/TAV/TASKS/APP.EXE")), "new app");
  EXPECT_EQ(slurp(linux_path("c/TAV/TASKS/RO.EXE")), "new read-only");
}

}  // namespace
