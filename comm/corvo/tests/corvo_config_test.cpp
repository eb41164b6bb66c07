// corvo's start: the node's settings, the refusals and the engine start.
#include <gtest/gtest.h>

#include <cstdio>

#include "comm/corvo/tests/corvo_test_support.h"
#include "framework/task.h"
#include "framework/task_main.h"

namespace {

// The TM_ENDED notices waiting in the host window's queue, as lParams.
std::vector<LParam> ended_notices(Hwnd host, int16_t* task_id = nullptr) {
  // Takes the notices out of the queue while reading them, so a second call does not see them
  // again. task_id gets the wParam of the last notice and keeps its old value when there is none.
  std::vector<LParam> v;
  WinMsg m;
  while (win_peek_message(&m, host, TM_ENDED, TM_ENDED, PM_REMOVE) > 0) {
    if (m.message != TM_ENDED) continue;  // WM_QUIT comes whatever the filter
    v.push_back(m.lparam);
    if (task_id) *task_id = static_cast<int16_t>(m.wparam);
  }
  return v;
}

// corvo_network leaves both value hooks null; this copy fills them in, so that the checks on a
// network's line values can be reached with an otherwise equal table.
const CommNetwork network_values = [] {
  CommNetwork n = corvo_network;
  n.take_network_values = comm_user_network_values;
  n.take_line_values = comm_network_line_values;
  return n;
}();

// One way to spoil a good start. arrange changes the fixture before the task is created, and
// messages lists the numbers the host must then have received, in order.
struct Refusal {
  const char* name;
  void (*arrange)(CorvoFixture& f);
  std::vector<int> messages;
  bool general;  // the general refusal: TM_ENDED with 1000 and 10
};

TEST(CorvoStart, RefusalsEndTheTaskBeforeTheEngine) {
  const Refusal cases[] = {
      {"no dial string",
       [](CorvoFixture& f) { f.own().S43[0] = f.network_record().S43[0] = 0; },
       {100, 566, 101},
       false},
      {"idle limit 0", [](CorvoFixture& f) { f.own().I20 = 0; }, {100, 567, 101}, false},
      {"kind 1 without mail_out.new",
       [](CorvoFixture& f) { std::remove((f.root + "/NODE/mail_out.new").c_str()); },
       {100, 568, 101},
       false},
      {"kind 3 without mail_out.new",
       [](CorvoFixture& f) {
         f.own().I26 = 3;
         std::remove((f.root + "/NODE/mail_out.new").c_str());
       },
       {100, 568, 101},
       false},
      {"no node key", [](CorvoFixture& f) { f.host.nodeKey = ""; }, {100, 51, 101}, true},
      {"no database", [](CorvoFixture& f) { f.db.open_fails = true; }, {100, 51, 101}, true},
      {"no own record",
       [](CorvoFixture& f) { f.db.records.erase("CORVO00200"); },
       {100, 51, 101},
       true},
      {"no network record",
       [](CorvoFixture& f) { f.db.records.erase("CORVO00100"); },
       {100, 51, 101},
       true},
      {"not the host's command line",
       [](CorvoFixture& f) { f.words[1] = "XX"; },
       {102, 51, 101},
       true},
      {"engine does not start",
       [](CorvoFixture& f) { f.start_result = 2; },
       {100, 570, 101},
       false},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    CorvoFixture f;
    c.arrange(f);
    // argv points into the strings of f.words, so it is built after arrange, which may have
    // replaced a word. The closing null ends the list as it does for main.
    f.argv.clear();
    for (std::string& w : f.words) f.argv.push_back(w.data());
    f.argv.push_back(nullptr);
    task_argv = f.argv.data();
    EXPECT_EQ(f.create_task(), 0);
    EXPECT_EQ(f.message_numbers(), c.messages);
    // The refusal stands between the opening message, 100 or 102, and the closing 101.
    const TestHostMessage& m = f.host.messages.at(1);
    EXPECT_EQ(m.kind, 3);
    EXPECT_EQ(m.style, 0x1000);
    // 570 is the one refusal that follows an attempt to start the engine; the other cases must
    // stop before it.
    EXPECT_EQ(f.starts.size(), c.messages[1] == 570 ? 1u : 0u);
    // The cases stop at different points, so the counts are compared with each other: whatever was
    // opened has to be closed again on the way out.
    EXPECT_EQ(f.db.opens, f.db.closes);
    int16_t id = 0;
    std::vector<LParam> notices = ended_notices(f.host_window, &id);
    // A general refusal carries the task's text and also reaches the host window as a TM_ENDED
    // notice. The specific ones show in the message alone and leave the queue empty.
    if (c.general) {
      EXPECT_EQ(m.location, 3);
      EXPECT_EQ(m.text1, task_text);
      EXPECT_EQ(m.text2, "Reconfigure or Reinstall this task at correct node!");
      // Without an accepted command line there is no host window to tell.
      if (c.messages[0] == 100) {
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0], win_make_lparam(1000, 10));
        EXPECT_EQ(id, 7);
      }
    } else {
      EXPECT_EQ(m.location, 3);
      EXPECT_EQ(m.text1, c.messages[1] == 570 ? "More memory is required!" : "");
      EXPECT_EQ(m.text2, "");
      EXPECT_TRUE(notices.empty());
    }
    EXPECT_EQ(f.host.messages.back().text1, "CORVO");
    EXPECT_EQ(f.host.messages.back().text2, "Bisync Mail Link");
  }
}

