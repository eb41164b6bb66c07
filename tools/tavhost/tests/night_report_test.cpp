// tavhost report: the night files read back as text and as a page, the page
// tried in a real browser.
#include "tools/tavhost/night_report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/hostlib/tests/run_program.h"

namespace {

// Feeds night files of JSON lines to the built tavhost's report command and compares the text or
// the page that comes back. task() and closing() each make one line, and three_nights() joins them
// into the input most tests share; the Report fixture gives every test its own root, configuration
// and night file path. One test has the host write the nights itself, one calls
// night_report_html() directly, and the last loads the page in chromium. slurp() gives an empty
// string for a file that cannot be opened, which the wait for the killed run relies on.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The search goes on one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

// extra is put in as it stands before the closing brace, so it has to begin with a comma and be
// valid JSON, backslashes doubled. An empty node becomes null. The start takes its day from
// character 9 of the run id, the "2" of "2027-01-02"; every task lasts 12.5 seconds, the figure
// the expected lines show.
std::string task(const std::string& run, int index, int id, const std::string& program,
                 const std::string& node, const std::string& outcome, const std::string& extra) {
  return R"({"schema":1,"type":"task","run":")" + run + R"(","night":"night","index":)" +
         std::to_string(index) + R"(,"task":)" + std::to_string(id) + R"(,"program":")" + program +
         R"(","node":)" + (node.empty() ? "null" : "\"" + node + "\"") +
         R"(,"dir":"C:\\TAV\\NODE","network":"acme","mailbox":"ABC","start":"2027-01-0)" +
         run.substr(9, 1) +
         R"(T03:00:00+00:00","end":"2027-01-01T03:00:12+00:00","seconds":12.5,)" +
         R"("outcome":")" + outcome + "\"" + extra + "}\n";
}

// The night's start is the part of the run id before the slash. tasks is what the run claims to
// have written; the report compares it with the lines it could read.
std::string closing(const std::string& run, int exit, int tasks) {
  return R"({"schema":1,"type":"run","run":")" + run + R"(","night":"night","start":")" +
         run.substr(0, run.find('/')) + R"(","end":"2027-01-01T03:05:00+00:00","seconds":300,)" +
         R"("exit":)" + std::to_string(exit) + R"(,"signal":null,"tasks":)" +
         std::to_string(tasks) + "}\n";
}

// These ids must keep their form, a start time, a slash and a number, as task() and closing() cut
// them by position. Days from 10 on do not fit: "2027-01-10" would give a start of "2027-01-00".
const char night1[] = "2027-01-01T03:00:00+00:00/101";
const char night2[] = "2027-01-02T03:00:00+00:00/202";
const char night3[] = "2027-01-03T03:00:00+00:00/303";

