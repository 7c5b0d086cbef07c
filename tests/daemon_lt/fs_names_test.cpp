// The file-system name rules: FAT's stored names, names compared case-blind,
// and numbered free names within 255 bytes.
#include "fs_names.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// With no flag set names match only byte for byte, so "Film.mkv" and "film.mkv" are two names here
// and one name under the other two constants.
const NameRules BYTES{};
const NameRules CASE_BLIND{true, false, false};
const NameRules EXFAT{true, true, false};

// Checks lead and continuation bytes only. Overlong forms and surrogates would pass, which is
// enough to notice a character cut in half.
bool valid_utf8(const std::string &s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Continuation bytes that must follow this lead byte: "€" starts with 0xE2, and 0xE2 >> 4 is
    // 14, so 2. The 9 marks a byte that cannot start a character, such as a stray 0x82.
    size_t more = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
    // Keeps s[i + k] below inside the string. For "\xE2\x82" i is 0, more is 2 and the size is 2,
    // so the cut character is refused. The added 1 lets a final ASCII byte through.
    if (more == 9 || i + more >= s.size() + (more == 0)) return false;
    for (size_t k = 1; k <= more; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += more + 1;
  }
  return true;
}

// Each refused character becomes one underscore of its own, so the ". ." ending "mixed. ." gives
// three. Dots and blanks are replaced only in the run at the end of the name.
TEST(FatSafeName, RefusedCharactersAndTrailingDotsAndBlanksBecomeUnderscores) {
  struct Case {
    const char *name, *stored;
  } cases[] = {
      {"film.mkv", "film.mkv"},
      {"a:b?c*d\"e<f>g|h\\i", "a_b_c_d_e_f_g_h_i"},
      {"tab\there\x01", "tab_here_"},
      {"ends in a dot.", "ends in a dot_"},
      {"ends in blanks  ", "ends in blanks__"},
      {"mixed. .", "mixed___"},
      {".hidden", ".hidden"},          // a leading dot is allowed
      {"ça va?.txt", "ça va_.txt"},    // UTF-8 kept as it is
      {"del\x7f", "del\x7f"},          // DEL is allowed on FAT
  };
  for (const Case &c : cases) EXPECT_EQ(fat_safe_name(c.name), c.stored) << c.name;
  // The rule applies to each component and the slashes stay: the dot of "sub." ends a component
  // and is replaced, the one in "a?.bin" is not.
  EXPECT_EQ(fat_safe_path("Pa:ck/sub./a?.bin"), "Pa_ck/sub_/a_.bin");
  EXPECT_EQ(fat_safe_path("plain/name"), "plain/name");
}

