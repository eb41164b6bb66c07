// show_local_message against a message file laid out by the fixture: the
// message text, the box, the result codes with task lists, and the report
// logged.
#include <fstream>
#include <nlohmann/json.hpp>

#include "framework/message.h"
#include "service_fixture.h"

namespace {

// Drives the message display with message files made by each test and scripted answers in place of
// a user. Four results are checked: the box in the desktop log, the returned code, the report in
// the audit logs and the notice to the host. Fields of task_context steer the outcome, so the
// table-driven tests set them and clear the logs for each case.
const char* kLog = "C:\\TAV\\audit.log";
const char* kUnt = "C:\\TAV\\audit.unt";

using LocalMessage = ServiceTest;

// The box text of a Status report 600 from location 1 without texts.
std::string status_box(const std::string& message) {
  // The brackets hold last_status, location_code and the location: 0, 0 and 1 here, while -3, 511
  // and 4 would give (-3 511:4).
  return "Status 600\r\n" + message + "\r\n\r\ncorvo @ (0 0:1)";
}

TEST_F(LocalMessage, StoredLinesAreCutAndJoined) {
  struct Case {
    std::vector<std::string> lines;  // line 0, 1, ... of message 600
    std::string shown;
  } cases[] = {
      {{"Disk is full"}, "Disk is full\r\n"},
      {{"Disk is full; the rest is a comment"}, "Disk is full\r\n"},
      {{"; begins with a semicolon"}, "; begins with a semicolon\r\n"},
      {{"  ;after blanks"}, "  ;after blanks\r\n"},
      {{"two\nparts"}, "two\r\n"},
      {{"   "}, "   \r\n"},
      {{"one", "two; comment", "three"}, "one\r\ntwo\r\nthree"},
      {{"0", "1", "2", "3", "4", "5", "6", "7"}, "0\r\n1\r\n2\r\n3\r\n4\r\n5\r\n6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    // The neighbours 599 and 601 would show up in the box if the search or the reading of further
    // lines ran past message 600.
    std::vector<StoredLine> file = {{599, 0, "before"}};
    for (size_t i = 0; i < c.lines.size(); i++)
      file.push_back({600, static_cast<int>(i), c.lines[i]});
    file.push_back({601, 0, "the next message"});
    file.push_back({601, 1, "its second line"});
    messages(file);
    win_desktop_log_clear();
    EXPECT_EQ(show_local_message(600, MSG_STATUS, 1, nullptr, nullptr, 0), 1);
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].text, status_box(c.shown));
  }
}

TEST_F(LocalMessage, AMissingMessageShowsTheLocateTextAlone) {
  messages({{599, 0, "before"}, {601, 0, "after"}, {601, 1, "its second line"}});
  task_context.auditOn = 1;
  EXPECT_EQ(show_local_message(600, MSG_STATUS, 1, nullptr, nullptr, 0), 1);
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].text, status_box("System Error: Unable To Locate Error#\r\n"));
  EXPECT_NE(file_text(kLog).find("Number : 600 System Error: Unable To Locate Error#\r\n"),
            std::string::npos);
}

TEST_F(LocalMessage, AnUnreadableFirstLineShowsTheReadFailureText) {
  messages({{600, 0, "unreadable", true}, {600, 1, "second"}});
  show_local_message(600, MSG_STATUS, 1, nullptr, nullptr, 0);
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].text, status_box("System Error: Read Failure E.TAV\r\nsecond"));
}

TEST_F(LocalMessage, TheBoxCarriesTextsKindIconAndCaption) {
  messages({{612, 0, "Disk is full"}, {612, 1, "Free some space"}});
  last_status = -3;
  location_code = 511;
  // The box style is the caller's buttons plus the icon of the kind plus system modal: a warning
  // with style 4 gives 4 + 0x20 + 0x1000 = 0x1024. A style that already has 0x1000 does not get it
  // twice, so an error with 0x1005 gives 0x1035. Errors and fatal errors beep once, and the answer
  // comes back unchanged.
  struct Case {
    int16_t kind, style, answer;
    uint16_t boxStyle;
    int beeps;
    const char* word;
  } cases[] = {
      {MSG_STATUS, 0, 1, 0x1040, 0, "Status"},
      {MSG_WARNING, 4, 7, 0x1024, 0, "Warning"},
      {MSG_ERROR, 0x1005, 4, 0x1035, 1, "ERROR"},
      {MSG_FATAL, 0, 1, 0x1030, 1, "FATAL ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    win_desktop_log_clear();
    win_desktop_script_answers({c.answer});
    host.clear_record();
    int16_t result = show_local_message(612, c.kind, 4, "C:\\TAV\\x.new", "second", c.style);
    EXPECT_EQ(result, c.answer);
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].style, c.boxStyle);
    EXPECT_EQ(boxes()[0].caption, "Wait For Call");
    // The stored lines are joined with CR LF, but the two texts follow after a bare newline each.
    EXPECT_EQ(boxes()[0].text, std::string(c.word) +
                                   " 612\r\nDisk is full\r\nFree some space\nC:\\TAV\\x.new\n"
                                   "second\r\n\r\ncorvo @ (-3 511:4)");
    EXPECT_EQ(beeps(), c.beeps);
    // The host is told of the message although the box is shown locally.
    const TestHostCall* notice = host.last(HOST_OP_MESSAGE_NOTICE);
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->numbers, (std::vector<int32_t>{0, c.kind, 612}));
  }
}

