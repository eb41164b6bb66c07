// Files opened inside a directory without following a link: what is looked
// up is what is opened, checked and read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dos.h"
#include "dos_temp.h"

namespace {

class DosInside : public DosTemp {
 protected:
  void SetUp() override {
    DosTemp::SetUp();
    put("kit/Sub/File.txt", "inside");
    put("kit/plain.txt", "plain");
    put("secret.txt", "secret");
  }

  // The whole content behind a handle, which is closed.
  static std::string read_all(int h) {
    std::string out;
    char buf[64];
    for (int32_t n; (n = dos_read(h, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    dos_close(h);
    return out;
  }
};

TEST_F(DosInside, OpensAPlainFileBelowTheDirectoryByItsDosName) {
  int h = dos_open_inside("C:\\KIT", "SUB\\FILE.TXT", DOS_O_READ);
  ASSERT_GE(h, 0) << dos_last_error();
  DosFileInfo info;
  ASSERT_EQ(dos_handle_info(h, &info), 0);
  EXPECT_TRUE(info.regular);
  EXPECT_FALSE(info.directory);
  EXPECT_EQ(info.links, 1u);
  EXPECT_EQ(info.size, 6);
  EXPECT_EQ(info.owner, geteuid());
  EXPECT_EQ(read_all(h), "inside");
}

TEST_F(DosInside, RefusesLinksNamesLeavingTheDirectoryAndWhatIsNoFile) {
  ASSERT_EQ(symlink((c + "/secret.txt").c_str(), (c + "/kit/link.txt").c_str()), 0);
  // A link that stays inside the directory is refused as well.
  ASSERT_EQ(symlink("plain.txt", (c + "/kit/near.txt").c_str()), 0);
  ASSERT_EQ(symlink(c.c_str(), (c + "/kit/up").c_str()), 0);
  ASSERT_EQ(mkfifo((c + "/kit/pipe").c_str(), 0600), 0);
  struct Case {
    const char* path;
    int error;
  };
  const Case cases[] = {
      {"link.txt", DOS_EACCES},
      {"near.txt", DOS_EACCES},
      {"UP\\secret.txt", DOS_EACCES},
      {"up\\kit\\plain.txt", DOS_EACCES},
      {"..\\secret.txt", DOS_ENOPATH},
      {"Sub\\..\\..\\secret.txt", DOS_ENOPATH},
      {"\\secret.txt", DOS_ENOPATH},
      {"C:\\secret.txt", DOS_ENOPATH},
      {"", DOS_ENOPATH},
      {"missing.txt", DOS_ENOFILE},
      {"nodir\\x.txt", DOS_ENOPATH},
      {"plain.txt\\x", DOS_EACCES},
      {"pipe", DOS_EACCES},
      {"Sub", DOS_EACCES},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.path);
    int h = dos_open_inside("C:\\KIT", t.path, DOS_O_READ);
    EXPECT_EQ(h, -1);
    if (h >= 0) dos_close(h);
    EXPECT_EQ(dos_last_error(), t.error);
  }
}

// A hard link is a regular file inside the directory: the caller sees its
// link count on the handle and decides.
TEST_F(DosInside, AHardLinkShowsItsLinkCount) {
  ASSERT_EQ(link((c + "/secret.txt").c_str(), (c + "/kit/hard.txt").c_str()), 0);
  int h = dos_open_inside("C:\\KIT", "hard.txt", DOS_O_READ);
  ASSERT_GE(h, 0);
  DosFileInfo info;
  ASSERT_EQ(dos_handle_info(h, &info), 0);
  EXPECT_EQ(info.links, 2u);
  dos_close(h);
}

// The file opened is the file read: swapped for a link after the open, the
// handle still reads what it was opened on; swapped before, it is refused.
TEST_F(DosInside, AFileSwappedForALinkIsNeverReadThroughIt) {
  int h = dos_open_inside("C:\\KIT", "plain.txt", DOS_O_READ);
  ASSERT_GE(h, 0);
  ASSERT_EQ(rename((c + "/kit/plain.txt").c_str(), (c + "/kit/old.txt").c_str()), 0);
  ASSERT_EQ(symlink((c + "/secret.txt").c_str(), (c + "/kit/plain.txt").c_str()), 0);
  EXPECT_EQ(read_all(h), "plain");
  EXPECT_EQ(dos_open_inside("C:\\KIT", "plain.txt", DOS_O_READ), -1);
  EXPECT_EQ(dos_last_error(), DOS_EACCES);
}

TEST_F(DosInside, StatDescribesTheEntryItselfAndAStreamReadsAHandle) {
  ASSERT_EQ(symlink((c + "/kit/Sub").c_str(), (c + "/kit/dirlink").c_str()), 0);
  DosFileInfo info;
  ASSERT_EQ(dos_stat_inside("C:\\KIT", "sub", &info), 0);
  EXPECT_TRUE(info.directory);
  ASSERT_EQ(dos_stat_inside("C:\\KIT", "DIRLINK", &info), 0);
  EXPECT_FALSE(info.directory);
  EXPECT_FALSE(info.regular);
  EXPECT_EQ(dos_stat_inside("C:\\KIT", "dirlink\\File.txt", &info), -1);
  EXPECT_EQ(dos_last_error(), DOS_EACCES);

  put("kit/lines.txt", "one\r\ntwo\r\n");
  int h = dos_open_inside("C:\\KIT", "lines.txt", DOS_O_READ);
  ASSERT_GE(h, 0);
  EXPECT_EQ(dos_fdopen(h, "w"), nullptr);  // the handle stays the caller's
  DosFile* f = dos_fdopen(h, "rt");
  ASSERT_NE(f, nullptr);
  char line[16];
  ASSERT_NE(dos_fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "one\n");
  ASSERT_NE(dos_fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "two\n");
  EXPECT_EQ(dos_fgets(line, sizeof line, f), nullptr);
  EXPECT_EQ(dos_fclose(f), 0);
  EXPECT_EQ(dos_close(h), -1);  // closed with the stream
}

// A listing names every entry as it is, links and pipes included, and is
// itself never made through a link.
TEST_F(DosInside, ListingDescribesEachEntryWithoutFollowingIt) {
  put("kit/.hidden", "h");
  ASSERT_EQ(symlink((c + "/secret.txt").c_str(), (c + "/kit/link.txt").c_str()), 0);
  ASSERT_EQ(mkfifo((c + "/kit/pipe").c_str(), 0600), 0);
  std::vector<DosDirEntry> entries;
  ASSERT_EQ(dos_list_inside("C:\\", "KIT", &entries), 0) << dos_last_error();
  struct Want {
    const char* name;
    bool regular;
    bool directory;
  };
  const Want want[] = {{".hidden", true, false},
                       {"Sub", false, true},
                       {"link.txt", false, false},
                       {"pipe", false, false},
                       {"plain.txt", true, false}};
  ASSERT_EQ(entries.size(), std::size(want));
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(entries[i].name, want[i].name);
    EXPECT_EQ(entries[i].info.regular, want[i].regular);
    EXPECT_EQ(entries[i].info.directory, want[i].directory);
  }
  ASSERT_EQ(symlink((c + "/kit").c_str(), (c + "/linked").c_str()), 0);
  EXPECT_EQ(dos_list_inside("C:\\", "LINKED", &entries), -1);
  EXPECT_EQ(dos_last_error(), DOS_EACCES);
  EXPECT_EQ(dos_list_inside("C:\\", "KIT\\PLAIN.TXT", &entries), -1);
  EXPECT_EQ(dos_list_inside("C:\\", "NONE", &entries), -1);
  EXPECT_EQ(dos_last_error(), DOS_ENOFILE);
}

// Every writing open of the layer, against what may be planted in a file's
// place: a symbolic link (also a dangling one, which a creation would
// follow), a hard link to a file elsewhere and a pipe nobody reads. Each is
// refused at once with the reason, and the file behind it is left as it
// was; a plain file is written.
TEST_F(DosInside, NoWritingOpenGoesThroughALinkOrWaitsOnAPipe) {
  struct Planted {
    const char* what;
    int sysError;
    void (*plant)(const std::string& c);
  };
  const Planted planted[] = {
      {"symbolic link", ELOOP,
       [](const std::string& c) {
         ASSERT_EQ(symlink((c + "/secret.txt").c_str(), (c + "/kit/t.txt").c_str()), 0);
       }},
      {"dangling link", ELOOP,
       [](const std::string& c) {
         ASSERT_EQ(symlink((c + "/made.txt").c_str(), (c + "/kit/t.txt").c_str()), 0);
       }},
      {"hard link", EMLINK,
       [](const std::string& c) {
         ASSERT_EQ(link((c + "/secret.txt").c_str(), (c + "/kit/t.txt").c_str()), 0);
       }},
      {"pipe", ENXIO,
       [](const std::string& c) { ASSERT_EQ(mkfifo((c + "/kit/t.txt").c_str(), 0600), 0); }},
  };
  struct Opener {
    const char* how;
    int (*open)();  // a handle, or -1
  };
  const Opener openers[] = {
      {"dos_create", [] { return dos_create("C:\\KIT\\T.TXT"); }},
      {"dos_open write", [] { return dos_open("C:\\KIT\\T.TXT", DOS_O_WRITE); }},
      {"dos_open rdwr", [] { return dos_open("KIT\\t.txt", DOS_O_RDWR | DOS_SH_DENYNONE); }},
      {"dos_open_inside write", [] { return dos_open_inside("C:\\KIT", "T.TXT", DOS_O_WRITE); }},
      {"fopen w",
       [] {
         DosFile* f = dos_fopen("C:\\KIT\\T.TXT", "w");
         return f ? (dos_fclose(f), 0) : -1;
       }},
      {"fopen a",
       [] {
         DosFile* f = dos_fopen("C:\\KIT\\T.TXT", "a");
         return f ? (dos_fclose(f), 0) : -1;
       }},
      {"fopen r+",
       [] {
         DosFile* f = dos_fopen("C:\\KIT\\T.TXT", "r+");
         return f ? (dos_fclose(f), 0) : -1;
       }},
  };
  for (const Planted& p : planted) {
    for (const Opener& o : openers) {
      SCOPED_TRACE(std::string(p.what) + ", " + o.how);
      remove((c + "/kit/t.txt").c_str());
      p.plant(c);
      int h = o.open();
      EXPECT_EQ(h, -1);
      if (h > 0) dos_close(h);
      EXPECT_EQ(dos_last_error(), DOS_EACCES);
      EXPECT_EQ(dos_last_errno(), p.sysError);
      EXPECT_EQ(slurp(c + "/secret.txt"), "secret");
      EXPECT_FALSE(std::ifstream(c + "/made.txt").good());
      struct stat st;
      EXPECT_EQ(lstat((c + "/secret.txt").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
    // The Linux descriptor of the same open, for every way of writing.
    for (int flags : {O_WRONLY | O_CREAT | O_APPEND, O_WRONLY | O_CREAT | O_TRUNC, O_RDWR}) {
      SCOPED_TRACE(std::string(p.what) + ", descriptor " + std::to_string(flags));
      remove((c + "/kit/t.txt").c_str());
      p.plant(c);
      int fd = dos_open_safe_fd((c + "/kit/t.txt").c_str(), flags);
      EXPECT_EQ(fd, -1);
      if (fd >= 0) close(fd);
      EXPECT_EQ(errno, p.sysError);
      EXPECT_EQ(slurp(c + "/secret.txt"), "secret");
    }
    EXPECT_NE(dos_refusal_text(p.sysError).find(p.sysError == ENXIO ? "pipe" : "link"),
              std::string::npos);
  }
  // A plain file is cut, appended to and created as asked.
  remove((c + "/kit/t.txt").c_str());
  put("kit/t.txt", "old");
  int fd = dos_open_safe_fd((c + "/kit/t.txt").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "new", 3), 3);
  close(fd);
  EXPECT_EQ(slurp(c + "/kit/t.txt"), "new");
  fd = dos_open_safe_fd("t2.txt", O_WRONLY | O_CREAT | O_EXCL);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_TRUE(std::ifstream(c + "/t2.txt").good());
}

}  // namespace

namespace {

// The secret-file rule, by the DOS path and by the Linux path: each file
// fit or refused with the clause that says why.
TEST_F(DosInside, SecretFilesFollowOneRule) {
  put("keys/key", "k");
  put("keys/open_key", "k");
  put("keys/known", "h");
  put("keys/group_known", "h");
  put("keys/twice", "k");
  chmod((c + "/keys/key").c_str(), 0600);
  chmod((c + "/keys/open_key").c_str(), 0640);
  chmod((c + "/keys/known").c_str(), 0644);
  chmod((c + "/keys/group_known").c_str(), 0664);
  chmod((c + "/keys/twice").c_str(), 0600);
  ASSERT_EQ(link((c + "/keys/twice").c_str(), (c + "/keys/twice2").c_str()), 0);
  ASSERT_EQ(symlink((c + "/keys/key").c_str(), (c + "/keys/link").c_str()), 0);
  ASSERT_EQ(mkfifo((c + "/keys/pipe").c_str(), 0600), 0);
  struct Case {
    const char* name;
    DosSecretKind kind;
    const char* problem;  // empty: fit
  };
  const Case cases[] = {
      {"key", DOS_SECRET_PRIVATE, ""},
      {"key", DOS_SECRET_TRUSTED, ""},
      {"open_key", DOS_SECRET_PRIVATE,
       "others than its owner may read or write it (mode 0640; it must be 0600 or stricter)"},
      {"known", DOS_SECRET_TRUSTED, ""},
      {"known", DOS_SECRET_PRIVATE, "others than its owner may read or write it (mode 0644"},
      {"group_known", DOS_SECRET_TRUSTED,
       "others than its owner may write it (mode 0664; it must be 0644 or stricter)"},
      {"twice", DOS_SECRET_PRIVATE, "it has another name (a hard link)"},
      {"link", DOS_SECRET_PRIVATE, "it is not a regular file"},
      {"pipe", DOS_SECRET_TRUSTED, "it is not a regular file"},
      {"missing", DOS_SECRET_PRIVATE, "there is no such file"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string problem;
    int h = dos_open_secret((std::string("C:\\KEYS\\") + k.name).c_str(), k.kind, &problem);
    EXPECT_EQ(problem.rfind(k.problem, 0), 0u) << problem;
    EXPECT_EQ(h >= 0, !*k.problem);
    if (h >= 0) dos_close(h);
    int fd = dos_open_secret_linux((c + "/keys/" + k.name).c_str(), k.kind, false, &problem);
    EXPECT_EQ(problem.rfind(k.problem, 0), 0u) << problem;
    EXPECT_EQ(fd >= 0, !*k.problem);
    if (fd >= 0) close(fd);
  }
}

// A list the program adds to is made owner-only whatever the umask; an
// existing one keeps its mode.
TEST_F(DosInside, ASecretFileMadeWhenMissingIsOwnerOnly) {
  mode_t was = umask(0);
  std::string problem;
  int fd = dos_open_secret_linux((c + "/known_hosts").c_str(), DOS_SECRET_TRUSTED, true, &problem);
  umask(was);
  ASSERT_GE(fd, 0) << problem;
  close(fd);
  struct stat st {};
  ASSERT_EQ(stat((c + "/known_hosts").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  chmod((c + "/known_hosts").c_str(), 0644);
  fd = dos_open_secret_linux((c + "/known_hosts").c_str(), DOS_SECRET_TRUSTED, true, &problem);
  ASSERT_GE(fd, 0) << problem;
  close(fd);
  ASSERT_EQ(stat((c + "/known_hosts").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

}  // namespace
