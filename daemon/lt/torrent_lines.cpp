// The libtorrent engine's "torrents" lines (engine.h): what it last learned
// of every torrent, never waiting on libtorrent's thread.
#include "boundary.h"
#include "move_apart.h"
#include "commands.h"
#include "engine.h"
#include "seed_limits.h"
#include "torrent_lines.h"

#include <libtorrent/torrent_info.hpp>

namespace {

std::string number(int64_t value) { return std::to_string(value); }

std::string limit_text(int64_t value, bool ratio) {
  if (value == LIMIT_GLOBAL) return "-";
  return ratio ? ratio_text(static_cast<uint32_t>(value)) : number(value);
}

}  // namespace

void engine_torrent_lines(std::string *reply) {
  if (!g) return;
  for (const auto &held : g->torrents) {
    const Torrent *t = held.get();
    guarded("torrents", nullptr, [&] {
      const lt::torrent_status &s = t->status;
      int64_t finished = s.finished_duration.count();
      int64_t active = s.active_duration.count();
      int64_t total = t->metadata ? t->metadata->total_size() : 0;
      std::string error = !t->own_error.empty() ? t->own_error
                          : s.errc                ? s.errc.message()
                          : !t->state_error.empty() ? t->state_error
                                                  : t->tracker_error;
      // Its content is whole in the completed folder once libtorrent moved
      // it there, while the move's last steps are still being recorded.
      bool moved = !t->content_name.empty() && content_in_completed(t) &&
                   (t->move == MovePhase::none || t->move == MovePhase::syncing || t->move == MovePhase::saving);
      detail_line(reply, {"torrent", number(t->id), t->hex, number(s.added_time), number(s.completed_time),
                          number(active > finished ? active - finished : 0), number(s.seeding_duration.count()),
                          number(s.total_wanted_done), number(s.total_wanted), number(total),
                          limit_text(t->ratio_limit, true), limit_text(t->hours_limit, false), t->apart ? g->completed : t->save_path,
                          moved ? t->content_name : std::string(), torrent_labels(t->id), error});
    });
  }
}