// Three nights: a good one with mail both ways and a kit installed in part;
// one whose corvo met a changed host key and whose halden was refused (its
// reason holds markup); one killed after its first task, its second line
// cut short. Between them lines no reader can take.
std::string three_nights() {
  // The tests name lines by number: 1 to 3 are the first night, 4 is no JSON, 5 has an unknown
  // schema, 6 to 9 are the second night, 10 is the third night's task and 11 the cut line, which
  // has no line break. The received files add up to 1200 + 500 = 1700 bytes, the sent ones to 300
  // + 50 = 350. The field "later" is one the report has to pass over without complaint.
  return task(night1, 1, 4, "corvo", "CORVO00200", "ok",
              R"(,"exit":0,"message":null,"reason":null,"sent":{"bytes":300,"files":)"
              R"([{"name":"mail_out.new","bytes":300}]},"received":{"bytes":1700,"files":)"
              R"([{"name":"mail_in.new","bytes":1200},{"name":"mail_in.001","bytes":500}]},)"
              R"("dials":1,"retries":0,"update":null,"jcl":null,"later":{"x":[1,2]})") +
         task(night1, 2, 8, "update", "", "partial",
              R"(,"exit":0,"message":366,"reason":"2 files passed over: LINK.DAT, FIFO.DAT",)"
              R"("sent":{"bytes":0,"files":[]},"received":{"bytes":0,"files":[]},"dials":0,)"
              R"("retries":0,"update":{"kit":"K:\\KIT","nodes_added":1,"nodes_changed":0,)"
              R"("nodes_deleted":0,"files_installed":3,"files_passed_over":2,)"
              R"("passed_over":["LINK.DAT","FIFO.DAT"]},"jcl":null)") +
         closing(night1, 4, 2) + "this is no JSON\n" +
         R"({"schema":2,"type":"task","run":"x"})"
         "\n" +
         task(night2, 1, 6, "pelly", "Pelly00200", "quiet",
              R"(,"exit":0,"message":null,"reason":"nothing waiting","sent":{"bytes":0,)"
              R"("files":[]},"received":{"bytes":0,"files":[]},"dials":1,"retries":0)") +
         task(night2, 2, 4, "corvo", "CORVO00200", "failed",
              R"(,"exit":0,"message":573,"reason":"host key of 127.0.0.1:2222 is not the one in )"
              R"(C:\\TAV\\KEYS\\known_hosts","sent":{"bytes":0,"files":[]},)"
              R"("received":{"bytes":0,"files":[]},"dials":1,"retries":0)") +
         task(night2, 3, 5, "halden", "Halden00200", "failed",
              R"(,"exit":0,"message":571,"reason":"sign-on refused for <script>alert(1)</script> )"
              R"(& \"HAL1\"","sent":{"bytes":0,"files":[]},"received":{"bytes":0,"files":[]},)"
              R"("dials":3,"retries":2)") +
         closing(night2, 3, 3) +
         task(night3, 1, 4, "corvo", "CORVO00200", "ok",
              R"(,"exit":0,"sent":{"bytes":50,"files":[{"name":"mail_out.new","bytes":50}]},)"
              R"("received":{"bytes":0,"files":[]},"dials":1,"retries":0)") +
         R"({"schema":1,"type":"task","run":")" + night3 + R"(","index":2,"task")";
}

// night is the Linux path of the file that the report calls C:\TAV\TAVHOST.JSL, by way of the
// drive map in config. SetUp() does not create it, so a test that writes none sees the report
// without a night file.
struct Report : ::testing::Test {
  std::string root, config, night;

  void SetUp() override {
    char tmpl[] = "/tmp/tavhost-report-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    ASSERT_EQ(system(("mkdir -p " + root + "/c/TAV").c_str()), 0);
    config = root + "/tavhost.ini";
    std::ofstream(config) << "[host]\nroot_dir = C:\\TAV\\\n[drives]\nC = " << root << "/c\n";
    night = root + "/c/TAV/TAVHOST.JSL";
  }
  void TearDown() override { EXPECT_EQ(system(("rm -rf " + root).c_str()), 0); }

  int report(std::vector<std::string> args, std::string* out) {
    std::vector<std::string> words = {test_program_path("tavhost"), "--config", config, "report"};
    words.insert(words.end(), args.begin(), args.end());
    return run_program(words, root + "/out.txt", out);
  }
};

