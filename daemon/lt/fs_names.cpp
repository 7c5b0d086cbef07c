#include "fs_names.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Not in every kernel's headers.
constexpr unsigned long EXFAT_MAGIC = 0x2011BAB0;
constexpr unsigned long HFSPLUS_MAGIC = 0x482b;
constexpr unsigned long CIFS_MAGIC = 0xFF534D42;
constexpr unsigned long SMB2_MAGIC = 0xFE534D42;
constexpr unsigned long F2FS_MAGIC = 0xF2F52010;
constexpr unsigned long FUSE_MAGIC = 0x65735546;
constexpr int CASEFOLD_FLAG = 0x40000000;  // FS_CASEFOLD_FL

const NameRules FAT_RULES{true, true, true};
const NameRules EXFAT_RULES{true, true, false};
const NameRules CASE_BLIND{true, false, false};

// The type of the mount that holds device `dev` ("fuseblk", "fuse.fusefat")
// and its line, or "" when /proc says nothing of it.
std::string mount_type_of(dev_t dev, std::string *line_out) {
  FILE *f = fopen("/proc/self/mountinfo", "re");
  if (!f) return "";
  char wanted[32];
  snprintf(wanted, sizeof wanted, "%u:%u", major(dev), minor(dev));
  std::string type;
  char *line = nullptr;
  size_t size = 0;
  while (getline(&line, &size, f) >= 0) {
    // id parent major:minor root point options [optional...] - type source ...
    char *saveptr = nullptr;
    char *field = strtok_r(line, " ", &saveptr);
    for (int i = 1; field && i < 3; ++i) field = strtok_r(nullptr, " ", &saveptr);
    if (!field || strcmp(field, wanted) != 0) continue;
    std::string whole = field;
    while ((field = strtok_r(nullptr, " ", &saveptr)) && strcmp(field, "-") != 0) whole += std::string(" ") + field;
    if (field) field = strtok_r(nullptr, " \n", &saveptr);
    if (field) {
      type = field;
      *line_out = whole + " " + type;
      break;
    }
  }
  free(line);
  fclose(f);
  return type;
}

// Tries the folder itself: a file created under one case is found under
// the other, and a name with ':' is refused. The files live for a moment
// under names no torrent has.
NameRules probe(int fd) {
  NameRules rules;
  std::string tag = std::to_string(getpid());
  std::string made = ".fenlowd-probe-Aa-" + tag, other = ".FENLOWD-PROBE-aA-" + tag;
  int file = openat(fd, made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (file < 0) return rules;
  close(file);
  struct stat st;
  rules.case_blind = fstatat(fd, other.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  unlinkat(fd, made.c_str(), 0);
  std::string colon = ".fenlowd-probe-:-" + tag;
  file = openat(fd, colon.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (file >= 0) {
    close(file);
    unlinkat(fd, colon.c_str(), 0);
  } else {
    rules.fat_names = true;
  }
  return rules;
}

struct Probed {
  std::string mount;
  NameRules rules;
};
std::vector<Probed> probed;  // once per mount

NameRules fuse_rules(int fd, dev_t dev) {
  std::string line;
  std::string type = mount_type_of(dev, &line);
  size_t dot = type.find('.');
  std::string subtype = dot == std::string::npos ? "" : type.substr(dot + 1);
  if (subtype == "exfat") return EXFAT_RULES;
  if (subtype == "fusefat" || subtype == "vfat" || subtype == "msdos" || subtype == "fat") return FAT_RULES;
  if (!subtype.empty() || type.empty()) return {};
  for (const Probed &p : probed) {
    if (p.mount == line) return p.rules;
  }
  NameRules rules = probe(fd);
  probed.push_back({line, rules});
  return rules;
}

// The code point at `text[*i]`, advancing `*i`; a byte that starts no
// well-formed character is returned as itself, with the high bit marking it.
uint32_t next_code_point(const std::string &text, size_t *i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char first = byte(*i);
  int more = first < 0x80 ? 0 : (first >> 5) == 6 ? 1 : (first >> 4) == 14 ? 2 : (first >> 3) == 30 ? 3 : -1;
  if (more < 0 || *i + static_cast<size_t>(more) >= text.size()) {
    ++*i;
    return 0x80000000u | first;
  }
  uint32_t c = more == 0 ? first : first & (0x3Fu >> more);
  for (int k = 1; k <= more; ++k) {
    if ((byte(*i + static_cast<size_t>(k)) & 0xC0) != 0x80) {
      ++*i;
      return 0x80000000u | first;
    }
    c = (c << 6) | (byte(*i + static_cast<size_t>(k)) & 0x3F);
  }
  *i += static_cast<size_t>(more) + 1;
  return c;
}

// The small letter of the capitals FAT and exFAT sticks most often see
// (Latin, Greek, Cyrillic); others are left as they are.
uint32_t small_letter(uint32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c | 1;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
  if (c == 0x178) return 0xFF;
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

std::vector<uint32_t> folded(const std::string &text) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < text.size();) out.push_back(small_letter(next_code_point(text, &i)));
  return out;
}

bool fat_refuses(unsigned char c) { return c < 0x20 || strchr(":?*\"<>|\\", c) != nullptr; }

bool exists_in(const std::string &folder, const std::string &name) {
  struct stat st;
  return lstat((folder + "/" + name).c_str(), &st) == 0;
}

}  // namespace

NameRules name_rules_of_fd(int fd) {
  struct statfs fs;
  struct stat st;
  if (fstatfs(fd, &fs) != 0 || fstat(fd, &st) != 0) return {};
  unsigned long type = static_cast<unsigned long>(fs.f_type) & 0xFFFFFFFFul;
  switch (type) {
    case MSDOS_SUPER_MAGIC:
      return FAT_RULES;
    case EXFAT_MAGIC:
      return EXFAT_RULES;
    // HFS+ and SMB shares are mostly case-blind; taking them as such costs
    // at most a "(2)" that was not needed.
    case HFSPLUS_MAGIC:
    case CIFS_MAGIC:
    case SMB2_MAGIC:
      return CASE_BLIND;
    case FUSE_MAGIC:
      return fuse_rules(fd, st.st_dev);
    case EXT4_SUPER_MAGIC:
    case F2FS_MAGIC: {
      // A folder of ext4 or f2fs may be case-blind by a flag of its own.
      int flags = 0;
      return ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & CASEFOLD_FLAG) ? CASE_BLIND : NameRules{};
    }
    default:
      return {};
  }
}

