// tavdb put and delete as an operator runs them, loads and puts killed at
// points of their batches, and the messages of system errors (a missing
// file, a directory, a file this user may not write, a journal that cannot
// be replayed for lack of room or of write access).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "dos.h"
#include "framework/system_record.h"
#include "recfile.h"
#include "tavdb_fixture.h"

namespace {

using namespace tavdb_test;

std::string bin() {
  const char* b = getenv("TAV_BIN_DIR");
  return std::string(b ? b : ".") + "/tavdb";
}

// The name of user uid, or its number.
std::string name_of(uid_t uid) {
  struct passwd* pw = getpwuid(uid);
  return pw != nullptr ? std::string(pw->pw_name) : std::to_string(uid);
}

Json node(const std::string& key, const std::string& group, const std::string& caption) {
  return Json{{"S00", key}, {"S01", group}, {"S02", key + "x"}, {"S08", caption}};
}

// The records of a dump by S00.
std::map<std::string, Json> by_key(const std::string& dump) {
  std::map<std::string, Json> m;
  for (const std::string& l : lines(dump)) {
    Json j = Json::parse(l);
    m[j["S00"].get<std::string>()] = j;
  }
  return m;
}

TEST_F(Tavdb, PutReplacesByKeyKeepingRecordNumbersAndDeleteRemovesOne) {
  create("s.tav");
  ASSERT_EQ(tavdb({"load", file("s.tav")},
                  as_lines({node("A", "G1", "a"), node("B", "G1", "b"), node("C", "G2", "c")}))
                .status,
            0);
  // B changes its group and caption, D is new, A is put twice (the second
  // wins), a refused line leaves C as it was.
  Json b2 = node("B", "G3", "b2");
  b2["S46"] = "added";
  Result put = tavdb({"put", file("s.tav")},
                     as_lines({b2, node("D", "G2", "d"), node("A", "G1", "a2"),
                               node("A", "G1", "a3"), Json{{"S00", "C"}, {"S01", "G222"}}}));
  EXPECT_EQ(put.status, 1);
  EXPECT_EQ(put.out, file("s.tav") + ": 5 lines read: 1 record added, 3 replaced, 1 refused\n");
  EXPECT_EQ(put.err, "tavdb: line 5, S00 \"C\": refused: S01: 4 characters, the field holds 3\n");
  std::map<std::string, Json> m = by_key(tavdb({"dump", file("s.tav")}).out);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m["A"]["_recno"], 1);
  EXPECT_EQ(m["A"]["S08"], "a3");
  EXPECT_EQ(m["B"]["_recno"], 2);
  EXPECT_EQ(m["B"]["S46"], "added");
  EXPECT_EQ(m["C"]["_recno"], 3);
  EXPECT_EQ(m["C"]["S01"], "G2");
  EXPECT_EQ(m["D"]["_recno"], 4);
  // The keys moved with the record.
  EXPECT_EQ(tavdb({"get", file("s.tav"), "G3", "--index", "2"}).out,
            tavdb({"get", file("s.tav"), "B"}).out);
  Result g1 = tavdb({"get", file("s.tav"), "G1", "--index=2"});
  EXPECT_EQ(lines(g1.out).size(), 1u) << g1.out;