TEST_F(LocalMessage, TaskListsUnattendedRunsAndNegativeStyles) {
  messages({{612, 0, "Disk is full"}});
  const std::string warn = " \r\nSelecting CANCEL will terminate the SUB-TASK LIST";
  const std::string fatal = " \r\nThe TASKLIST will be cancelled!";
  // Inside a task list, errors and warnings get OK and Cancel in place of the requested buttons: a
  // warning with style 4 gives 0x1000 + 0x20 + 1 = 0x1021. A fatal error offers OK alone and
  // returns 0x605, the value of TM_LISTABORT, even when unattended and without a box. A status
  // keeps its own buttons and gets no tail. Without a box the other kinds return 1.
  struct Case {
    int16_t taskList, unattended, kind, style;
    int answer;         // scripted
    uint16_t boxStyle;  // 0: no box
    std::string tail;   // end of the box text after the list notice
    int16_t result;
    const char* log;  // file the report went to, or nullptr
    const char* userReturn;
  } cases[] = {
      {2, 0, MSG_ERROR, 0, 2, 0x1031, warn, 2, kLog, "CANCEL"},
      {2, 0, MSG_WARNING, 4, 1, 0x1021, warn, 1, kLog, "OK"},
      {2, 0, MSG_FATAL, 0x1005, 1, 0x1030, fatal, 0x605, kLog, "TASKLIST ABORT"},
      {2, 0, MSG_STATUS, 4, 6, 0x1044, "", 6, kLog, "YES"},
      {2, 1, MSG_FATAL, 0, 1, 0, "", 0x605, kUnt, nullptr},
      {2, 0, MSG_ERROR, -2, 1, 0, "", 1, kLog, nullptr},  // logged: the list's style is 0x1001
      {0, 1, MSG_ERROR, -1, 1, 0, "", 1, kUnt, nullptr},
      {0, 0, MSG_ERROR, -2, 1, 0, "", 1, nullptr, nullptr},
      {0, 0, MSG_ERROR, -1, 1, 0, "", 1, kLog, nullptr},
  };
  task_context.auditOn = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "list " << c.taskList << " unattended " << c.unattended
                                    << " kind " << c.kind << " style " << c.style);
    dos_delete(kLog);
    dos_delete(kUnt);
    win_desktop_log_clear();
    win_desktop_script_answers({c.answer});
    task_context.taskListNumber = c.taskList;
    task_context.unattended = c.unattended;
    EXPECT_EQ(show_local_message(612, c.kind, 1, nullptr, nullptr, c.style), c.result);
    std::vector<WinDesktopEntry> shown = boxes();
    if (c.boxStyle == 0) {
      EXPECT_TRUE(shown.empty());
    } else {
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0].style, c.boxStyle);
      std::string end = "corvo @ (0 0:1)";
      // The list notice follows the location line for all kinds; only the tail after it depends on
      // the kind.
      if (c.taskList) end += "\r\n\r\nATTENTION : THIS TASK WAS CALLED FROM A TASK LIST." + c.tail;
      EXPECT_TRUE(shown[0].text.ends_with(end)) << shown[0].text;
    }
    for (const char* f : {kLog, kUnt}) {
      std::string text = file_text(f);
      // A pointer comparison, as the table holds kLog and kUnt themselves.
      if (f != c.log) {
        EXPECT_EQ(text, "<none>") << f;
        continue;
      }
      EXPECT_NE(text.find("Number : 612 Disk is full\r\n"), std::string::npos) << f;
      size_t ret = text.find("User Return : ");
      if (c.userReturn) {
        // The text is compared up to its end, so the answer must also be the last thing in the
        // log.
        EXPECT_EQ(text.substr(ret), std::string("User Return : ") + c.userReturn);
      } else {
        EXPECT_EQ(ret, std::string::npos);
      }
    }
  }
}