TEST(SameName, ComparedTheWayTheFileSystemDoes) {
  // The last pair would be one letter in two cases if read as Latin-1. As neither byte is valid
  // UTF-8, no case rule may join them.
  struct Case {
    const char *a, *b;
    bool bytes, case_blind, exfat;
  } cases[] = {
      {"Film.mkv", "Film.mkv", true, true, true},
      {"Film.mkv", "film.mkv", false, true, true},
      {"FILM.MKV", "film.mkv", false, true, true},
      {"Film.mkv", "Film.mkv ", false, false, false},  // trailing blank: FAT stores "Film.mkv_"
      {"a:b", "a_b", false, false, true},               // one stored name on FAT
      {"A:B", "a_b", false, false, true},
      {"Ärger", "ärger", false, true, true},
      {"ΑΒΓ", "αβγ", false, true, true},
      {"ПЕСНЯ", "песня", false, true, true},
      {"Ÿ", "ÿ", false, true, true},
      {"Łódź", "łódź", false, true, true},
      {"film (2).mkv", "film.mkv", false, false, false},
      {"\xff\xfe", "\xff\xfe", true, true, true},        // not UTF-8: bytes as they are
      {"\xc3", "\xe3", false, false, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(same_name(BYTES, c.a, c.b), c.bytes) << c.a << " / " << c.b;
    EXPECT_EQ(same_name(CASE_BLIND, c.a, c.b), c.case_blind) << c.a << " / " << c.b;
    EXPECT_EQ(same_name(EXFAT, c.a, c.b), c.exfat) << c.a << " / " << c.b;
    // Asked in both orders because only one side of "a:b" and "a_b" changes when stored.
    // Converting just the first name would pass one order and fail the other.
    EXPECT_EQ(same_name(EXFAT, c.b, c.a), c.exfat) << c.b << " / " << c.a;
  }
}

TEST(NumberedName, NumberBeforeTheExtensionWithin255Bytes) {
  std::string long_stem(300, 'x');
  std::string euro_stem;
  for (int i = 0; i < 100; ++i) euro_stem += "€";  // 3 bytes each
  // Where a cut is needed the stem gives way: 247 bytes, " (2)" with 4 and ".mkv" with 4 make 255,
  // and so do 247 bytes and the 8 of " (12345)".
  struct Case {
    std::string wanted;
    bool is_file;
    int n;
    std::string expected;
  } cases[] = {
      {"film.mkv", true, 2, "film (2).mkv"},
      {"archive.tar.gz", true, 3, "archive.tar (3).gz"},
      {"Pack", false, 2, "Pack (2)"},
      {"Pack.v2", false, 2, "Pack.v2 (2)"},      // a folder's dot is no extension
      {".hidden", true, 2, ".hidden (2)"},       // nor a leading one
      {"noext", true, 10, "noext (10)"},
      {std::string(251, 'a') + ".mkv", true, 2, std::string(247, 'a') + " (2).mkv"},
      {long_stem, false, 12345, std::string(247, 'x') + " (12345)"},
      {std::string(10, 'a') + "." + std::string(250, 'e'), true, 2, ""},  // extension too long to keep
  };
  for (const Case &c : cases) {
    std::string got = numbered_name(c.wanted, c.is_file, c.n);
    // An empty expectation leaves the exact name open. There the extension takes 251 bytes with
    // its dot and " (2)" takes 4, so no byte is left for the stem; only the length and the number
    // are checked.
    if (!c.expected.empty()) {
      EXPECT_EQ(got, c.expected) << c.wanted;
    }
    EXPECT_LE(got.size(), NAME_MAX_BYTES) << c.wanted;
    EXPECT_NE(got.find(" (" + std::to_string(c.n) + ")"), std::string::npos) << got;
  }
  // A cut never falls inside a character, whichever byte it lands on.
  for (size_t pad = 0; pad < 3; ++pad) {
    std::string wanted = std::string(pad, 'p') + euro_stem + ".mkv";
    std::string got = numbered_name(wanted, true, 2);
    EXPECT_LE(got.size(), NAME_MAX_BYTES);
    // The stem may use 255 - 8 = 247 bytes. With pad 0, 1 and 2 whole characters fill 246, 247 and
    // 245 of them, so at most 2 bytes are lost.
    EXPECT_GE(got.size(), NAME_MAX_BYTES - 2);
    EXPECT_TRUE(valid_utf8(got)) << pad;
    EXPECT_EQ(got.substr(got.size() - 8), " (2).mkv");
  }
  EXPECT_EQ(utf8_cut("a€", 3), "a");
  EXPECT_EQ(utf8_cut("a€", 4), "a€");
  EXPECT_EQ(utf8_cut("short", 255), "short");
}

class FreeNameIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp puts the folder's real name in place of the X's.
    char pattern[] = "/tmp/fs-names-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    // rmdir removes only an empty folder, so a test must create its files through make(), which
    // records them for this loop.
    for (const std::string &name : made_) unlink((folder_ + "/" + name).c_str());
    rmdir(folder_.c_str());
  }
  void make(const std::string &name) {
    int fd = open((folder_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    made_.push_back(name);
  }
  std::string folder_;
  std::vector<std::string> made_;
};

TEST_F(FreeNameIn, SkipsNamesOnTheDiskAndNamesHeldByOtherDownloads) {
  EXPECT_EQ(free_name_in(folder_, "film.mkv", true, {}), "film.mkv");
  make("film.mkv");
  make("film (2).mkv");
  // Names 1 and 2 are on the disk and 3 is only in the held set, so both sources have to be
  // consulted to arrive at 4.
  EXPECT_EQ(free_name_in(folder_, "film.mkv", true, {"film (3).mkv"}), "film (4).mkv");
  EXPECT_EQ(free_name_in(folder_, "Pack", false, {"Pack"}), "Pack (2)");
  // This folder (ext4 or tmpfs) tells cases apart.
  EXPECT_EQ(free_name_in(folder_, "Film.mkv", true, {}), "Film.mkv");
  EXPECT_EQ(name_rules_of(folder_).case_blind, false);
  EXPECT_EQ(name_rules_of(folder_ + "/missing").fat_names, false);
}

}  // namespace
