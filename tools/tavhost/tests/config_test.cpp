// tavhost's configuration: what a file sets, and the errors a user sees.
#include "tools/tavhost/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/dos/dos.h"
#include "platform/win/win.h"
#include "tools/tavhost/run.h"

namespace {

const char full[] = R"(
; a whole configuration
[host]
product_name = TAV II Test
key_prefix = TST
root_dir = C:\TAV
marker = xy
start_timeout = 5

[drives]
C = /srv/tav/c
D = /data

[values]
0 = 3
1 = 5
2 = 768

[paths]
1,-1,7,0,1,0 = C:\TAV\IBM7\
1,-1,*,0,1,0 = C:\TAV\IBM

[messages]
102 = Refused

[task 3]
name = night
program = corvo
node_key = CORVO00200
node_dir = C:\TAV\CORVO
unattended = yes
audit = 1
task_list = 2
pid = 9
session = s1

[task 7]
program = update
kit_dir = A:\KIT
partner_record = 70000
)";

TEST(Config, AWholeFileIsRead) {
  HostConfig c;
  std::string err;
  ASSERT_TRUE(host_config_parse(full, "t.ini", c, err)) << err;
  EXPECT_EQ(c.productName, "TAV II Test");
  EXPECT_EQ(c.keyPrefix, "TST");
  EXPECT_EQ(c.rootDir, "C:\\TAV\\");
  EXPECT_EQ(c.log, "C:\\TAV\\TAVHOST.LOG");
  EXPECT_EQ(c.marker, "xy");
  EXPECT_EQ(c.startTimeout, 5);
  EXPECT_EQ(c.drives, "C=/srv/tav/c;D=/data");
  EXPECT_EQ(c.values.at(2), 768);
  int16_t s7[6] = {1, -1, 7, 0, 1, 0}, s8[6] = {1, -1, 8, 0, 1, 0}, other[6] = {2, 0, 0, 0, 0, 0};
  EXPECT_EQ(host_config_path(c, s7), "C:\\TAV\\IBM7");
  EXPECT_EQ(host_config_path(c, s8), "C:\\TAV\\IBM");
  EXPECT_EQ(host_config_path(c, other), "");
  EXPECT_EQ(host_message_text(c, 102), "Refused");
  EXPECT_EQ(host_message_text(c, 101), "Task ended");
  EXPECT_EQ(host_message_text(c, 599), "Message 599");
  ASSERT_EQ(c.tasks.size(), 2u);
  const HostTask* t = host_config_find_task(c, "NIGHT");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t, host_config_find_task(c, "3"));
  EXPECT_EQ(host_config_find_task(c, "4"), nullptr);
  EXPECT_EQ(t->unattended, 1);
  EXPECT_EQ(t->taskList, 2);

  // The command lines: words 1 to 10, and the update utility's four more.
  EXPECT_EQ(host_join_words(host_task_words(c, *t, 1, 300)), "xy 1 2 1 s1 0 9 3 300 1");
  const HostTask* u = host_config_find_task(c, "7");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(host_join_words(host_task_words(c, *u, 2, 300)),
            "xy 2 0 0 tavhost 0 0 7 300 0 0 0 70000 A:\\KIT");
}