  Result del = tavdb({"delete", file("s.tav"), "B"});
  EXPECT_EQ(del.status, 0) << del.err;
  EXPECT_EQ(del.out, file("s.tav") + ": record 2 (S00 \"B\") deleted\n");
  Result again = tavdb({"delete", file("s.tav"), "B"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "tavdb: " + file("s.tav") + ": no record whose S00 is \"B\"\n");
  // A key that begins with '-' follows "--"; without it, it is an option.
  EXPECT_EQ(tavdb({"delete", file("s.tav"), "--", "-x"}).status, 1);
  EXPECT_EQ(tavdb({"delete", file("s.tav"), "-x"}).status, 2);
  // The freed number goes to the next new record.
  ASSERT_EQ(tavdb({"put", file("s.tav")}, node("E", "G1", "e").dump() + "\n").status, 0);
  EXPECT_EQ(by_key(tavdb({"dump", file("s.tav")}).out)["E"]["_recno"], 2);
  EXPECT_EQ(tavdb({"verify", file("s.tav")}).status, 0);

  // The message table by its MsgKey.
  create("e.tav");
  const std::string msg = R"({"MsgKey":"612 0","MsgNo":"612","MsgLine":"0","MsgText":"old"})"
                          "\n";
  ASSERT_EQ(tavdb({"put", file("e.tav"), "--table", "message"}, msg).status, 0);
  Result m2 = tavdb({"put", file("e.tav"), "--table", "message"},
                    R"({"MsgKey":"612 0","MsgNo":"612","MsgLine":"0","MsgText":"new"})"
                    "\n");
  EXPECT_EQ(m2.out, file("e.tav") + ": 1 line read: 0 records added, 1 replaced, 0 refused\n");
  EXPECT_EQ(tavdb({"dump", file("e.tav"), "--table", "message"}).out,
            R"({"_recno":1,"MsgKey":"612 0","MsgNo":"612","MsgLine":"0","MsgText":"new"})"
            "\n");
  EXPECT_EQ(tavdb({"delete", file("e.tav"), "612 0", "--table", "message"}).status, 0);
  EXPECT_EQ(tavdb({"dump", file("e.tav"), "--table", "message"}).out, "");
}

TEST_F(Tavdb, ABatchTheJournalCannotHoldEndsEarly) {
  create("s.tav");
  // A journal of the least size (a zero file is one with nothing in it):
  // a batch of 1000 lines of these records does not fit into it.
  std::ofstream(file("s.tav.JNL"), std::ios::binary) << std::string(64 * 1024, '\0');
  std::vector<Json> nodes = sample_nodes(300);
  Result r = tavdb({"load", file("s.tav")}, as_lines(nodes));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, file("s.tav") + ": 300 lines read: 300 records added, 0 replaced, 0 refused\n");
  EXPECT_FALSE(std::filesystem::exists(file("s.tav.JNL")));  // taken away at the close
  EXPECT_EQ(tavdb({"verify", file("s.tav")}).status, 0);
  EXPECT_EQ(lines(tavdb({"dump", file("s.tav")}).out).size(), 300u);
}

// ---- Kill points --------------------------------------------------------------------

// tavdb running with its standard input a pipe the test writes and its
// standard error a terminal the test reads.
struct Running {
  pid_t pid = -1;
  int in = -1;      // write end of its standard input
  int master = -1;  // its terminal
  std::string seen;