// The text: per night its tasks, failures first, and a total line; what
// could not be read with its file and line and why; a killed night says so.
TEST_F(Report, TheTextPutsFailuresFirstAndNamesWhatItCouldNotRead) {
  // The stream is a temporary, so the file is complete and closed before the report runs.
  std::ofstream(night) << three_nights();
  std::string out;
  ASSERT_EQ(report({"--nights", "3"}, &out), 0) << out;
  // Parts of the output in the order they must come. In the file corvo's ok comes before the
  // update's partial, and pelly's quiet before the two failures; here both are the other way
  // round. The tasks that failed keep their order among themselves, 4 before 5.
  const char* in_order[] = {
      "night 2027-01-01T03:00:00+00:00 (night; run 2027-01-01T03:00:00+00:00/101): ended "
      "2027-01-01T03:05:00+00:00, exit status 4\n",
      "  PARTIAL  task 8   update   -            in 0 B, out 0 B, 0 dials, 0 retries, 12.5 s: "
      "message 366: 2 files passed over: LINK.DAT, FIFO.DAT; kit K:\\KIT: nodes +1 ~0 -0, files "
      "installed 3, passed over 2\n",
      "  ok       task 4   corvo    CORVO00200   in 1700 B, out 300 B, 1 dial, 0 retries, 12.5 s\n",
      "  total: 2 tasks: 1 partly installed, 1 ok; received 2 files, 1700 bytes; sent 1 file, "
      "300 bytes\n",
      "exit status 3\n",
      "  FAILED   task 4   corvo    CORVO00200   in 0 B, out 0 B, 1 dial, 0 retries, 12.5 s: "
      "message 573: host key of 127.0.0.1:2222 is not the one in C:\\TAV\\KEYS\\known_hosts\n",
      "  FAILED   task 5   halden   Halden00200  in 0 B, out 0 B, 3 dials, 2 retries, 12.5 s: "
      "message 571: sign-on refused for <script>alert(1)</script> & \"HAL1\"\n",
      "  quiet    task 6   pelly    Pelly00200   ",
      ": nothing waiting\n",
      "  total: 3 tasks: 2 failed, 1 quiet;",
      "night 2027-01-03T03:00:00+00:00 (night; run 2027-01-03T03:00:00+00:00/303): no closing "
      "record: the run was killed, or is still running\n",
      "  ok       task 4   corvo",
      "total of 3 nights: 6 tasks: 2 failed, 1 partly installed, 1 quiet, 2 ok; received 2 "
      "files, 1700 bytes; sent 2 files, 350 bytes\n",
      "not read: C:\\TAV\\TAVHOST.JSL:4: not a JSON object\n",
      "not read: C:\\TAV\\TAVHOST.JSL:5: schema 2 is not known (this tavhost reads 1)\n",
      "not read: C:\\TAV\\TAVHOST.JSL:11: cut short (the night was ended while the line was "
      "written), not read\n",
  };
  size_t at = 0;
  for (const char* part : in_order) {
    SCOPED_TRACE(part);
    size_t p = out.find(part, at);
    ASSERT_NE(p, std::string::npos) << out;
    // Going on behind the match proves the order and keeps one piece of output from serving two
    // parts: "ok       task 4   corvo" occurs in the first night and in the third.
    at = p + strlen(part);
  }
  // --nights keeps the last ones.
  ASSERT_EQ(report({"--nights", "1"}, &out), 0) << out;
  // The first night stands at the very start of the output with no line break before it, so it is
  // counted apart.
  EXPECT_EQ(count(out, "\nnight ") + (out.rfind("night ", 0) == 0), 1u) << out;
  EXPECT_NE(out.find("/303"), std::string::npos) << out;
  EXPECT_EQ(out.find("/202"), std::string::npos) << out;
}

// Nights are read from the rotated files too, oldest first; a night spread
// over two files is one night; compressed ones are named as not read. A
// line longer than the cap is skipped with its line number, and so are
// lines without a run or of an unknown type.
TEST_F(Report, RotatedFilesAndLinesBeyondTheCaps) {
  std::string all = three_nights();
  size_t cut = all.find("this is no JSON");
  std::ofstream(night + ".1") << all.substr(0, cut);
  // The content is plain text, not gzip data; the file only has to be named as not read.
  std::ofstream(night + ".2.gz") << "compressed";
  std::ofstream(night) << std::string(REPORT_LINE_MAX + 10, 'x') << "\n"
                       << R"({"schema":1,"type":"task"})"
                          "\n"
                       << R"({"schema":1,"type":"dream","run":"r"})"
                          "\n"
                       << all.substr(cut);
  std::string out;
  ASSERT_EQ(report({}, &out), 0) << out;
  for (const char* part : {
           "run 2027-01-01T03:00:00+00:00/101): ended",
           "run 2027-01-03T03:00:00+00:00/303): no closing record",
           "total of 3 nights: 6 tasks",
           "not read: C:\\TAV\\TAVHOST.JSL:1: longer than 1048576 bytes, not read\n",
           "not read: C:\\TAV\\TAVHOST.JSL:2: no run id\n",
           "not read: C:\\TAV\\TAVHOST.JSL:3: type \"dream\" is not known\n",
           "not read: C:\\TAV\\TAVHOST.JSL:4: not a JSON object\n",
           "not read: C:\\TAV\\TAVHOST.JSL.2.gz: compressed (older nights)\n",
       }) {
    EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
  }
  // A task of a night whose lines span two files stays with its night.
  std::ofstream(night, std::ios::app) << "\n" << closing(night3, 0, 2);
  // The line break written first ends the cut line, so that the closing record stands on a line of
  // its own. It claims 2 tasks while only one whole line exists, hence "2 tasks were written, 1
  // read".
  ASSERT_EQ(report({"--nights", "2"}, &out), 0) << out;
  EXPECT_NE(out.find("/303): ended 2027-01-01T03:05:00+00:00, exit status 0; 2 tasks were "
                     "written, 1 read\n"),
            std::string::npos)
      << out;
}