TEST(Config, ErrorsNameTheLineAndTheKey) {
  struct Case {
    std::string text;
    const char* expect;
  };
  const Case cases[] = {
      {"[host]\ncolour = red\n", "t.ini:2: [host] colour: unknown key"},
      {"[host]\nstart_timeout = soon\n", "t.ini:2: [host] start_timeout: not a number of seconds"},
      {"[hosts]\nx = 1\n", "t.ini:2: [hosts] x: unknown section"},
      {"[task x]\nprogram = corvo\n", "t.ini:2: [task x] program: a task section is named"},
      {"[task 1]\nnode_key = A\n", "t.ini:1: [task 1] has no program"},
      {"[task 1]\nprogram = corvo\npid = 99999\n", "t.ini:3: [task 1] pid: not a 16-bit number"},
      {"[task 1]\nprogram = corvo\nsession = two words\n",
       "t.ini:3: [task 1] session: must be one word"},
      {"[values]\n1 = lots\n", "t.ini:2: [values] 1: not a 32-bit number"},
      {"[paths]\n1,2,3 = C:\\X\n", "t.ini:2: [paths] 1,2,3: needs six selectors"},
      {"[messages]\n600 = x\n", "t.ini:2: [messages] 600: the host's messages are numbered"},
      {"[drives]\nCD = /x\n", "t.ini:2: [drives] CD: a drive is one letter"},
      {"[host]\nkey_prefix = ABCDEFGH\n", "t.ini:2: [host] key_prefix: longer than 7 characters"},
      {"[host]\nnot a pair\n", "t.ini:2: not a section header or key = value"},
      {"[task 1]\nprogram=corvo\nname=x\n[task 2]\nprogram=pelly\nname=X\n",
       "t.ini:1: the name x is given to two"},
      // What a lenient reader would guess at is refused, at its own line.
      {"[host]\nlog = C:\\A.LOG\n\nLOG = C:\\B.LOG\n",
       "t.ini:4: [host] LOG: given twice in the section (first at line 2)"},
      {"[values]\n0 = 3\n[Values]\n1 = 5\n", "t.ini:3: [Values] is given twice (first at line 1)"},
      {"[task 3]\nprogram = corvo\n[task  03]\nprogram = pelly\n",
       "t.ini:3: [task  03]: task 3 is already given at line 1"},
      {"[task 1]\nprogram = tarnwick\n  node_key = IBMNet00200\n",
       "t.ini:3: an indented line (a line does not continue the one before it"},
      {"[task 1]\nprogram = tarnwick\n\tnode_key = IBMNet00200\n", "t.ini:3: an indented line"},
      {"[host]\nproduct_second =\n", "t.ini:2: [host] product_second: no value"},
      {"[host]\nlog = ; a comment, no value\n", "t.ini:2: [host] log: no value"},
      {"[host]\n= C:\\A.LOG\n", "t.ini:2: a value without its key"},
      {"log = C:\\A.LOG\n[host]\n", "t.ini:1: log: a key before the first [section]"},
      {"[host\nlog = x\n", "t.ini:1: a section header without its closing ]"},
      {"[task 1] program = a\n", "t.ini:1: text after the ] of a section header"},
      {"[host]\r\nmarker = TV\r\n[messages]\r\n100 = " + std::string(1100, 'x') +
           "\r\n[task 1]\r\nprogram = a\r\n",
       "t.ini:4: the line is longer than 1024 characters"},
  };
  for (const Case& c : cases) {
    HostConfig config;
    std::string err;
    EXPECT_FALSE(host_config_parse(c.text.c_str(), "t.ini", config, err)) << c.text;
    EXPECT_NE(err.find(c.expect), std::string::npos) << err;
  }
  // What a lenient reader takes and the strict one still does: comments,
  // blank and indented comment lines, CR LF, a comment after a value.
  HostConfig config;
  std::string err;
  EXPECT_TRUE(host_config_parse(
      "\xEF\xBB\xBF; c\r\n[host]\r\n  ; indented comment\r\n\r\nlog = C:\\A.LOG ; the log\r\n",
      "t.ini", config, err))
      << err;
  EXPECT_EQ(config.log, "C:\\A.LOG");
  struct FileCase {
    const char* path;
    const char* expect;
  } files[] = {
      {"/nonexistent/tavhost.ini",
       "/nonexistent/tavhost.ini: cannot read the configuration: No such file or directory"},
      {"/tmp", "/tmp: cannot read the configuration: it is a directory"},
  };
  for (const FileCase& f : files) {
    HostConfig c;
    EXPECT_FALSE(host_config_load(f.path, c, err));
    EXPECT_EQ(err, f.expect);
  }
}

TEST(Config, TheSampleConfigurationIsValid) {
  HostConfig c;
  std::string err;
  ASSERT_TRUE(host_config_load(TAVHOST_SAMPLE, c, err)) << err;
  EXPECT_FALSE(c.tasks.empty());
  // Every built-in text is the host's own; the sample adds none it lacks.
  for (int i = 0; i < host_message_text_count; i++)
    EXPECT_NE(host_message_text(c, host_message_texts[i].number), "");
  // It sets every value and path its tasks ask for.
  for (const HostTask& t : c.tasks)
    EXPECT_EQ(host_missing_settings(c, t), std::vector<std::string>{}) << t.program;
}