  void start(const std::vector<std::string>& words, const std::string& outFile) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(p[0], 0);
      int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(slave, 2);
      std::vector<char*> argv;
      std::string b = bin();
      argv.push_back(b.data());
      std::vector<std::string> w = words;
      for (std::string& s : w) argv.push_back(s.data());
      argv.push_back(nullptr);
      execv(b.c_str(), argv.data());
      _exit(127);
    }
    close(p[0]);
    close(slave);
    in = p[1];
  }
  void feed(const std::string& text) {
    ASSERT_EQ(write(in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Reads its terminal until `what` has appeared (at most 30 s, a bound for
  // a program that hangs).
  bool wait_for(const std::string& what) {
    while (seen.find(what) == std::string::npos) {
      pollfd pf{master, POLLIN, 0};
      if (poll(&pf, 1, 30000) <= 0) return false;
      char buf[4096];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  int stop(int sig) {
    if (sig != 0) kill(pid, sig);
    close(in);
    int st = 0;
    waitpid(pid, &st, 0);
    // What it still said.
    char buf[4096];
    for (;;) {
      pollfd pf{master, POLLIN, 0};
      if (poll(&pf, 1, 0) <= 0) break;
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
    close(master);
    return WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
  }
};

TEST_F(Tavdb, AKilledLoadOrPutLeavesWholeBatchesUpToTheLineItReported) {
  // fed: lines written before the kill, the last of them refused when
  // `marker` (its refusal on the terminal shows that every line before it
  // was taken into the batch in flight); report: the line the terminal
  // must have said the file holds up to; held: the lines whose records the
  // file holds after the kill.
  struct Case {
    const char* command;
    int batch;
    int fed;
    bool marker;
    int signal;
    int report;
    int held;
  };
  const Case cases[] = {
      {"load", 10, 6, true, SIGKILL, 0, 0},      // inside the first batch
      {"load", 10, 10, false, SIGKILL, 10, 10},  // right after a commit
      {"load", 10, 26, true, SIGKILL, 20, 20},   // inside the third batch
      {"load", 1, 3, false, SIGKILL, 3, 3},      // a batch per line
      {"put", 10, 16, true, SIGKILL, 10, 10},    // replacements inside the second batch
      {"load", 10, 16, true, SIGTERM, 10, 16},   // a signal it catches: the lines in hand
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " fed " + std::to_string(c.fed) + " signal " +
                 std::to_string(c.signal));
    std::filesystem::remove(file("s.tav"));
    std::filesystem::remove(file("s.tav.JNL"));
    create("s.tav");
    // put replaces what a load stored before it.
    const int total = 40;
    std::vector<Json> old, fresh;
    for (int i = 0; i < total; ++i) {
      char key[16];
      snprintf(key, sizeof key, "K%03d", i);
      old.push_back(node(key, "G1", "old"));
      fresh.push_back(node(key, "G2", "new"));
    }
    bool put = std::string(c.command) == "put";
    if (put) {
      ASSERT_EQ(tavdb({"load", file("s.tav")}, as_lines(old)).status, 0);
    }

    Running run;
    run.start({c.command, file("s.tav"), "--batch", std::to_string(c.batch)}, file("stdout"));
    std::string text;
    for (int i = 0; i < c.fed; ++i)
      text += (c.marker && i == c.fed - 1 ? std::string("{\"S00\":") : fresh[i].dump()) + "\n";
    run.feed(text);
    if (c.marker) {
      ASSERT_TRUE(run.wait_for("line " + std::to_string(c.fed) + ": refused")) << run.seen;
    }
    if (c.report > 0) {
      ASSERT_TRUE(run.wait_for("the file holds lines up to " + std::to_string(c.report)))
          << run.seen;
    }
    int status = run.stop(c.signal);
    EXPECT_EQ(status, 128 + c.signal) << run.seen;
    if (c.signal == SIGTERM) {
      EXPECT_NE(run.seen.find("interrupted by TERM; " + file("s.tav") +
                              " holds the records of lines 1 to " + std::to_string(c.held)),
                std::string::npos)
          << run.seen;
    }

    Result v = tavdb({"verify", file("s.tav")});
    EXPECT_EQ(v.status, 0) << v.out;
    std::map<std::string, Json> m = by_key(tavdb({"dump", file("s.tav")}).out);
    int heldRecords = c.marker && c.held == c.fed ? c.held - 1 : c.held;
    ASSERT_EQ(m.size(), static_cast<size_t>(put ? total : heldRecords));
    for (int i = 0; i < (put ? total : heldRecords); ++i) {
      const Json& want = i < heldRecords ? fresh[i] : old[i];
      EXPECT_EQ(m[want["S00"].get<std::string>()]["S08"], want["S08"]) << i;
    }
  }
}

TEST_F(Tavdb, ALongSalvageShowsItsProgressOnATerminal) {
  create("s.tav");
  ASSERT_EQ(tavdb({"load", file("s.tav")}, as_lines(sample_nodes(3000))).status, 0);
  Running run;
  run.start({"salvage", file("s.tav"), file("new.tav")}, file("stdout"));
  EXPECT_TRUE(run.wait_for(file("s.tav") + ": 2048 of 3000 record numbers read")) << run.seen;
  EXPECT_TRUE(run.wait_for(file("new.tav") + ": 2048 of 3000 records written")) << run.seen;
  EXPECT_EQ(run.stop(0), 0) << run.seen;
  // Each line is written over in place, and the last one taken away.
  EXPECT_EQ(run.seen.rfind("\r\033[K"), run.seen.size() - 4) << run.seen;
  EXPECT_EQ(slurp(file("stdout")),
            file("new.tav") + ": 3000 records saved, numbered anew from 1; no record left out\n");
  EXPECT_EQ(lines(tavdb({"dump", file("new.tav")}).out).size(), 3000u);
  // Without a terminal there is none.
  std::filesystem::remove(file("new.tav"));
  Result r = tavdb({"salvage", file("s.tav"), file("new.tav")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

// ---- System errors ------------------------------------------------------------------

// Runs tavdb through a shell line (for what the shell sets up: a limit, a
// user) with its output captured.
Result shell(const std::string& dir, const std::string& line) {
  std::string cmd = line + " >" + quote(dir + "/stdout") + " 2>" + quote(dir + "/stderr");
  int rc = system(cmd.c_str());
  Result r;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = slurp(dir + "/stdout");
  r.err = slurp(dir + "/stderr");
  return r;
}

// A record file whose journal holds an operation that did not reach the
// file: the program writing it died between its journal and its copy into
// place, and the operation (a batch of 30 records) grew the file. Returns
// the file's size.
off_t file_with_operation_in_journal(const std::string& dir) {
  EXPECT_EQ(dos_set_drive_map(("C=" + dir).c_str()), 0);
  pid_t pid = fork();
  if (pid == 0) {
    RecFile f{};
    uint8_t work[1800];
    if (rec_create(&f, "C:\\S.TAV", work, sizeof work) != REC_OK) _exit(1);
    // System records with every text filled.
    std::vector<char> rec(system_table.recordSize);
    std::vector<FieldDesc> t(static_cast<size_t>(system_table.count) + 1);
    table_bind(system_table, rec.data(), t.data());
    for (int i = 0; i < system_table.count; ++i) {
      const TableField& fd = system_table.fields[i];
      if (fd.type == 'S') memset(rec.data() + fd.offset, 'a' + i % 26, fd.length - 1);
    }
    auto add = [&](const std::string& key) {
      snprintf(rec.data() + system_table.fields[0].offset, 98, "%s", key.c_str());
      return rec_add(&f, t.data()) == REC_OK;
    };
    if (!add("FIRST")) _exit(1);
    if (rec_batch_begin(&f) != REC_OK) _exit(1);
    for (int i = 0; i < 30; ++i)
      if (!add("KEY" + std::to_string(i))) _exit(1);
    // The program dies once the batch is in the journal, before any of it
    // reached the file: the file as before the commit, with the apply mark.
    std::string before = slurp(dir + "/S.TAV");
    if (rec_batch_commit(&f) != REC_OK || before.size() < 29) _exit(1);
    before[28] = 0x4A;
    FILE* out = fopen((dir + "/S.TAV").c_str(), "wb");
    if (out == nullptr || fwrite(before.data(), 1, before.size(), out) != before.size()) _exit(1);
    fclose(out);
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  struct stat sb {};
  stat((dir + "/S.TAV").c_str(), &sb);
  return sb.st_size;
}

// A put of one record on a disk with little room: the journal is made as
// large as the record needs (not the 16 MiB of a load); with less room than
// that the put fails saying how much room it needs.
TEST_F(Tavdb, APutOnANearlyFullDiskNeedsOnlyItsOwnRoom) {
  create("s.tav");
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails (EFBIG), as on a full disk
  auto put = [&](rlim_t room, const std::string& key) {
    struct rlimit rl = {room, old.rlim_max};
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &rl), 0);
    Result r = tavdb({"put", file("s.tav")}, as_lines({node(key, "G1", "a")}));
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    return r;
  };
  Result small = put(1024 * 1024, "A");
  EXPECT_EQ(small.status, 0) << small.err;
  Result none = put(40 * 1024, "B");
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("the disk is full: the operation needs "), std::string::npos) << none.err;
  signal(SIGXFSZ, SIG_DFL);
  std::map<std::string, Json> m = by_key(tavdb({"dump", file("s.tav")}).out);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.count("A"), 1u);
}

TEST_F(Tavdb, SystemErrorsNameTheSystemsReason) {
  create("ro.tav");
  std::filesystem::permissions(file("ro.tav"), std::filesystem::perms::owner_read);
  std::filesystem::create_directory(file("dir.tav"));
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"dump", file("missing.tav")},
       file("missing.tav") + ": cannot be opened (ENOENT: No such file or directory; code -1)"},
      {{"stat", file("dir.tav")},
       file("dir.tav") + ": cannot be opened (EISDIR: Is a directory; code -1)"},
      {{"create", file("no/dir/s.tav")},
       file("no/dir/s.tav") + ": directory " + file("no/dir") + " does not exist"},
  };
  for (const auto& [words, said] : cases) {
    SCOPED_TRACE(said);
    Result r = tavdb(words);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "tavdb: " + said + "\n");
  }
}

TEST_F(Tavdb, AJournalThatCannotBeReplayedIsNoDamage) {
  off_t size = file_with_operation_in_journal(dir);
  ASSERT_GT(size, 0);
  // No room to grow the file: the shell's file size limit stands in for a
  // full disk (the write fails with EFBIG).
  const std::string limited = "trap '' XFSZ; prlimit --fsize=" + std::to_string(size) + " ";
  // The file is read as the journal completes it, and left as it is; each
  // command says that it is not damaged, which operations wait and what
  // the replay needs; a write is refused.
  std::string held = slurp(file("S.TAV"));
  const std::string waiting = "not damaged, but 1 operation (change serial ";
  const std::string noRoom =
      ".JNL and cannot be copied into it (EFBIG: File too large): the "
      "replay needs room on the disk; the file is read as they leave it";
  const std::string noAccess =
      ".JNL and cannot be copied into it (EACCES: Permission denied): "
      "the replay needs write access to the file";
  auto expect_said = [&](const std::string& text, const std::string& reason) {
    EXPECT_NE(text.find(waiting), std::string::npos) << text;
    EXPECT_NE(text.find("waits in its journal " + file("S.TAV") + reason), std::string::npos)
        << text;
  };
  for (const char* command : {"dump", "verify", "stat", "load"}) {
    SCOPED_TRACE(command);
    bool dump = std::string(command) == "dump";
    bool load = std::string(command) == "load";
    // The dump's lines counted outside the limit.
    Result r =
        shell(dir, "(" + limited + quote(bin()) + " " + command + " " + quote(file("S.TAV")) +
                       " </dev/null" + (dump ? " | wc -l" : "") + ")");
    EXPECT_EQ(r.status, load ? 2 : 0) << r.err;
    if (dump) {
      EXPECT_EQ(r.out, "31\n");
    }
    expect_said(dump || load ? r.err : r.out, noRoom);
    if (load) {
      EXPECT_NE(r.err.find(": nothing written: "), std::string::npos) << r.err;
    }
    EXPECT_EQ(slurp(file("S.TAV")), held);
  }
  // A user who may not write the file.
  std::filesystem::permissions(file("S.TAV"), std::filesystem::perms::owner_read |
                                                  std::filesystem::perms::group_read |
                                                  std::filesystem::perms::others_read);
  Result rd = tavdb({"dump", file("S.TAV")});
  EXPECT_EQ(rd.status, 0);
  EXPECT_EQ(lines(rd.out).size(), 31u);
  expect_said(rd.err, noAccess);
  Result ro = tavdb({"verify", file("S.TAV")});
  EXPECT_EQ(ro.status, 0);
  expect_said(ro.out, noAccess);
  EXPECT_EQ(slurp(file("S.TAV")), held);
  // With write access and room the operation is replayed, and the file holds it.
  std::filesystem::permissions(file("S.TAV"), std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
  Result v = tavdb({"verify", file("S.TAV")});
  EXPECT_EQ(v.status, 0) << v.out;
  EXPECT_EQ(v.out,
            file("S.TAV") + ": journal: 1 operation recovered from " + file("S.TAV") + ".JNL\n");
  EXPECT_EQ(lines(tavdb({"dump", file("S.TAV")}).out).size(), 31u);
  Result again = tavdb({"verify", file("S.TAV")});
  EXPECT_EQ(again.out, "");
}

TEST_F(Tavdb, AJournalThisUserMayNotWriteIsNoDamage) {
  ASSERT_GT(file_with_operation_in_journal(dir), 0);
  const std::string jnl = file("S.TAV") + ".JNL";
  ASSERT_TRUE(std::filesystem::exists(jnl));
  // The journal a writer left that ran as root, and the file and its
  // directory the user's; a user who is not root is refused a journal
  // without write permission.
  std::string as;  // runs a command as that user
  if (geteuid() == 0) {
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(chown(file("S.TAV").c_str(), 65534, 65534), 0);
    as = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  } else {
    ASSERT_EQ(chmod(jnl.c_str(), 0444), 0);
  }
  struct stat js {};
  ASSERT_EQ(stat(jnl.c_str(), &js), 0);
  const std::string owner = name_of(js.st_uid);
  const std::string user = name_of(geteuid() == 0 ? 65534 : geteuid());
  char mode[8];
  snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(js.st_mode & 07777));
  const std::string said =
      "tavdb: " + file("S.TAV") + ": cannot be opened, but it is not damaged; its journal " + jnl +
      " belongs to " + owner + " (mode " + mode + "), and this user (" + user +
      ") may not write it (EACCES: Permission denied): tavdb verify " + file("S.TAV") +
      " run once by " + (owner == "root" ? owner : owner + " or root") +
      " completes the journal and takes it away\n";
  const std::string journal = slurp(jnl);
  const std::vector<std::vector<std::string>> commands = {
      {"dump"}, {"verify"}, {"stat"},           {"get", "KEY1"},
      {"load"}, {"put"},    {"delete", "KEY1"}, {"salvage", file("new.tav")},
  };
  for (const auto& words : commands) {
    SCOPED_TRACE(words[0]);
    std::string line = "echo '{\"S00\":\"NEW\"}' | " + as + quote(bin()) + " " + words[0] + " " +
                       quote(file("S.TAV"));
    for (size_t i = 1; i < words.size(); ++i) line += " " + quote(words[i]);
    Result r = shell(dir, line);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, said);
    EXPECT_TRUE(slurp(jnl) == journal) << "the journal changed";
  }
  EXPECT_FALSE(std::filesystem::exists(file("new.tav")));
  // As the message says: its owner completes the journal, and the close
  // takes it away. Nothing was written.
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(jnl.c_str(), 0644), 0);
  }
  Result v = tavdb({"verify", file("S.TAV")});
  EXPECT_EQ(v.status, 0) << v.out;
  EXPECT_FALSE(std::filesystem::exists(jnl));
  Result d = shell(dir, as + quote(bin()) + " dump " + quote(file("S.TAV")));
  EXPECT_EQ(d.status, 0) << d.err;
  std::map<std::string, Json> m = by_key(d.out);
  EXPECT_EQ(m.size(), 31u);
  EXPECT_EQ(m.count("KEY1"), 1u);
  EXPECT_EQ(m.count("NEW"), 0u);
}