TEST(CorvoStart, The102DiagnosticIsTheRefusalsText) {
  CorvoFixture f;
  // One word fewer than the host passes, so task_argc has to be set again below; the refusals
  // above only change a word's text and can leave the count alone.
  f.words.pop_back();
  f.argv.clear();
  for (std::string& w : f.words) f.argv.push_back(w.data());
  f.argv.push_back(nullptr);
  task_argc = static_cast<int>(f.words.size());
  task_argv = f.argv.data();
  EXPECT_EQ(f.create_task(), 0);
  ASSERT_EQ(f.message_numbers(), (std::vector<int>{102, 51, 101}));
  // The refusal repeats the diagnostic text of the 102 before it, and rfind with position 0 tests
  // that the text starts with the given prefix.
  EXPECT_EQ(f.host.messages[1].text1, f.host.messages[0].text1);
  EXPECT_EQ(f.host.messages[1].text1.rfind("N=10 ", 0), 0u);
}

TEST(CorvoStart, NetworkLineValuesWithoutABaseAddressAreRefusedWith565) {
  // Needs the table with the line hooks, since corvo_network has none. S40 is given a single
  // value, which leaves the base address missing.
  CommFixture f(&network_values);
  snprintf(f.network_record().S40, sizeof f.network_record().S40, "7");
  EXPECT_EQ(f.create_task(), 0);
  EXPECT_EQ(f.message_numbers(), (std::vector<int>{100, 565, 101}));
  EXPECT_EQ(f.host.messages[1].text1, "Reconfigure this task");
  EXPECT_EQ(f.host.messages[1].location, 3);
}

// needs_mail_out is false for kind 2, so the missing file does not lead to 568. The sole message
// is 100 because the task is still running.
TEST(CorvoStart, KindTwoNeedsNoOutgoingFile) {
  CorvoFixture f;
  f.own().I26 = 2;
  std::remove((f.root + "/NODE/mail_out.new").c_str());
  EXPECT_NE(f.create_task(), 0);
  EXPECT_EQ(f.message_numbers(), (std::vector<int>{100}));
}