// Nights run through the host come back in the report: a crashed task and
// one that reported a fatal error first, with their reasons, and a run
// killed outright with the tasks that ended before it.
TEST_F(Report, TheHostsOwnNightsComeBack) {
  std::string ini =
      "[host]\nroot_dir = C:\\TAV\\\nstart_timeout = 5\n[drives]\nC = " + root + "/c\n";
  // Ids follow the list: report is 1, crash 2, window 3, wait 4. The mode is also the node_key, so
  // it shows in the node column of the expected lines.
  int id = 1;
  for (const char* mode : {"report", "crash", "window", "wait"})
    ini += "[task " + std::to_string(id++) + "]\nname = " + mode +
           "\nprogram = tavhost_probe\nnode_dir = C:\\TAV\nnode_key = " + mode +
           "\nunattended = yes\n";
  std::ofstream(config, std::ios::trunc) << ini;
  setenv("TAVHOST_TEST_PROBE", "1", 1);  // the probe counts as a task program
  std::string out;
  // The good task runs first, so that the report has to move it behind the two bad ones. Status 1
  // comes from the crash, which host_run() ranks above the 3 of a reported fatal error.
  ASSERT_EQ(run_program({test_program_path("tavhost"), "--config", config, "run", "window",
                         "report", "crash"},
                        root + "/run.txt", &out),
            1)
      << out;
  // The next run is killed with its programs while its second task runs.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The host gets a process group of its own, so that the kill below reaches its tasks and not
    // the test. Parent and child both set it, as either may run first.
    setpgid(0, 0);
    int fd = open((root + "/killed.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    execl(test_program_path("tavhost").c_str(), "tavhost", "--config", config.c_str(), "run",
          "window", "wait", static_cast<char*>(nullptr));
    // Reached only if the exec failed. _exit keeps the child from running on as a second copy of
    // the test program.
    _exit(127);
  }
  setpgid(pid, pid);
  // Waits up to 400 times 50 ms, 20 seconds in all, for the second start message. The file may not
  // exist yet at first; it then reads as empty.
  for (int i = 0; i < 400 && count(slurp(root + "/killed.txt"), "started (window") < 2; i++)
    usleep(50000);
  ASSERT_EQ(count(slurp(root + "/killed.txt"), "started (window"), 2u)
      << slurp(root + "/killed.txt");
  // The negative id addresses the whole group. SIGKILL cannot be caught, so the host has no chance
  // to write its closing record.
  kill(-pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);

  ASSERT_EQ(report({"--nights", "2"}, &out), 0) << out;
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Eight lines are indexed below: a heading, three tasks and a total for the first night, then a
  // heading, one task and a total for the killed one. The task wait was still running and has no
  // line.
  ASSERT_GE(lines.size(), 8u) << out;
  EXPECT_NE(lines[0].find("(window report crash; run "), std::string::npos) << out;
  EXPECT_NE(lines[0].find("exit status 1"), std::string::npos) << out;
  EXPECT_EQ(lines[1].rfind("  FAILED   task 1   tavhost_probe report ", 0), 0u) << out;
  EXPECT_EQ(lines[2].rfind("  KILLED   task 2   tavhost_probe crash ", 0), 0u) << out;
  EXPECT_NE(out.find("tavhost_probe report       in 0 B"), std::string::npos) << out;
  EXPECT_NE(out.find("message 220"), std::string::npos) << out;
  EXPECT_EQ(lines[3].rfind("  ok       task ", 0), 0u) << out;
  EXPECT_EQ(lines[4].rfind("  total: 3 tasks: 1 failed, 1 killed, 1 ok;", 0), 0u) << out;
  EXPECT_NE(lines[5].find("(window wait; run "), std::string::npos) << out;
  EXPECT_NE(lines[5].find("no closing record: the run was killed"), std::string::npos) << out;
  EXPECT_EQ(lines[6].rfind("  ok       task ", 0), 0u) << out;
  EXPECT_EQ(lines[7].rfind("  total: 1 task: 1 ok;", 0), 0u) << out;
}

