// halden's sign-on file: where it is, what it must look like and who may
// read it; a refused file stops the task before the engine starts, and the
// password shows up nowhere but in "log.tmp".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "comm/halden/tests/halden_test_support.h"
#include "framework/task.h"
#include "platform/linklib/link_script.h"

namespace {

constexpr const char* kGood = "id = QMXTRV47\npassword = KWN*LOP\n";

TEST(HaldenSignon, ARefusedFileEndsTheTaskBeforeTheEngineWithItsReason) {
  struct Case {
    const char* name;
    const char* text;  // null: no file
    mode_t mode;
    const char* reason;  // part of text 2 of message 565
  };
  const Case cases[] = {
      {"missing", nullptr, 0600, "there is no such file"},
      {"readable by all", kGood, 0644, "mode 0644"},
      {"readable by the group", kGood, 0640, "mode 0640"},
      {"writable by others", kGood, 0602, "mode 0602"},
      {"no password", "id = QMXTRV47\n", 0600, "no \"password = ...\" line"},
      {"no id", "password = KWN*LOP\n", 0600, "no \"id = ...\" line"},
      {"id too short", "id = QMX\npassword = KWN*LOP\n", 0600, "the id (line 1)"},
      {"id with a semicolon", "id = QMXT;V47\npassword = KWN*LOP\n", 0600, "the id (line 1)"},
      {"password without its asterisk", "id = QMXTRV47\npassword = KWNXLOP\n", 0600,
       "the password (line 2)"},
      {"two passwords", "id = QMXTRV47\npassword = KWN*LOP\npassword = ABC*DEF\n", 0600,
       "line 3 is not"},
      {"another line", "# ok\nid = QMXTRV47\nuser = X\npassword = KWN*LOP\n", 0600,
       "line 3 is not"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HaldenFixture f;
    // The fixture has already written a good file; without this the missing-file case would start
    // the task.
    std::remove((f.root + "/NODE/" + HALDEN_SIGNON_FILE).c_str());
    if (c.text) write_signon(f, c.text, c.mode);
    EXPECT_EQ(f.create_task(), 0);
    ASSERT_EQ(f.message_numbers(), (std::vector<int>{100, 565, 101}));
    const TestHostMessage& m = f.host.messages[1];
    EXPECT_EQ(m.kind, 3);
    EXPECT_EQ(m.location, 3);
    EXPECT_EQ(m.style, 0x1000);
    EXPECT_EQ(m.text1, "Reconfigure this task");
    EXPECT_NE(m.text2.find("C:\\NODE\\halden.sgn: "), std::string::npos) << m.text2;
    EXPECT_NE(m.text2.find(c.reason), std::string::npos) << m.text2;
    // The reason may name a line but not quote it: neither password used in the table may reach
    // the host.
    EXPECT_EQ(m.text2.find("KWN*LOP"), std::string::npos);
    EXPECT_EQ(m.text2.find("ABC*DEF"), std::string::npos);
    // The refusal comes before the engine is started, before it gets a command and before log.tmp
    // is written.
    EXPECT_TRUE(f.starts.empty());
    EXPECT_TRUE(link_script_log().empty());
    EXPECT_FALSE(f.file_exists("log.tmp"));
  }
}

TEST(HaldenSignon, TheFileIsNoDirectoryNorLinkAndMayCarryCommentsAndBlanks) {
  {
    HaldenFixture f;
    std::remove((f.root + "/NODE/" + HALDEN_SIGNON_FILE).c_str());
    std::filesystem::create_directory(f.root + "/NODE/" + HALDEN_SIGNON_FILE);
    // Owner-only, so the mode check cannot be what refuses the directory; the reason must be its
    // type.
    chmod((f.root + "/NODE/" + HALDEN_SIGNON_FILE).c_str(), 0700);
    EXPECT_EQ(f.create_task(), 0);
    ASSERT_EQ(f.message_numbers(), (std::vector<int>{100, 565, 101}));
    EXPECT_NE(f.host.messages[1].text2.find("not a regular file"), std::string::npos);
  }
  {
    // A link, even to a file that would pass every check, is not followed.
    HaldenFixture f;
    std::string file = f.root + "/NODE/" + HALDEN_SIGNON_FILE;
    // Content and mode are good and survive the rename, so being a link is the only thing left to
    // refuse.
    write_signon(f, kGood, 0600);
    std::filesystem::rename(file, f.root + "/good.sgn");
    std::filesystem::create_symlink(f.root + "/good.sgn", file);
    EXPECT_EQ(f.create_task(), 0);
    ASSERT_EQ(f.message_numbers(), (std::vector<int>{100, 565, 101}));
    EXPECT_NE(f.host.messages[1].text2.find("not a regular file"), std::string::npos);
    EXPECT_TRUE(f.starts.empty());
  }
  {
    HaldenFixture f;
    // Mode 0400 passes, since the task only reads the file. Both comment marks, blank lines, CR LF
    // ends, spaces around the words and keys in another case are accepted, and log.tmp still gets
    // the bare id and password.
    write_signon(
        f, "; the node's sign-on\r\n\r\n  ID =QMXTRV47  \r\n# next\r\nPassword= KWN*LOP\r\n", 0400);
    ASSERT_NE(f.create_task(), 0);
    EXPECT_EQ(f.read_file("log.tmp"),
              "/$NETCMD PROFILE TYPE2\r\n/$NETCMD SIGNON QMXTRV47;KWN*LOP\r\nABC;XYZ;B140;");
  }
}

TEST(HaldenSignon, TheHostMayNameTheFilesDirectory) {
  HaldenFixture f;
  // With the node directory's copy gone and another id and password in KEYS, the text of log.tmp
  // proves which file was read.
  std::remove((f.root + "/NODE/" + HALDEN_SIGNON_FILE).c_str());
  std::filesystem::create_directory(f.root + "/KEYS");
  f.host.paths["1,-1,7,0,2,0"] = "C:\\KEYS";
  // Names are relative to NODE, hence the "../". The chmod that follows is needed because a file
  // open to the group or others is refused.
  f.write_file("../KEYS/halden.sgn", "id = ABCD1234\npassword = ABC*DEF\n");
  chmod((f.root + "/KEYS/halden.sgn").c_str(), 0600);
  ASSERT_NE(f.create_task(), 0);
  EXPECT_EQ(halden_signon_path(), "C:\\KEYS\\halden.sgn");
  EXPECT_EQ(f.read_file("log.tmp"),
            "/$NETCMD PROFILE TYPE2\r\n/$NETCMD SIGNON ABCD1234;ABC*DEF\r\nABC;XYZ;B140;");
}

TEST(HaldenSignon, ThePasswordGoesOnlyIntoLogTmp) {
  HaldenFixture f;
  f.line_up_and_done();
  f.own().I19 = 1;  // engine trace on
  f.write_file("mail_in.xxx", "UNB+INCOMING'\r\n");
  ASSERT_NE(f.create_task(), 0);
  ASSERT_TRUE(f.run(10 * 60000));
  // log.tmp holds the password until the end, and the scan below skips only the sign-on file, so
  // the end sequence has to come first.
  comm_end_sequence();
  for (const TestHostCall& c : f.host.calls) {
    for (const std::string& t : c.texts) EXPECT_EQ(t.find("KWN*LOP"), std::string::npos) << t;
  }
  for (const LinkCall& c : link_script_log()) {
    for (const std::string& a : c.args) EXPECT_EQ(a.find("KWN*LOP"), std::string::npos) << a;
  }
  // Searches for the first three letters only, so a password cut short in the report is caught as
  // well.
  EXPECT_EQ(f.read_file("status.new").find("KWN"), std::string::npos);
  for (const auto& e : std::filesystem::recursive_directory_iterator(f.root)) {
    if (!e.is_regular_file() || e.path().filename() == HALDEN_SIGNON_FILE) continue;
    std::ifstream in(e.path(), std::ios::binary);
    // The extra parentheses keep this from being read as a function declaration.
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(data.find("KWN*LOP"), std::string::npos) << e.path();
  }
}

}  // namespace