TEST(CorvoStart, SettingsComeFromTheNodeAndTheNetworkAndTheEngineStarts) {
  CorvoFixture f;
  f.own().I23 = 1;  // the own record's I23 and I24 are not used
  f.own().I24 = 500;
  f.network_record().I23 = 1;
  f.network_record().I24 = 150;
  Hwnd task = f.create_task();
  ASSERT_NE(task, 0);
  const NodeConfig& c = node_config;
  EXPECT_STREQ(c.node_dir, "C:\\NODE");
  EXPECT_EQ(c.task_kind, 1);
  EXPECT_STREQ(c.dial_string, "5551234");
  EXPECT_EQ(c.receive_idle_limit, 60);
  EXPECT_EQ(c.max_retries, 2);
  EXPECT_EQ(c.max_dial_attempts, 2);
  EXPECT_STREQ(c.line_id, "LINE1");
  EXPECT_TRUE(c.block4);
  // The network's 150 seconds less the 60 of first_answer_wait_ms leave 90, and the session starts
  // with that same amount still to run.
  EXPECT_EQ(c.answer_wait, 90);
  EXPECT_EQ(comm_session.answer_wait_left, 90);
  EXPECT_STREQ(c.mailbox_id, "ABC");
  EXPECT_STREQ(c.engine_params, "LINE1 5 768");
  EXPECT_STREQ(comm_session.start_text, "Mon Feb 22 08:00:00 1993");
  EXPECT_EQ(f.db.opens, 1);
  EXPECT_EQ(f.db.closes, 1);
  ASSERT_EQ(f.starts.size(), 1u);
  EXPECT_EQ(f.starts[0].name, "tav2comm.exe");
  EXPECT_EQ(f.starts[0].text, std::to_string(task) + " LINE1 5 768 5 768 call\r");
  EXPECT_EQ(f.starts[0].show, SW_SHOWMINNOACTIVE);
  WinMsg m;
  // PM_NOREMOVE looks at the waiting TM_BEGIN without consuming it; the engine has had no command
  // yet because the set-up runs on that message.
  ASSERT_EQ(win_peek_message(&m, task, TM_BEGIN, TM_BEGIN, PM_NOREMOVE), 1);
  EXPECT_EQ(link_script_log().size(), 0u);  // the set-up waits for TM_BEGIN
}

// The fallback works on the group and not field by field: with S43 empty, the own record's trace 1
// and idle limit 99 are passed over although they are filled in. They differ from the network's 0
// and 30, so a mixed result would show.
TEST(CorvoStart, AnEmptyOwnDialStringTakesTheWholeGroupFromTheNetwork) {
  CorvoFixture f;
  f.own().S43[0] = 0;
  f.own().I19 = 1;
  f.own().I20 = 99;
  f.network_record().I19 = 0;
  ASSERT_NE(f.create_task(), 0);
  EXPECT_STREQ(node_config.dial_string, "5559999");
  EXPECT_EQ(node_config.trace_on, 0);
  EXPECT_EQ(node_config.receive_idle_limit, 30);
  EXPECT_EQ(node_config.max_retries, 1);
  EXPECT_EQ(node_config.max_dial_attempts, 1);
}

struct DialCase {
  const char* configured;
  const char* dialled;
  const char* option;
};

// The letter, in either case, is cut off the number to dial and becomes the option text that ends
// kind 3's $$ADD line. Without it the option is an empty string.
TEST(CorvoStart, ALeadingLIsTheTransmitOption) {
  for (const DialCase& c :
       {DialCase{"L5551234", "5551234", "XMIT=Y "}, DialCase{"l5551234", "5551234", "XMIT=Y "},
        DialCase{"5551234", "5551234", ""}}) {
    SCOPED_TRACE(c.configured);
    CorvoFixture f;
    snprintf(f.own().S43, sizeof f.own().S43, "%s", c.configured);
    ASSERT_NE(f.create_task(), 0);
    EXPECT_STREQ(node_config.dial_string, c.dialled);
    EXPECT_STREQ(node_config.xmit_option, c.option);
  }
}

TEST(CorvoStart, AnswerWaitAndAdapterSelection) {
  {
    CorvoFixture f;
    // 59 is below the 60 seconds of the first wait, so the remainder is held at 0 instead of going
    // negative.
    f.network_record().I24 = 59;
    // With I28 set, the interrupt level and base address come from the host's values 4 and 5, so
    // the engine gets 3 and 512 where the default start gives 5 and 768.
    f.network_record().I28 = 1;
    f.host.values[4] = 3;
    f.host.values[5] = 512;
    ASSERT_NE(f.create_task(), 0);
    EXPECT_EQ(node_config.answer_wait, 0);
    EXPECT_TRUE(node_config.adapter_select);
    EXPECT_STREQ(node_config.int_level_text, "3");
    EXPECT_STREQ(node_config.base_addr_text, "512");
    EXPECT_STREQ(node_config.engine_params, "LINE1 3 512");
  }
}

}  // namespace
