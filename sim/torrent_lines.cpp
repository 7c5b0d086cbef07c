// The simulated engine's "torrents" lines (engine.h), made up from the
// model's figures like everything else it reports.
#include "commands.h"
#include "engine.h"
#include "sim_engine.h"
#include "torrent_lines.h"

#include <cstdio>
#include <string>

namespace {

// Rounds to a whole number without a decimal point or exponent, even for large byte counts.
std::string number(double value) {
  char text[32];
  snprintf(text, sizeof text, "%.0f", value);
  return text;
}

}  // namespace

void engine_torrent_lines(std::string *reply) {
  // Fetched once, so all the lines describe the same moment.
  SimState *sim = sim_engine_now();
  for (int i = 0; i < sim->count; ++i) {
    const SimTorrent *t = &sim->torrents[i];
    char hex[41];
    // Each call writes two digits and a terminator that the next one overwrites; the last
    // terminator takes byte 41.
    for (int k = 0; k < 20; ++k) snprintf(hex + 2 * k, 3, "%02x", t->hash[k]);
    double wanted = sim_wanted(t);
    bool done = t->have >= wanted;
    // Both dates are unsigned, so a start date ahead of the wall clock would wrap to a huge figure
    // without this test.
    double elapsed = static_cast<double>(sim->wall_clock > t->start_date ? sim->wall_clock - t->start_date : 0);
    // Capped so that the two times add up to `elapsed` and neither is negative: 5000 elapsed with
    // 1200 seeded gives 3800 and 1200.
    double seeding = t->seeded < elapsed ? t->seeded : elapsed;
    uint32_t id = sim_id(t);
    detail_line(reply, {"torrent", std::to_string(id), hex, std::to_string(t->start_date),
                        done ? std::to_string(t->activity_date) : "0", number(elapsed - seeding), number(seeding),
                        number(t->have < wanted ? t->have : wanted), number(wanted), number(static_cast<double>(t->total_size)),
                        t->ratio_limit < 0 ? "-" : ratio_text(static_cast<uint32_t>(t->ratio_limit)),
                        t->hours_limit < 0 ? "-" : std::to_string(t->hours_limit), "", "", torrent_labels(id),
                        t->error ? t->error_text : ""});
  }
}
