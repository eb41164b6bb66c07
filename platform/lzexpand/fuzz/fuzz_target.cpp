// LZ expansion fuzz target. The input goes to C:\FUZZ.EX_ on a private
// drive; lz_copy expands it into C:\OUT, and the result must be a negative
// code or the size of C:\OUT, which may not exceed what LZSS data of the
// input's size can give (one control byte for eight items of at most 18
// bytes each). lz_get_expanded_name must give 1 or a negative code.
#include "fuzz_target.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "dos.h"
#include "platform/lzexpand/lzexpand.h"

namespace {

void drive_setup() {
  static bool done = false;
  if (done) return;
  done = true;
  std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
  static std::string dir;
  dir = base + "/lzexpand-fuzz-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  atexit([] { std::filesystem::remove_all(dir); });
  if (dos_set_drive_map(("C=" + dir).c_str()) != 0) abort();
}

}  // namespace

int lz_fuzz_one(const uint8_t* data, size_t size) {
  drive_setup();
  int h = dos_create("C:\\FUZZ.EX_");
  if (h < 0) abort();
  if (size > 0 && dos_write(h, data, static_cast<uint32_t>(size)) != static_cast<int32_t>(size))
    abort();
  dos_close(h);

  int s = lz_open_file("C:\\FUZZ.EX_", LZ_OF_READ);
  int t = lz_open_file("C:\\OUT", LZ_OF_CREATE | LZ_OF_WRITE);
  if (s < 0 || t < 0) abort();
  int32_t r = lz_copy(s, t);
  lz_close(s);
  lz_close(t);
  int32_t written = dos_file_size("C:\\OUT");
  if (r >= 0 && r != written) abort();
  if (r < -8) abort();
  if (static_cast<uint64_t>(written) > 16 + static_cast<uint64_t>(size) * 18 * 8) abort();

  char name[80];
  int n = lz_get_expanded_name("C:\\FUZZ.EX_", name, sizeof name);
  if (n != 1 && n >= 0) abort();
  // Every handle was closed: the files can be deleted and made again.
  if (dos_delete("C:\\FUZZ.EX_") != 0 || dos_delete("C:\\OUT") != 0) abort();
  return 0;
}

std::vector<std::vector<uint8_t>> lz_fuzz_seeds() {
  std::vector<std::vector<uint8_t>> seeds;
  for (const char* name : {"FOO.EX_", "FOO.EXE_", "LINES.TXT_", "PLAIN.TX_"}) {
    std::ifstream in(std::string(LZ_FIXTURES) + "/" + name, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.empty()) abort();
    seeds.push_back(b);
    seeds.emplace_back(b.begin(), b.begin() + static_cast<long>(b.size() / 2));
  }
  return seeds;
}
