// update started by the host program, as a person at a terminal follows it:
// its progress window shown, its boxes answered as every box is.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/hostlib/tests/run_program.h"
#include "update/tests/update_fixture.h"

namespace {

struct UpdateE2E : UpdateTest {
  // Runs tavhost with an update task for the kit C:\KIT and the partner's
  // record number; its output in *out.
  int run_tavhost(const std::string& answer, std::string* out) {
    std::string ini = root + "/tavhost.ini";
    std::ofstream(ini) << "[host]\nroot_dir = C:\\TAV\\\nproduct_name = TAV II\n"
                       << "[drives]\nC = " << root << "\n"
                       << "[task 1]\nname = kit\nprogram = update\nkit_dir = C:\\KIT\n"
                       << "partner_record = 2\n";
    std::filesystem::create_directories(root + "/rt");
    return run_program(
        {test_program_path("tavhost"), "--config", ini, "--answers", answer, "run", "kit"},
        root + "/tavhost.out", out, {"TAV_RUNTIME_DIR=" + root + "/rt", "TAV_ANSWERS"});
  }
};

TEST_F(UpdateE2E, APartnerKitRunsUnderTheHostWithItsWindowAndBoxesShown) {
  make_db({control_record(500, "C:\\DATA"), make_node("NETAPART100100", "7", [](SystemRecord& r) {
             snprintf(r.S03, sizeof r.S03, "NETA");
             snprintf(r.S04, sizeof r.S04, "TP01");
           })});
  write_file("C:\\KIT\\install", "Partner kit\r\nTPKIT\r\n");
  // The kit database: its own partner record alone, so nothing is added.
  make_dir("C:\\KIT\\tavii\\system");
  static SystemRecord rec;
  TableFile kit;
  ASSERT_EQ(table_file_create(&kit, system_table, &rec, "C:\\KIT\\tavii\\system\\s.tav"), 0);
  rec = make_node("KITNETKTP100100", "",
                  [](SystemRecord& r) { snprintf(r.S04, sizeof r.S04, "KTP1"); });
  ASSERT_EQ(rec_add(&kit.f, kit.fields.data()), 0);
  ASSERT_EQ(table_file_close(&kit), 0);
  write_file("C:\\KIT\\TAVII\\A.TXT", "a");
  std::string out;
  EXPECT_EQ(run_tavhost("yes", &out), 0) << out;
  EXPECT_NE(out.find("--> Box from update: UPDATE"), std::string::npos) << out;
  EXPECT_NE(out.find("This process will update the TP01 trading partner under the NETA network."),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(": TAV II Update Utility\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Updating TP01 Trading Partner..."), std::string::npos) << out;
  EXPECT_NE(out.find("Copying: A.TXT"), std::string::npos) << out;
  EXPECT_EQ(file("C:\\TAV\\A.TXT"), "a");

  // Answered No, the run ends before it copies anything.
  std::filesystem::remove(root + "/TAV/A.TXT");
  EXPECT_EQ(run_tavhost("no", &out), 4) << out;
  EXPECT_FALSE(exists("C:\\TAV\\A.TXT"));
  EXPECT_EQ(out.find("Copying:"), std::string::npos) << out;
}

}  // namespace
