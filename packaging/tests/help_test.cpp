// The help texts the manual pages are made of: each program describes itself
// in the form help2man reads, and the configuration's description covers
// every section and key that the installed sample sets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/hostlib/tests/run_program.h"

namespace {

std::string help_of(const std::string& program, const std::string& option, int* status) {
  std::string out;
  *status = run_program(
      {test_program_path(program), option},
      testing::TempDir() + "/help-" + program + option + "-" + std::to_string(getpid()) + ".txt",
      &out);
  return out;
}

// The lines of a list that help2man would not take for an item: in a
// paragraph with indented lines, a line indented by one to ten blanks that
// does not continue the item before it (indented to that item's description)
// starts an item, so its term must be followed by two blanks and the
// description, or stand alone with the description on the next line,
// indented by twenty or more. A term followed by a single blank runs into the
// paragraph before it.
std::vector<std::string> lines_help2man_misreads(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  auto indent = [](const std::string& l) { return l.find_first_not_of(' '); };
  const std::regex item(R"(^( {1,10}\S(.*?\S)?  +)\S.*$)");
  std::vector<std::string> bad;
  size_t start = 0;
  while (start < lines.size()) {
    size_t end = start;
    while (end < lines.size() && !lines[end].empty()) end++;
    bool list = false;
    for (size_t i = start; i < end; i++) list = list || (indent(lines[i]) > 0);
    size_t column = std::string::npos;  // where the current item's description begins
    for (size_t i = start; list && i < end; i++) {
      size_t n = indent(lines[i]);
      std::smatch m;
      if (n == column || n < 1 || n > 10) continue;
      if (std::regex_match(lines[i], m, item)) {
        column = static_cast<size_t>(m.length(1));
      } else if (i + 1 < end && indent(lines[i + 1]) >= 20) {
        column = indent(lines[i + 1]);
      } else {
        bad.push_back(lines[i]);
      }
    }
    start = end + 1;
  }
  return bad;
}

TEST(Help, EveryProgramDescribesItselfWithItsExitStatus) {
  struct Case {
    const char* program;
    const char* option;
    const char* says;  // a text the page must carry
  } cases[] = {
      {"tavhost", "--help", "  3    every task ended, but a task reported a FATAL ERROR"},
      // The manual page's EXIT STATUS section is made from a line that begins so.
      {"tavhost", "--help", "\nExit status:"},
      {"tavhost", "--help-config", "[values]:"},
      {"tavdb", "--help", "\nExit status:"},
      {"tav2comm", "--help", "\nExit status:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.option);
    int status = -1;
    std::string out = help_of(c.program, c.option, &status);
    EXPECT_EQ(status, 0) << out;
    // help2man takes the synopsis from the first line.
    EXPECT_EQ(out.rfind(std::string("Usage: ") + c.program + " ", 0), 0u) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_EQ(lines_help2man_misreads(out), std::vector<std::string>{});
  }
}

TEST(Help, TheConfigurationsDescriptionNamesEverythingTheSampleSets) {
  int status = -1;
  std::string help = help_of("tavhost", "--help-config", &status);
  ASSERT_EQ(status, 0);
  std::ifstream sample(TAV_SAMPLE_INI);
  ASSERT_TRUE(sample.good()) << TAV_SAMPLE_INI;
  const std::regex section(R"(^\[(\w+)( \d+)?\]\s*$)");
  const std::regex key(R"(^(\w+) = )");
  std::set<std::string> seen;
  std::string current;
  std::string line;
  while (std::getline(sample, line)) {
    std::smatch m;
    if (std::regex_match(line, m, section)) {
      current = m[1];
      std::string heading = "[" + current + (m[2].matched ? " N" : "") + "]";
      if (seen.insert(heading).second) {
        EXPECT_NE(help.find(heading), std::string::npos) << heading;
      }
    } else if (std::regex_search(line, m, key) && current != "drives" && current != "values") {
      std::string name = m[1];
      if (seen.insert(current + "." + name).second) {
        EXPECT_NE(help.find("\n  " + name + " "), std::string::npos)
            << "[" << current << "] " << name;
      }
    }
  }
  EXPECT_TRUE(seen.count("[task N]") && seen.count("task.program"));  // the sample was read
}

}  // namespace
