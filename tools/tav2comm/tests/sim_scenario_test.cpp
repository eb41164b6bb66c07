// Tests of scenario parsing.
#include "sim_scenario.h"

#include <gtest/gtest.h>

namespace {

// One parsed text checks every section. Plain [dial] gives each attempt its defaults, and [dial N]
// replaces just the keys it names for attempt N, counted from 1. sim_attempt(sc, n) returns the
// merged result, so a value missing from [dial 3] must still show up there.
TEST(SimScenario, ReadsEverySectionAndAttemptsInheritTheDefault) {
  const char* text =
      "; two busy signals, then an answer that drops in the data\n"
      "[line]\n"
      "dial_time = 1.5\n"
      "turnaround = 0\n"
      "send_rate = 120\n"
      "receive_rate = 0\n"
      "status_delay = 20\n"
      "[network]\n"
      "network = Pelly\n"
      "mailboxes = boxes\n"
      "mailbox = ABC\n"
      "trace = /tmp/t.log\n"
      "deliver_after_data = no\n"
      "[dial]\n"
      "answer_after = 10\n"
      "abort = receive 1 500\n"
      "[dial 1]\n"
      "result = busy\n"
      "[dial 3]\n"
      "drop = online 30\n"
      "error = send 2\n";
  SimScenario sc;
  std::string err;
  ASSERT_TRUE(sim_parse_scenario(text, "/srv/net", &sc, &err)) << err;
  // dial_time is written in seconds and kept in milliseconds: 1.5 becomes 1500.
  EXPECT_EQ(1500, sc.dial_ms);
  EXPECT_EQ(0, sc.turnaround_ms);
  EXPECT_EQ(120, sc.send_rate);
  EXPECT_EQ(0, sc.receive_rate);
  // Unlike dial_time, status_delay is already in milliseconds, so 20 stays 20.
  EXPECT_EQ(20, sc.status_delay_ms);
  EXPECT_EQ("Pelly", sc.network);
  // A relative path is joined to the base directory passed to the parser; the absolute trace path
  // below stays as written.
  EXPECT_EQ("/srv/net/boxes", sc.mailboxes);
  EXPECT_EQ("ABC", sc.mailbox);
  EXPECT_EQ("/tmp/t.log", sc.trace);
  EXPECT_FALSE(sc.deliver_after_data);

  EXPECT_EQ(SIM_BUSY, sim_attempt(sc, 1).result);
  // Attempt 2 has no section of its own, so it takes everything from [dial], including the 10
  // seconds.
  EXPECT_EQ(SIM_ANSWER, sim_attempt(sc, 2).result);
  EXPECT_EQ(10000, sim_attempt(sc, 2).answer_after_ms);
  const SimAttempt& third = sim_attempt(sc, 3);
  EXPECT_EQ(10000, third.answer_after_ms);  // from [dial]
  // "receive 1 500" reads as side, index and byte count. It comes from [dial] and survives
  // although [dial 3] sets a drop and an error of its own.
  EXPECT_EQ(SIM_AT_RECEIVE, third.abort.side);
  EXPECT_EQ(1, third.abort.index);
  EXPECT_EQ(500, third.abort.bytes);
  EXPECT_EQ(SIM_AT_ONLINE, third.drop.side);
  // After "online" the number is a time in seconds, so 30 becomes 30000 ms.
  EXPECT_EQ(30000, third.drop.ms);
  EXPECT_EQ(SIM_AT_SEND, third.error.side);
  EXPECT_EQ(2, third.error.index);
  // "send 2" leaves out the byte count, which then reads as 0.
  EXPECT_EQ(0, third.error.bytes);
  // The drop of [dial 3] belongs to that attempt and does not carry over to the next.
  EXPECT_EQ(SIM_AT_NONE, sim_attempt(sc, 4).drop.side);
}

// The SFTP service: key and known-hosts files relative to the scenario, the
// remote root as given; the same keys as lines of TAV2COMM_SFTP.
TEST(SimScenario, TheSftpSectionNamesTheServerAndItsFiles) {
  SimScenario sc;
  std::string err;
  ASSERT_TRUE(
      sim_parse_scenario("[sftp]\nserver = edi.example\nport = 2222\nuser = node7\n"
                         "key_file = keys/id\nknown_hosts = /etc/known\nroot = /mail/\n"
                         "connect_timeout = 2.5\naccept_new_host_key = yes\n"
                         "max_waiting_names = 500\nmax_mail_bytes = 64m\n",
                         "/srv/net", &sc, &err))
      << err;
  EXPECT_EQ("edi.example", sc.sftp.server);
  EXPECT_EQ(2222, sc.sftp.port);
  EXPECT_EQ("node7", sc.sftp.user);
  EXPECT_EQ("/srv/net/keys/id", sc.sftp.key_file);
  EXPECT_EQ("/etc/known", sc.sftp.known_hosts);
  // The trailing slash of "/mail/" is removed.
  EXPECT_EQ("/mail", sc.sftp.root);
  EXPECT_EQ(2500, sc.sftp.connect_timeout_ms);
  EXPECT_TRUE(sc.sftp.accept_new_host_key);
  EXPECT_EQ(500, sc.sftp.max_waiting_names);
  // The suffix m counts in units of 2^20, so 64m is 67108864 bytes.
  EXPECT_EQ(int64_t(64) << 20, sc.sftp.max_mail_bytes);
  EXPECT_EQ("", sim_sftp_settings_missing(sc.sftp));

  SimSftpSettings env;
  // Comment and blank lines are skipped, and an empty string means success.
  EXPECT_EQ("",
            sim_sftp_parse_lines("# from tavhost\nserver = h\nuser = u\n\nkey_file = /k\n", &env));
  // Parsing accepts incomplete settings; this separate check names what is still needed.
  EXPECT_EQ("no known_hosts file is set", sim_sftp_settings_missing(env));
  EXPECT_EQ("line 2: port: not a number from 1 to 65535",
            sim_sftp_parse_lines("server = h\nport = 99999\n", &env));
  EXPECT_EQ("line 1: not key = value", sim_sftp_parse_lines("server\n", &env));
}

TEST(SimScenario, EmptyTextGivesTheDefaults) {
  SimScenario sc;
  std::string err;
  ASSERT_TRUE(sim_parse_scenario("", "/base", &sc, &err));
  EXPECT_EQ("/base/network", sc.mailboxes);
  // Attempt 7 stands for a number without a section: it answers after 3 seconds.
  EXPECT_EQ(SIM_ANSWER, sim_attempt(sc, 7).result);
  EXPECT_EQ(3000, sim_attempt(sc, 7).answer_after_ms);
  EXPECT_TRUE(sc.deliver_after_data);
  EXPECT_EQ("", sc.network);
}

TEST(SimScenario, BadInputIsRefusedWithItsLine) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"[line]\nspeed = 9\n", "line 2: unknown key speed"},
      {"[lines]\nsend_rate = 9\n", "unknown section [lines]"},
      {"[line]\nsend_rate = fast\n", "bad value \"fast\""},
      {"[line]\ndial_time = -1\n", "bad value"},
      {"[dial]\nresult = maybe\n", "bad value \"maybe\""},
      {"[dial]\nerror = receive 1\n", "bad value"},
      {"[dial]\ndrop = send 0\n", "bad value"},
      {"[dial]\nabort = send 1 2 3\n", "bad value"},
      {"\n\n[dial x]\nresult = busy\n", "line 4: unknown section [dial x]"},
      {"[network]\nmailboxes =\n", "bad value"},
      {"[network]\nnetwork = arpanet\n", "bad value \"arpanet\""},
      {"no section line\n", "line 1"},
      {"[sftp]\nuser = a b\n", "user in [sftp]: not a user name"},
      {"[sftp]\naccept_new_host_key = maybe\n", "accept_new_host_key in [sftp]: not yes or no"},
      {"[sftp]\npassword = x\n", "password in [sftp]: unknown key"},
      {"[sftp]\nmax_waiting_names = 0\n", "max_waiting_names in [sftp]: not a number"},
      {"[sftp]\nmax_mail_bytes = 2T\n", "max_mail_bytes in [sftp]: not a number of bytes"},
      {"[sftp]\nmax_mail_bytes = 99999999999G\n", "max_mail_bytes in [sftp]: not a number"},
      {"[sftp]\nmax_mail_bytes = -1\n", "max_mail_bytes in [sftp]: not a number"},
  };
  for (const auto& c : cases) {
    // Fresh objects for each case keep an earlier error or setting from deciding a later one.
    SimScenario sc;
    std::string err;
    EXPECT_FALSE(sim_parse_scenario(c.text, "", &sc, &err)) << c.text;
    EXPECT_NE(std::string::npos, err.find(c.message)) << c.text << " gave: " << err;
  }
}

}  // namespace
