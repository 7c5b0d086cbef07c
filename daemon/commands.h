// One command of the daemon's protocol: when the bytes received so far are
// enough to act on, and what they ask the engine to do.
#pragma once

#include "status_words.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

// The longest command taken: "init" with a path, or a "setopt" line, need far
// less; a client that sends more without a line end is refused.
constexpr size_t COMMAND_MAX = 4096;

enum CommandReadiness {
  COMMAND_READY,        // act on the bytes as they are
  COMMAND_WAIT_BRIEFLY, // a command or its argument may go on: act after a quiet moment
  COMMAND_WAIT_FOR_LINE // "setopt": runs up to its line feed or the end of the connection
};

// The panel writes each command in one piece without a line end, so "status"
// and "getopt" are acted on as soon as they are there. A verb with its
// argument ("init PATH", "stop ID") waits for a line feed, the end of the
// input or a quiet moment, since a script may send the argument in pieces;
// "setopt" waits for its line feed.
CommandReadiness command_readiness(const char *bytes, size_t length);

enum CommandResult {
  COMMAND_REPLIED,       // `reply` holds the whole answer
  COMMAND_STATUS_STREAM  // the caller writes the status stream ("status", or "status KEY asc|desc": status_order.h)
};

// Carries out the command in `bytes` (up to its first line feed; a line
// without one is taken as it is, and a "setopt" line without one was cut
// short, so its last value is dropped). Every answer but the status stream
// is appended to `reply` and is at least one byte long.
CommandResult run_command(const char *bytes, size_t length, std::string *reply);

// A torrent identifier: 1 to 10 decimal digits, at most 4294967295.
bool parse_torrent_id(const char *text, size_t length, uint32_t *id);

// "ID REST": the identifier before the first blank and what follows it
// (empty without a blank); false, with "bad torrent identifier" answered,
// when the first word is not one.
bool split_torrent_id(const char *args, size_t length, uint32_t *id, const char **rest, size_t *rest_length,
                      std::string *reply);

// One line of a multi-line answer ("details", "orphans", "summary"): the
// fields joined by tabs, ended by a line feed. A tab or control character
// inside a field becomes a blank, so a name cannot forge a field or a line.
void detail_line(std::string *reply, std::initializer_list<std::string_view> fields);

// The outcome of the last command that changed something ("start", "stop",
// "close", "purge", "moveup", "scrape", "init", "setopt", "orphandel") is
// held for the panel's next page: "summary" and "details" hand it out once
// ("notice TEXT"), and it is dropped after NOTICE_SECONDS.
constexpr double NOTICE_SECONDS = 300.0;
// `now`: a monotonic clock in seconds (the tests pass their own).
void notice_clock_for_tests(double (*now)());

// A daemon with a URL for new torrents reports its last look at it in
// "summary" ("feed WHEN TAKEN ERROR"); the daemon without one sets nothing.
void set_feed_report(void (*report)(std::string *reply));
// The feed list's and taken history's commands ("feedlist", "feedput",
// "feeddel", "feedtaken", "feedforget"): `command` answers whether the line
// was one of them; a daemon without the feed watcher sets nothing, and they
// are unknown commands.
void set_feed_commands(bool (*command)(const char *bytes, size_t length, std::string *reply));

// "fetch URL" (a .torrent file by its http or https address, fetched in the
// background and then added as "init" adds it) answers "ok fetching TICKET"
// at once; "fetched TICKET" answers "fetching" until it ends, then the add's
// answer or "failed: REASON". Only a daemon with the feed watcher's fetcher
// sets them; any other refuses "fetch".
void set_url_fetcher(void (*fetch)(const char *url, size_t length, std::string *reply),
                     void (*fetched)(uint32_t ticket, std::string *reply));

struct TorrentLimits;
// A limit as "tlimits" takes it: "-" (the global one) or a value.
bool parse_torrent_limits(const char *text, size_t length, TorrentLimits *limits);
