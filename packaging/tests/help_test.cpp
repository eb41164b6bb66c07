// The help texts the manual pages are made of: each program describes itself
// in the form help2man reads, and the configuration's description covers
// every section and key that the installed sample sets.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "platform/hostlib/tests/run_program.h"

namespace {

std::string help_of(const std::string& program, const std::string& option, int* status) {
  std::string out;
  *status = run_program({test_program_path(program), option},
                        testing::TempDir() + "/help-" + program + ".txt", &out);
  return out;
}

TEST(Help, EveryProgramDescribesItselfWithItsExitStatus) {
  struct Case {
    const char* program;
    const char* option;
    const char* says;  // a text the page must carry
  } cases[] = {
      {"tavhost", "--help", "  3    every task ended, but a task reported a FATAL ERROR"},
      {"tavhost", "--help-config", "[values]:"},
      {"tavdb", "--help", "Exit status:"},
      {"tav2comm", "--help", "Exit status:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.option);
    int status = -1;
    std::string out = help_of(c.program, c.option, &status);
    EXPECT_EQ(status, 0) << out;
    // help2man takes the synopsis from the first line.
    EXPECT_EQ(out.rfind(std::string("Usage: ") + c.program + " ", 0), 0u) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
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
