// The night's record: the night file's name, its times and what a task's
// facts become.
#include "tools/tavhost/night.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/dos/dos.h"

namespace {

TEST(NightFile, IsTheLogsNameWithItsExtensionReplaced) {
  const struct {
    const char* log;
    const char* night;
  } cases[] = {
      {"C:\\TAV\\TAVHOST.LOG", "C:\\TAV\\TAVHOST.JSL"},
      {"C:\\TAV\\HOSTLOG", "C:\\TAV\\HOSTLOG.JSL"},
      {"C:\\TAV.D\\HOSTLOG", "C:\\TAV.D\\HOSTLOG.JSL"},
      {"D:LOG.TXT", "D:LOG.JSL"},
  };
  for (const auto& c : cases) EXPECT_EQ(night_file_path(c.log), c.night) << c.log;
}

// A night under another time zone keeps its hours and says its offset.
TEST(NightTime, IsIso8601WithTheLocalOffset) {
  const char* before = getenv("TZ");
  std::string saved = before ? before : "";
  const struct {
    const char* zone;
    const char* text;
  } cases[] = {
      {"UTC", "2027-01-05T03:00:00+00:00"},
      {"America/New_York", "2027-01-04T22:00:00-05:00"},
      {"Asia/Kolkata", "2027-01-05T08:30:00+05:30"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.zone, 1);
    tzset();
    EXPECT_EQ(night_iso_time(1799118000), c.text) << c.zone;
  }
  if (before)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// What a task tells of itself reaches its line and its object; a text
// that is no UTF-8 is kept as Latin-1.
TEST(NightTask, FactsReachTheSummaryAndTheObject) {
  NightTask t;
  t.index = 2;
  t.id = 6;
  t.program = "pelly";
  t.node = "Pelly00200";
  t.outcome = "failed";
  t.reason = "sign-on refused \xE9";
  night_take_facts(
      "network=Pelly00100\nmailbox=PEL1\nsent=mail_out.new 120\nreceived=mail in.xxx 7\n"
      "dials=3\nretries=2\nseconds=14\nunknown=1\nno equals sign\n",
      &t);
  std::string line = night_summary_line(t);
  for (const char* part : {"network Pelly00100, mailbox PEL1", "sent 1 file, 120 bytes",
                           "received 1 file, 7 bytes", "3 dials, 2 retries", "session 14 s"})
    EXPECT_NE(line.find(part), std::string::npos) << part << "\n" << line;
  nlohmann::json j = nlohmann::json::parse(night_task_json(t, "R/1", "night"));
  EXPECT_EQ(j["received"]["files"][0]["name"], "mail in.xxx");
  EXPECT_EQ(j["sent"]["bytes"], 120);
  EXPECT_EQ(j["dials"], 3);
  EXPECT_EQ(j["reason"], "sign-on refused \xC3\xA9");
  EXPECT_EQ(j["update"], nullptr);
  EXPECT_EQ(j["jcl"], nullptr);
}

// Lines are appended whole; a link in the night file's place is refused
// and what it points at stays as it was.
TEST(NightFile, LinesAreAppendedAndALinkIsNotFollowed) {
  char tmpl[] = "/tmp/night-file-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path root = tmpl;
  ASSERT_EQ(dos_set_drive_map(("C=" + root.string()).c_str()), 0);
  std::string error;
  ASSERT_TRUE(night_append("C:\\TAVHOST.JSL", "{\"a\":1}", &error)) << error;
  ASSERT_TRUE(night_append("C:\\TAVHOST.JSL", "{\"a\":2}", &error)) << error;
  std::stringstream text;
  text << std::ifstream(root / "TAVHOST.JSL").rdbuf();
  EXPECT_EQ(text.str(), "{\"a\":1}\n{\"a\":2}\n");

  std::ofstream(root / "elsewhere") << "keep\n";
  std::filesystem::create_symlink(root / "elsewhere", root / "LINKED.JSL");
  EXPECT_FALSE(night_append("C:\\LINKED.JSL", "{}", &error));
  EXPECT_NE(error.find("cannot write the night file C:\\LINKED.JSL: "), std::string::npos) << error;
  std::stringstream kept;
  kept << std::ifstream(root / "elsewhere").rdbuf();
  EXPECT_EQ(kept.str(), "keep\n");
  std::filesystem::remove_all(root);
}

}  // namespace