NameRules name_rules_of(const std::string &folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  NameRules rules = name_rules_of_fd(fd);
  close(fd);
  return rules;
}

NameRules name_rules_either(const NameRules &a, const NameRules &b) {
  return {a.case_blind || b.case_blind, a.fat_names || b.fat_names, a.fat_size || b.fat_size};
}

std::string fat_safe_name(const std::string &name) {
  std::string safe = name;
  for (char &c : safe) {
    if (fat_refuses(static_cast<unsigned char>(c))) c = '_';
  }
  for (size_t i = safe.size(); i > 0 && (safe[i - 1] == '.' || safe[i - 1] == ' '); --i) safe[i - 1] = '_';
  return safe;
}

std::string fat_safe_path(const std::string &path) {
  std::string safe;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    safe += fat_safe_name(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return safe;
    safe += '/';
    start = slash + 1;
  }
}

bool same_name(const NameRules &rules, const std::string &a, const std::string &b) {
  // On FAT "a:b" can only ever be stored as "a_b".
  std::string x = rules.fat_names ? fat_safe_path(a) : a;
  std::string y = rules.fat_names ? fat_safe_path(b) : b;
  return x == y || (rules.case_blind && folded(x) == folded(y));
}

std::string utf8_cut(const std::string &text, size_t bytes) {
  if (text.size() <= bytes) return text;
  size_t end = bytes;
  // Back to the first byte of the character the cut falls in.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string numbered_name(const std::string &wanted, bool is_file, int n) {
  std::string suffix = " (" + std::to_string(n) + ")";
  std::string stem = wanted, extension;
  size_t dot = wanted.rfind('.');
  if (is_file && dot != std::string::npos && dot > 0) {
    stem = wanted.substr(0, dot);
    extension = wanted.substr(dot);
  }
  // An extension too long to keep with a number is part of the stem.
  if (extension.size() + suffix.size() >= NAME_MAX_BYTES) {
    stem = wanted;
    extension.clear();
  }
  return utf8_cut(stem, NAME_MAX_BYTES - suffix.size() - extension.size()) + suffix + extension;
}

std::string free_name_in(const std::string &folder, const std::string &wanted, bool is_file,
                         const std::vector<std::string> &held) {
  NameRules rules = name_rules_of(folder);
  std::string name = rules.fat_names ? fat_safe_name(wanted) : wanted;
  auto taken = [&](const std::string &candidate) {
    if (exists_in(folder, candidate)) return true;
    for (const std::string &other : held) {
      if (same_name(rules, other, candidate)) return true;
    }
    return false;
  };
  if (!taken(name)) return name;
  for (int n = 2; n < 100000; ++n) {
    std::string candidate = numbered_name(name, is_file, n);
    if (!taken(candidate)) return candidate;
  }
  return "";
}
