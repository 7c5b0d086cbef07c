// "torrents": what remote-control clients ask about every torrent that the
// status stream does not carry (dates, time counters, the bytes wanted, the
// folder, full error texts), one compact line per torrent, after a line that
// names this run of the daemon.
#pragma once

#include <cstdint>
#include <string>

// "session TOKEN STARTED": TOKEN is 32 hexadecimal digits drawn at random
// once per run of the daemon, so a client's session id stays valid while the
// daemon runs and lapses when it restarts; STARTED is the wall-clock second
// the daemon started. Then the engine's lines (engine_torrent_lines).
void torrent_lines(std::string *reply);

// "labels ID TEXT": the torrent's labels, TEXT as the clients send them
// joined by commas (empty: none). Kept by the daemon beside its state; a
// label holds no comma and no control character.
void torrent_labels_set(const char *args, size_t length, std::string *reply);
// The labels of torrent `id`, joined by commas; empty when none.
std::string torrent_labels(uint32_t id);
// Where the labels are kept (a file in the state folder), read once now;
// without a call they live only as long as the daemon runs.
void torrent_labels_open(const std::string &state_dir);