// A task program is one of the six by its name alone, in any letter case,
// and is looked for only in the programs' own folder, never on PATH.
TEST(Config, ATaskProgramIsOneOfTheSixByName) {
  struct Case {
    const char* value;
    bool taken;
  } cases[] = {
      {"corvo", true},      {"HALDEN", true},
      {"Pelly", true},      {"update", true},
      {"tarnwick", true},   {"bresol", true},
      {"sh", false},        {"/bin/sh", false},
      {"corvo.exe", false}, {"C:CORVO", false},
      {"./corvo", false},   {"corvo2", false},
      {"tav2comm", false},  {"C:\\TAV\\CORVO.EXE", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(host_task_program_check(c.value).empty(), c.taken)
        << host_task_program_check(c.value);
  }
  ASSERT_NE(getenv("PATH"), nullptr);
  EXPECT_EQ(win_own_program_path("sh"), "");  // /bin/sh is on PATH, not beside this program
}

TEST(Config, TheSettingsATaskNeedsAndLacksAreNamed) {
  struct Case {
    const char* config;
    std::vector<const char*> missing;  // the start of each line, in order
  } cases[] = {
      {"[task 4]\nprogram = corvo\n",
       {"node_key is not set in [task 4]; the task has no node and refuses to run (message 51)",
        "value 0 (the number of archive generations; without it the task reports 315",
        "value 1 (the line adapter's interrupt level)", "value 2 (the line adapter's base"}},
      {"[values]\n1 = 3\n2 = 768\n[task 4]\nprogram = HALDEN\nnode_key = H\n",
       {"value 0 (the number of archive generations"}},
      {"[values]\n0 = 0\n1 = 3\n2 = 768\n[task 4]\nprogram = Pelly\nnode_key = P\n", {}},
      {"[task 4]\nprogram = bresol\n",
       {"no line of [paths] answers 1,-1,4,0,1,0 (the directory of bresol.tmp)"}},
      // A rule for another task id does not answer this one.
      {"[paths]\n1,-1,5,0,1,0 = C:\\IBM\n[task 4]\nprogram = bresol\n", {"no line of [paths]"}},
      {"[paths]\n1,-1,*,0,1,0 = C:\\IBM\n[task 4]\nprogram = bresol\n", {}},
      {"[task 4]\nprogram = tarnwick\n",
       {"node_key is not set in [task 4]; the task has no node and writes nothing"}},
      {"[task 4]\nprogram = tarnwick\nnode_key = IBMNet00200\n", {}},
      {"[task 4]\nprogram = update\n",
       {"kit_dir is not set in [task 4]; the update utility has no kit to install"}},
      {"[task 4]\nprogram = update\nkit_dir = A:\\\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    HostConfig config;
    std::string err;
    ASSERT_TRUE(host_config_parse(c.config, "t.ini", config, err)) << err;
    std::vector<std::string> got = host_missing_settings(config, config.tasks.at(0));
    ASSERT_EQ(got.size(), c.missing.size());
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i].rfind(c.missing[i], 0), 0u) << got[i];
  }
}

// A comm task's SFTP network: its section is checked when read, and reaches
// the engine with its key and known-hosts files mapped onto Linux paths.
TEST(Config, ATaskNetworkReachesTheEngineWithLinuxPaths) {
  char drive[] = "/tmp/config-net-XXXXXX";
  ASSERT_NE(mkdtemp(drive), nullptr);
  std::string c_dir = drive;
  std::filesystem::create_directories(c_dir + "/TAV/KEYS");
  ASSERT_EQ(dos_set_drive_map(("C=" + c_dir).c_str()), 0);
  const char text[] =
      "[network Corvo-SFTP]\nserver = edi.example\nport = 2222\nuser = node7\n"
      "key_file = C:\\TAV\\KEYS\\id_ed25519\nknown_hosts = C:\\TAV\\KEYS\\known\n"
      "root = /mail\n[task 1]\nprogram = corvo\nnetwork = corvo-sftp\n"
      "[task 2]\nprogram = corvo\n";
  HostConfig c;
  std::string err, env;
  ASSERT_TRUE(host_config_parse(text, "t.ini", c, err)) << err;
  ASSERT_TRUE(host_network_settings(c, c.tasks[0], &env, &err)) << err;
  EXPECT_EQ(env, "server = edi.example\nport = 2222\nuser = node7\nkey_file = " + c_dir +
                     "/TAV/KEYS/id_ed25519\nknown_hosts = " + c_dir +
                     "/TAV/KEYS/known\nroot = /mail\n");
  std::filesystem::remove_all(c_dir);
  ASSERT_TRUE(host_network_settings(c, c.tasks[1], &env, &err));
  EXPECT_EQ(env, "");

  struct Case {
    const char* text;
    const char* expect;
  };
  const Case cases[] = {
      {"[network n]\nport = 0\n", "t.ini:2: [network n] port: not a number from 1 to 65535"},
      {"[network n]\npassword = x\n", "t.ini:2: [network n] password: unknown key"},
      {"[task 1]\nprogram = corvo\nnetwork = n\n", "[task 1] names the network n, which has no"},
      {"[network n]\nserver = s\nuser = u\nkey_file = C:\\K\n[task 1]\nprogram = corvo\n"
       "network = N\n",
       "[network n]: no known_hosts file is set"},
  };
  for (const Case& k : cases) {
    HostConfig config;
    EXPECT_FALSE(host_config_parse(k.text, "t.ini", config, err)) << k.text;
    EXPECT_NE(err.find(k.expect), std::string::npos) << err;
  }
}

}  // namespace