TEST_F(Tavdb, AWriteThisUserMayNotMakeNamesTheFilesOwner) {
  create("s.tav");
  ASSERT_EQ(tavdb({"load", file("s.tav")}, node("A", "G1", "a").dump() + "\n").status, 0);
  // The file root's and the directory not the user's to write in; a user
  // who is not root is refused a file without write permission.
  std::string as;
  if (geteuid() == 0) {
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    as = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  } else {
    ASSERT_EQ(chmod(file("s.tav").c_str(), 0444), 0);
  }
  struct stat fs {};
  ASSERT_EQ(stat(file("s.tav").c_str(), &fs), 0);
  char mode[8];
  snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(fs.st_mode & 07777));
  const std::string cause = file("s.tav") + " belongs to " + name_of(fs.st_uid) + " (mode " + mode +
                            "), and this user (" + name_of(geteuid() == 0 ? 65534 : geteuid()) +
                            ") may not write it";
  const std::string held = slurp(file("s.tav"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"put", ": the batch of lines 1 to 1 cannot be written (code -4: "},
      {"delete", ": record 1 cannot be deleted (code -4: "},
  };
  for (const auto& [command, said] : cases) {
    SCOPED_TRACE(command);
    Result r = shell(dir, "echo '{\"S00\":\"B\"}' | " + as + quote(bin()) + " " + command + " " +
                              quote(file("s.tav")) + (command == "delete" ? " A" : ""));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(file("s.tav") + said), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("EACCES: Permission denied"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(cause), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("salvage"), std::string::npos) << r.err;
    EXPECT_TRUE(slurp(file("s.tav")) == held) << "the file changed";
  }
}

}  // namespace
