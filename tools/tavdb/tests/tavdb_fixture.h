// tavdb run as a program from its tests: the fixture that runs it in a
// directory of its own with its output captured, and sample records of the
// system table.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace tavdb_test {

using Json = nlohmann::ordered_json;

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  std::stringstream s(text);
  for (std::string l; std::getline(s, l);) v.push_back(l);
  return v;
}

struct Tavdb : ::testing::Test {
  std::string dir;

  void SetUp() override {
    char tmpl[] = "/tmp/tavdb-test-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string file(const std::string& name) const { return dir + "/" + name; }

  // Runs tavdb with the words given and `input` on its standard input.
  Result tavdb(const std::vector<std::string>& words, const std::string& input = "") {
    const char* bin = getenv("TAV_BIN_DIR");
    std::string cmd = quote(std::string(bin ? bin : ".") + "/tavdb");
    for (const std::string& w : words) cmd += " " + quote(w);
    std::ofstream(file("stdin"), std::ios::binary) << input;
    cmd +=
        " <" + quote(file("stdin")) + " >" + quote(file("stdout")) + " 2>" + quote(file("stderr"));
    int rc = system(cmd.c_str());
    Result r;
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = slurp(file("stdout"));
    r.err = slurp(file("stderr"));
    return r;
  }

  void create(const std::string& name) { ASSERT_EQ(tavdb({"create", file(name)}).status, 0); }
};

// Every field of the system table by name, empty.
inline Json empty_system_record() {
  const std::string ints =
      " 9 10 11 12 13 14 19 20 21 22 23 24 25 26 27 28 59 60 62 63 64 65 67 68 72 ";
  const std::string longs = " 16 29 30 31 32 33 34 35 36 37 38 61 66 ";
  Json j;
  for (int i = 0; i < 75; ++i) {
    std::string n = " " + std::to_string(i) + " ";
    char type = ints.find(n) != std::string::npos    ? 'I'
                : longs.find(n) != std::string::npos ? 'L'
                                                     : 'S';
    char name[4];
    snprintf(name, sizeof name, "%c%02d", type, i);
    if (type == 'S')
      j[name] = "";
    else
      j[name] = 0;
  }
  return j;
}

// A few hundred nodes in five groups, with Latin-1 texts, texts that fill
// their fields and integers at the ends of their ranges.
inline std::vector<Json> sample_nodes(int n) {
  std::vector<Json> v;
  for (int i = 0; i < n; ++i) {
    Json j;
    char key[32];
    snprintf(key, sizeof key, "NODE%05d", (i * 7919) % 100000);
    j["S00"] = key;
    j["S01"] = "G" + std::to_string(i % 5);
    j["S02"] = std::to_string(1000 + i);
    if (i % 3 == 0) j["S03"] = "Zürich";
    j["S08"] = "Caption " + std::to_string(i) + " ÄÖÜ äöü ß é";
    j["I11"] = i % 3;
    j["I09"] = i % 2 ? -32768 : 32767;
    j["L16"] = i % 2 ? -2147483647 - 1 : 2147483647;
    j["L29"] = i * 1000;
    if (i % 10 == 0) j["S74"] = std::string(94, static_cast<char>('a' + i % 26));
    j["S58"] = "PATH" + std::to_string(i % 4);
    v.push_back(j);
  }
  return v;
}

inline std::string as_lines(const std::vector<Json>& v) {
  std::string s;
  for (const Json& j : v) s += j.dump() + "\n";
  return s;
}

}  // namespace tavdb_test