// No case writes a night file, which is what the fourth one needs. Status 2 stands for a wrong
// command line, 1 for a report that could not be made.
TEST_F(Report, UsageAndMissingFilesAreSaid) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{"--nights", "0"}, 2, "--nights: 0 is not a number from 1 to 1000"},
      {{"--nights"}, 2, "--nights needs a value"},
      {{"--colour"}, 2, "unknown word --colour"},
      {{}, 1, "no night file C:\\TAV\\TAVHOST.JSL"},
      {{"--html", "/nonexistent/dir/page.html"}, 1, "the page cannot be written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    std::string out;
    EXPECT_EQ(report(c.args, &out), c.status) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }
}

// Every text from the files reaches the page escaped, whatever it holds.
TEST(ReportPage, EscapesEveryText) {
  // Filled by hand and given straight to night_report_html(), so every kind of text can hold
  // markup without passing through JSON: run, night, program, node, reason, file name and problem.
  NightReport r;
  ReportNight n;
  n.run = "<b>run</b>";
  n.night = "a&b";
  ReportTask t;
  t.program = "x\"y";
  t.node = "<i>N</i>";
  t.outcome = "failed";
  t.reason = "it's <script>alert(1)</script>";
  t.received.push_back({"<img src=x onerror=alert(1)>", 3});
  n.tasks.push_back(t);
  r.nights.push_back(n);
  r.problems.push_back("F:1: <svg onload=alert(1)>");
  std::string page = night_report_html(r, 0);
  // The whole page is searched, so its own fixed text must not hold any of these either, not even
  // the word "it's".
  for (const char* raw : {"<b>run", "<i>N", "<script", "<img", "<svg onload", "x\"y", "it's"})
    EXPECT_EQ(page.find(raw), std::string::npos) << raw;
  for (const char* escaped : {"&lt;script&gt;alert(1)&lt;/script&gt;", "it&#39;s", "x&quot;y",
                              "a&amp;b", "&lt;img src=x onerror=alert(1)&gt;"})
    EXPECT_NE(page.find(escaped), std::string::npos) << escaped;
}

