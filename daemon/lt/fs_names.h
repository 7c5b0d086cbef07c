// How the file system of a folder compares and limits names. A USB stick is
// most often FAT32 or exFAT: names that differ only in case are one name
// there, some characters are refused, and FAT32 holds no file of 4 GiB or
// more. The completed folder's free names and a torrent's stored names are
// chosen by these rules, so two downloads never meet under one name and
// none fails at its first write or at its move.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct NameRules {
  bool case_blind = false;  // "Film.mkv" and "film.mkv" are one name
  bool fat_names = false;   // :?*"<>|\ and control characters refused, trailing dots and blanks dropped
  bool fat_size = false;    // no file larger than FAT_LARGEST_FILE
};

constexpr uint64_t FAT_LARGEST_FILE = 0xFFFFFFFFull;  // 4 GiB - 1
constexpr size_t NAME_MAX_BYTES = 255;

// The rules of the file system that holds the open folder `fd`: the
// family by fstatfs; a FUSE mount by its type in /proc/self/mountinfo, or,
// where that type says nothing (exfat-fuse mounts as plain "fuseblk"), by
// trying two names in the folder once per mount.
NameRules name_rules_of_fd(int fd);
// The same for a folder by its path; no rules when it cannot be opened.
NameRules name_rules_of(const std::string &folder);

// Both folders' rules together: a name must suit each.
NameRules name_rules_either(const NameRules &a, const NameRules &b);

// One name (no '/') as FAT stores it: refused characters and trailing dots
// and blanks replaced by '_'.
std::string fat_safe_name(const std::string &name);
// A relative path, each of its names made FAT-safe.
std::string fat_safe_path(const std::string &path);

// Whether two names are one name under `rules`.
bool same_name(const NameRules &rules, const std::string &a, const std::string &b);

// `text` cut to at most `bytes` bytes, never inside a UTF-8 character.
std::string utf8_cut(const std::string &text, size_t bytes);

// "stem (n).ext" for a file ("name (n)" for a folder or a name without
// extension), within NAME_MAX_BYTES: the stem is cut, the extension kept.
std::string numbered_name(const std::string &wanted, bool is_file, int n);

// The first free name in `folder` for `wanted` ("wanted", then
// numbered_name with 2, 3...): nothing there has it and no name in `held`
// (names other downloads hold or are moving to) is the same by the folder's
// rules. "" when none is free.
std::string free_name_in(const std::string &folder, const std::string &wanted, bool is_file,
                         const std::vector<std::string> &held);
