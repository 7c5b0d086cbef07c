// What the protocol's methods share across their files: the answers, the
// way a daemon command is sent and its reply read, and the methods that
// the table in rpc_methods.cpp names from rpc_session.cpp and
// rpc_torrent_methods.cpp.
#pragma once

#include "rpc.h"

#include <cstddef>
#include <cstdint>

namespace rpc_method {

extern const char SUCCESS[];
extern const char BAD_IDS[];

// The first line of a command's reply, or "" when the daemon is gone.
void command_line(const char *command, char *line, size_t size);
// The same for a command made from `format`.
__attribute__((format(printf, 3, 4))) void command_linef(char *line, size_t size, const char *format, ...);
// "VERB ID", its reply passed over.
void torrent_command(const char *verb, uint32_t id);
// Marks the torrents the request's "ids" names; false when they are not ids.
bool select(RpcState *state, const JsonValue *args, bool *recent = nullptr);

// Applies a file choice (`files-wanted` and the others) to the torrent:
// an empty list names every file. Answers false when nothing was asked.
bool choose_files(const JsonValue *args, uint32_t id);
// "labels": a list of texts, joined by commas for the daemon; the refusal's
// text, or null.
const char *set_labels(const JsonValue *labels, uint32_t id);

// The methods, as the table calls them.
const char *session_get(const JsonValue *args, JsonOut &out, RpcState *state);
const char *session_set(const JsonValue *args, JsonOut &out, RpcState *state);
const char *session_stats(const JsonValue *args, JsonOut &out, RpcState *state);
const char *free_space(const JsonValue *args, JsonOut &out, RpcState *state);
const char *torrent_get(const JsonValue *args, JsonOut &out, RpcState *state);
const char *torrent_add(const JsonValue *args, JsonOut &out, RpcState *state);

}  // namespace rpc_method