// Message 51 is treated differently from 612 with the same kind and style: the box ends with a
// question, and the log has USER CONFIRMATION where the stored text would stand.
TEST_F(LocalMessage, ConfirmationsAskTheirQuestion) {
  messages({{51, 0, "Delete the node"}});
  task_context.auditOn = 1;
  win_desktop_script_answers({6});
  EXPECT_EQ(show_local_message(51, MSG_WARNING, 1, nullptr, nullptr, 4), 6);
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].text,
            "Warning 51\r\nDelete the node\r\n\r\n\r\ncorvo @ (0 0:1)\r\n\r\nPROCEED?");
  std::string log = file_text(kLog);
  EXPECT_NE(log.find("Number : 51 USER CONFIRMATION\r\n"), std::string::npos);
  EXPECT_NE(log.find("Time : 08:00\r\n"), std::string::npos);
  EXPECT_NE(log.find("User Return : YES"), std::string::npos);
}

// The time text is cut from the standard 24-character time text: a day
// below 10 has a leading zero, as in the comm tasks' session report.
TEST_F(LocalMessage, TheTimeTextInTheLogIsCutFromTheStandardTimeText) {
  messages({{612, 0, "Disk is full"}});
  struct Case {
    int64_t advanceMs;  // from Mon Feb 22 1993 08:00
    const char* timeText;
    const char* hhmm;
  } cases[] = {
      {0, "Feb 22 08:00", "08:00"},
      {(7 * 24 * 60 + 5) * 60000LL, "Mar 01 08:05", "08:05"},
      {(16 * 24 * 60 + 14 * 60 + 7) * 60000LL, "Mar 10 22:07", "22:07"},
  };
  task_context.auditOn = 1;
  task_context.sessionText = "night";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeText);
    // Sets the clock back to the start, so the advances of the cases do not add up.
    clock_set_virtual();
    clock_advance(c.advanceMs);
    dos_delete(kLog);
    // Number 0 writes the session mark with the full time text, and 612 then writes a block with
    // the hour and minute only. One log thus shows both forms.
    show_local_message(0, MSG_STATUS, 1, nullptr, nullptr, -1);
    show_local_message(612, MSG_STATUS, 1, nullptr, nullptr, -1);
    std::string log = file_text(kLog);
    // The block opens with CR LF and an arrow, so cutting there leaves the mark alone.
    EXPECT_EQ(log.substr(0, log.find("\r\n-->")),
              std::string("\r\n+++++++++++START-SESSION++++++++++++ ") + c.timeText + " night");
    EXPECT_NE(log.find(std::string("Time : ") + c.hhmm + "\r\n"), std::string::npos) << log;
  }
}

// The fixture makes the SYSTEM directory but no message file. The failure ends the call with 0:
// nothing is logged although auditOn is set, and the host is not asked to show the message
// instead.
TEST_F(LocalMessage, WithoutTheMessageFileItFailsInAPlainBox) {
  task_context.auditOn = 1;
  EXPECT_EQ(show_message(612, MSG_ERROR, 1, nullptr, nullptr, 0), 0);
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].text, "System Error - Cannot open e.tav");
  EXPECT_EQ(boxes()[0].caption, "C:\\TAV\\SYSTEM\\e.tav");
  EXPECT_EQ(boxes()[0].style, MB_SYSTEMMODAL);
  EXPECT_EQ(file_text(kLog), "<none>");
  EXPECT_EQ(host.count(HOST_OP_SHOW_MESSAGE), 0);
}

// The messages the repository ships for the demo fit the file's fields and
// are all found.
TEST_F(LocalMessage, TheShippedMessagesFitAndAreFound) {
  std::ifstream in(TAV_SOURCE_DIR "/framework/messages/e.jsonl");
  ASSERT_TRUE(in);
  std::vector<StoredLine> lines;
  std::vector<int> firsts;
  for (std::string text; std::getline(in, text);) {
    nlohmann::json j = nlohmann::json::parse(text);
    StoredLine l{std::stoi(j.at("MsgNo").get<std::string>()),
                 std::stoi(j.at("MsgLine").get<std::string>()), j.at("MsgText")};
    char key[MSG_KEY_SIZE];
    msg_key(key, l.number, l.line);
    // The stored key must equal the one built from number and line, because lookups build it the
    // same way.
    EXPECT_EQ(j.at("MsgKey").get<std::string>(), key);
    // Strictly less, which leaves room for the terminating NUL in the field.
    EXPECT_LT(l.text.size(), static_cast<size_t>(MSG_TEXT_SIZE)) << text;
    EXPECT_GE(l.number, 600);
    if (l.line == 0) firsts.push_back(l.number);
    lines.push_back(l);
  }
  ASSERT_FALSE(firsts.empty());
  messages(lines);
  for (int n : firsts) {
    win_desktop_log_clear();
    show_local_message(static_cast<int16_t>(n), MSG_STATUS, 1, nullptr, nullptr, 0);
    ASSERT_EQ(boxes().size(), 1u);
    // The texts for a missing message and for an unreadable line both begin with "System Error",
    // so its absence shows that the message was found and read.
    EXPECT_EQ(boxes()[0].text.find("System Error"), std::string::npos) << boxes()[0].text;
  }
}

}  // namespace