// The page of three nights in a real browser: the DOM it builds has a row
// group per night with the tasks, the failed ones marked with their reason,
// the partly installed kit marked, the files and a picture per node; the
// screenshot is made and the console stays silent. The page needs nothing
// from elsewhere.
TEST_F(Report, ThePageOfThreeNightsInARealBrowser) {
  std::string chromium;
  if (FILE* p = popen("command -v chromium 2>/dev/null", "r")) {
    char path[4096] = "";
    // The shell's answer ends in a line break, which is stripped below because the path is run as
    // it stands. An empty answer means no chromium, and the test is skipped.
    if (fgets(path, sizeof path, p)) chromium = path;
    pclose(p);
    while (!chromium.empty() && chromium.back() == '\n') chromium.pop_back();
  }
  if (chromium.empty())
    GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it): the page is "
                    "not tried in a browser";
  std::ofstream(night) << three_nights();
  std::string page = root + "/nights.html", out;
  ASSERT_EQ(report({"--nights", "3", "--html", page}, &out), 0) << out;
  EXPECT_NE(out.find("tavhost: page written: " + page), std::string::npos) << out;
  std::string html = slurp(page);
  // These are searched for in the texts from the night file as well. A reason holding "src=" added
  // to three_nights() would fail here although escaped.
  for (const char* outside : {"<script", "<link", "@import", "src=", "href=", "url("})
    EXPECT_EQ(html.find(outside), std::string::npos) << outside;

  // Runs chromium under timeout: ended after 90 seconds, killed 5 seconds later if it still runs,
  // so that a hanging browser fails the test and does not block it. Its profile and HOME lie under
  // root, which TearDown() removes. Logging to standard error brings console messages into the
  // output searched for ":CONSOLE" at the end.
  auto browse = [&](const std::vector<std::string>& what, std::string* log) {
    std::vector<std::string> words = {"/usr/bin/timeout",
                                      "-k",
                                      "5",
                                      "90",
                                      chromium,
                                      "--headless",
                                      "--no-sandbox",
                                      "--disable-gpu",
                                      "--user-data-dir=" + root + "/browser",
                                      "--enable-logging=stderr",
                                      "--v=0"};
    words.insert(words.end(), what.begin(), what.end());
    words.push_back("file://" + page);
    return run_program(words, root + "/browser.txt", log, {"HOME=" + root});
  };
  std::string dom;
  ASSERT_EQ(browse({"--dump-dom"}, &dom), 0) << dom;
  // The rows: three nights, newest first, and their six tasks.
  std::vector<std::string> runs;
  // The class may go on after "night", as in "night unclosed" for the killed run; the group
  // captured is the run id.
  std::regex group(R"re(<tbody class="night[^"]*" data-run="([^"]+)")re");
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), group); it != std::sregex_iterator();
       ++it)
    runs.push_back((*it)[1]);
  // The page begins with the newest night, the text report with the oldest.
  EXPECT_EQ(runs, (std::vector<std::string>{night3, night2, night1})) << dom;
  // The six rows are 2 + 3 + 1 tasks; the third night's cut line gives none.
  EXPECT_EQ(count(dom, "<tr class=\"task "), 6u) << dom;
  EXPECT_NE(dom.find("<tbody class=\"night unclosed\" data-run=\"" + std::string(night3)),
            std::string::npos);
  // The failed tasks marked, with their reasons; the markup in one shown as text.
  std::regex failed(
      R"re(<tr class="task failed" data-outcome="failed"><td class="outcome">✖ FAILED</td>)re"
      R"re(<td>(\d+) (\w+)</td>.*?<span class="reason">([^<]*)</span>)re");
  // Group 2 of the pattern is the program and group 3 the reason. A dot does not match a line
  // break, so the page has to keep a row on one line up to its reason, and [^<]* would end early
  // if markup in a reason had become a real tag.
  std::vector<std::string> reasons;
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), failed); it != std::sregex_iterator();
       ++it)
    reasons.push_back((*it)[2].str() + ": " + (*it)[3].str());
  // The browser writes its DOM out anew: in text it escapes <, > and & but leaves double quotes
  // plain, so HAL1 stands in bare quotes here.
  EXPECT_EQ(reasons, (std::vector<std::string>{
                         "corvo: message 573: host key of 127.0.0.1:2222 is not the one in "
                         "C:\\TAV\\KEYS\\known_hosts",
                         "halden: message 571: sign-on refused for &lt;script&gt;alert(1)&lt;/"
                         "script&gt; &amp; \"HAL1\"",
                     }))
      << dom;
  EXPECT_NE(dom.find("<tr class=\"task partial\" data-outcome=\"partial\"><td "
                     "class=\"outcome\">◐ PARTLY INSTALLED</td>"),
            std::string::npos)
      << dom;
  EXPECT_EQ(dom.find("<script"), std::string::npos) << dom;
  // Each file with its size; a bar picture per node.
  for (const char* file : {"received <span class=\"file\">mail_in.new</span> 1200 B",
                           "received <span class=\"file\">mail_in.001</span> 500 B",
                           "sent <span class=\"file\">mail_out.new</span> 300 B"})
    EXPECT_NE(dom.find(file), std::string::npos) << file;
  // Six tasks fold into four rows because CORVO00200 ran in all three nights, and the update,
  // which has no node, has a row of its own.
  EXPECT_EQ(count(dom, "<tr class=\"node\">"), 4u) << dom;  // CORVO, update's task, pelly, halden
  EXPECT_EQ(count(dom, "<svg class=\"spark\""), 4u) << dom;
  EXPECT_NE(dom.find("C:\\TAV\\TAVHOST.JSL:11: cut short"), std::string::npos) << dom;

  std::string log;
  std::string png = root + "/nights.png";
  // A second start of the browser, since the first one only printed the DOM.
  ASSERT_EQ(browse({"--screenshot=" + png, "--window-size=1280,1000"}, &log), 0) << log;
  struct stat st;
  ASSERT_EQ(stat(png.c_str(), &st), 0) << log;
  EXPECT_GT(st.st_size, 10000) << log;
  // A PNG file begins with one byte that is not text, then the letters PNG, so the comparison
  // starts at index 1.
  EXPECT_EQ(slurp(png).substr(1, 3), "PNG");
  EXPECT_EQ(log.find(":CONSOLE"), std::string::npos) << log;
  EXPECT_EQ(dom.find(":CONSOLE"), std::string::npos) << dom;
}

}  // namespace
