// The limits page's settings, the speed schedule's decisions against a
// clock that crosses the window's edges, a day, a week and jumps back, and
// the front's commands for them.
#include "commands.h"
#include "fake_engine.h"
#include "schedule.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

// The command result is dropped and just the reply text is handed back. The lines come without a
// line feed, and "setlimits altnow on" still applies its last value, unlike a "setopt" line cut
// short.
std::string run(const std::string &line) {
  std::string reply;
  run_command(line.data(), line.size(), &reply);
  return reply;
}

// One bad value refuses the whole line, valid neighbours included. The first cases walk the edges
// of a ratio: 1000 is the highest, two decimals are the finest, and a point needs a digit after
// it.
TEST(LimitsSettings, ValuesAreTakenAllOrNothing) {
  struct Case {
    const char *line;
    bool valid;
    const char *refused;
  } cases[] = {
      {"ratio 1.5 seedhours 24", true, ""},
      {"ratio 0.25", true, ""},
      {"ratio 1000", true, ""},
      {"ratio 1000.01", false, "ratio"},
      {"ratio 1.234", false, "ratio"},
      {"ratio 1.", false, "ratio"},
      {"ratio -1", false, "ratio"},
      {"seedhours x ratio 2 from 25:00", false, "seedhours, from"},
      {"schedule maybe", false, "schedule"},
      {"altnow on schedule 1", false, "schedule"},
      {"altnow yes", false, "altnow"},
      {"days 1111102", false, "days"},
      {"days 111110", false, "days"},
      {"to 7:00", false, "to"},
      {"altupload 1048577", false, "altupload"},
      {"colour blue", false, "colour"},
  };
  for (const Case &c : cases) {
    ExtraSettings s;
    // Ratios are kept in hundredths, so 300 stands for 3.00. No case sets that value, so a partly
    // applied line would show.
    s.ratio_limit = 300;
    std::string refused;
    // Starts out true so that a refusal has to set it to false itself.
    bool changed = true;
    EXPECT_EQ(extra_settings_apply(&s, c.line, strlen(c.line), &refused, &changed), c.valid) << c.line;
    // Refused names come back in the order of the line, joined by a comma. In "seedhours x ratio 2
    // from 25:00" the valid ratio is not named, yet it is not applied either: 300 stays, not 200.
    EXPECT_EQ(refused, c.refused) << c.line;
    if (!c.valid) {
      EXPECT_EQ(s.ratio_limit, 300u) << c.line << ": a refused line changes nothing";
      EXPECT_FALSE(changed);
    }
  }
  ExtraSettings s;
  std::string refused;
  bool changed = false;
  const char *line =
      "ratio 0.5 seedhours 2 schedule on altupload 10 altdownload 20 days 0000011 from 22:30 to 06:00 altnow on";
  ASSERT_TRUE(extra_settings_apply(&s, line, strlen(line), &refused, &changed));
  EXPECT_TRUE(changed);
  std::string again;
  // What is written must be readable by extra_settings_apply again. The ratio gets two decimals on
  // the way, so "0.5" is kept as 50 and written as "0.50".
  extra_settings_line(&s, &again);
  EXPECT_EQ(again,
            "ratio 0.50 seedhours 2 schedule on altupload 10 altdownload 20 days 0000011 from 22:30 to 06:00 altnow on");
  ExtraSettings copy;
  ASSERT_TRUE(extra_settings_apply(&copy, again.data(), again.size(), &refused, &changed));
  again.clear();
  extra_settings_line(&copy, &again);
  EXPECT_EQ(again.substr(0, 11), "ratio 0.50 ");
  EXPECT_TRUE(copy.alt_now);
  // A file written before the switch existed is read with it off.
  ExtraSettings older;
  line = "ratio 0.5 seedhours 2 schedule on altupload 10 altdownload 20 days 0000011 from 22:30 to 06:00";
  ASSERT_TRUE(extra_settings_apply(&older, line, strlen(line), &refused, &changed));
  // A name missing from the line leaves its field alone, so the default of a new ExtraSettings
  // decides here.
  EXPECT_FALSE(older.alt_now);
}

// Monday 5 January 2026, 00:00 UTC.
constexpr int64_t MONDAY = 1767571200;
constexpr int64_t DAY = 86400;

// Day 0 is the Monday above, and days past 6 run on into the next week: at(7, 0, 30) is the
// following Monday at 00:30.
int64_t at(int day, int hour, int minute, int second = 0) {
  return MONDAY + day * DAY + hour * 3600 + minute * 60 + second;
}

// Each test gets fresh settings and a fresh tracker, but all steps within a test share that
// tracker. The order of the steps therefore matters: an earlier time can hold the pair for a later
// step.
class Schedule : public ::testing::Test {
 protected:
  void SetUp() override {
    // Local time is put on UTC, the zone at() counts in, so the expected edges do not depend on
    // the machine's own zone.
    setenv("TZ", "UTC0", 1);
    tzset();
    settings.schedule = true;
    settings.alt_upload = 10;
    settings.alt_download = 20;
  }
  // The normal pair is 100 and 200, the alternative one 10 and 20, so the speeds alone tell which
  // pair was chosen.
  ScheduleNow step(int64_t wall) { return schedule_step(&tracker, &settings, wall, 100, 200); }
  ExtraSettings settings;
  ScheduleTracker tracker;
};

TEST_F(Schedule, SwitchesAtTheWindowsEdgesAcrossADayAndAWeek) {
  struct Row {
    const char *what;
    uint8_t days;
    const char *from, *to;
    int64_t wall;
    bool alternative;
    int64_t until;
  } rows[] = {
      {"weekday window, just before it opens", 0x1f, "07:00", "23:00", at(0, 6, 59, 59), false, at(0, 7, 0)},
      {"weekday window, as it opens", 0x1f, "07:00", "23:00", at(0, 7, 0), true, at(0, 23, 0)},
      {"weekday window, last second", 0x1f, "07:00", "23:00", at(4, 22, 59, 59), true, at(4, 23, 0)},
      {"Friday night: normal over the weekend", 0x1f, "07:00", "23:00", at(4, 23, 0), false, at(7, 7, 0)},
      {"overnight window into the next day", 0x10, "22:00", "02:00", at(5, 1, 30), true, at(5, 2, 0)},
      {"overnight window, not on a day it does not start", 0x10, "22:00", "02:00", at(6, 1, 30), false,
       at(11, 22, 0)},
      {"Sunday's window runs into Monday (the week's edge)", 0x40, "23:00", "01:00", at(7, 0, 30), true,
       at(7, 1, 0)},
      {"Sunday's window closes on Monday", 0x40, "23:00", "01:00", at(7, 1, 0), false, at(13, 23, 0)},
      {"whole days: from equals to", 0x60, "00:00", "00:00", at(6, 12, 0), true, at(7, 0, 0)},
      {"every day all day never changes", 0x7f, "00:00", "00:00", at(2, 12, 0), true, 0},
  };
  for (const Row &r : rows) {
    // Rows jump about in time, so each starts without the pair or the time remembered from the row
    // before.
    tracker = ScheduleTracker{};
    // Bit 0 is Monday and bit 6 Sunday; the bit names the day a window starts on. With 0x10 and
    // 22:00 to 02:00, Saturday 01:30 still belongs to Friday's window, while Sunday 01:30 belongs
    // to none and waits for the next Friday.
    settings.days = r.days;
    ASSERT_TRUE(parse_minute(r.from, 5, &settings.from));
    ASSERT_TRUE(parse_minute(r.to, 5, &settings.to));
    ScheduleNow now = step(r.wall);
    EXPECT_EQ(now.alternative, r.alternative) << r.what;
    // The opening minute is inside the window and the closing one outside. The value is the next
    // moment the pair changes, or 0 where it never does.
    EXPECT_EQ(now.until, r.until) << r.what;
    EXPECT_EQ(now.upload, r.alternative ? 10u : 100u) << r.what;
    EXPECT_EQ(now.download, r.alternative ? 20u : 200u) << r.what;
  }
}

TEST_F(Schedule, AClockGoingBackDoesNotSwitchTwice) {
  settings.days = 0x7f;
  settings.from = 7 * 60;
  settings.to = 23 * 60;
  EXPECT_TRUE(step(at(0, 7, 0, 30)).alternative);
  // Corrected back across the edge by 40 s: the pair stays until the clock
  // has passed what it had shown.
  ScheduleNow held = step(at(0, 6, 59, 50));
  // By the window alone 06:59:50 would be normal. The pair is held instead, and its end is the
  // latest time seen, 07:00:30, not the window's closing.
  EXPECT_TRUE(held.alternative);
  EXPECT_EQ(held.until, at(0, 7, 0, 30));
  EXPECT_TRUE(step(at(0, 7, 0, 0)).alternative);
  EXPECT_TRUE(step(at(0, 7, 0, 31)).alternative);
  // The same at the closing edge, the other way round.
  EXPECT_FALSE(step(at(0, 23, 0, 5)).alternative);
  // This goes back 5 minutes and 5 seconds, into the window, and still counts as a correction, so
  // the normal pair stays.
  EXPECT_FALSE(step(at(0, 22, 55, 0)).alternative);
  // A jump back of hours is the clock being set: it decides at once.
  EXPECT_FALSE(step(at(0, 23, 1)).alternative);
  // Eleven hours back is too far for a correction, so noon is judged by the window alone.
  EXPECT_TRUE(step(at(0, 12, 0)).alternative);
  EXPECT_FALSE(step(at(0, 6, 0)).alternative);
}

TEST_F(Schedule, AnUnsetClockOrNoScheduleKeepsTheNormalPair) {
  settings.days = 0x7f;
  // With every minute inside the window, a normal pair can only come from the clock check or from
  // the schedule being off.
  settings.from = settings.to = 0;  // every minute of the week
  ScheduleNow unset = step(3600);   // 1970: the router has not reached a time server
  EXPECT_TRUE(unset.clock_unset);
  EXPECT_FALSE(unset.alternative);
  EXPECT_EQ(unset.upload, 100u);
  EXPECT_TRUE(step(at(0, 12, 0)).alternative);
  settings.schedule = false;
  ScheduleNow off = step(at(0, 12, 0));
  EXPECT_FALSE(off.alternative);
  EXPECT_EQ(off.until, 0);
}

TEST_F(Schedule, TheSecondPairSwitchedOnByHandHoldsWhateverTheScheduleSays) {
  settings.days = 0x01;  // Monday 07:00 to 23:00 only
  settings.from = 7 * 60;
  settings.to = 23 * 60;
  settings.alt_now = true;
  struct {
    const char *what;
    bool schedule;
    int64_t wall;
  } rows[] = {
      {"outside the window", true, at(2, 12, 0)},
      {"inside it", true, at(0, 12, 0)},
      {"no schedule at all", false, at(2, 12, 0)},
      {"the clock not set", true, 3600},
  };
  for (const auto &r : rows) {
    settings.schedule = r.schedule;
    ScheduleNow now = step(r.wall);
    EXPECT_TRUE(now.alternative && now.by_hand) << r.what;
    // The switch is looked at before the clock, so even a time in 1970 is not reported as unset
    // here.
    EXPECT_FALSE(now.clock_unset) << r.what;
    EXPECT_EQ(now.until, 0) << r.what << ": it holds until switched off";
    EXPECT_EQ(now.upload, 10u) << r.what;
    EXPECT_EQ(now.download, 20u) << r.what;
  }
  // Switched off, the window decides again, at once, with its own edges.
  settings.schedule = true;
  settings.alt_now = false;
  // The tracker last saw the time 3600 with the pair on by hand; nothing of that may delay or
  // colour this decision.
  ScheduleNow after = step(at(0, 22, 0));
  EXPECT_TRUE(after.alternative);
  EXPECT_FALSE(after.by_hand);
  EXPECT_EQ(after.until, at(0, 23, 0));
  EXPECT_FALSE(step(at(2, 12, 0)).alternative);
}

TEST(LimitsCommands, ReachTheEngineValidatedWhole) {
  fake_reset();
  std::string reply = run("getlimits");
  EXPECT_EQ(reply,
            "ratio\t0\nseedhours\t0\nschedule\toff\naltupload\t0\naltdownload\t0\ndays\t1111100\nfrom\t07:00\n"
            "to\t23:00\naltnow\toff\nnow\tnormal\t100\t0\t0\n");
  EXPECT_EQ(run("setlimits ratio 2 seedhours 0 schedule on from 06:00"), "ok\n");
  EXPECT_EQ(fake_calls, "applylimits;");
  EXPECT_EQ(fake_extra.ratio_limit, 200u);
  EXPECT_TRUE(fake_extra.schedule);
  // Only the named values are compared: the ratio is already 200, and the unnamed ones stay as
  // they are.
  EXPECT_EQ(run("setlimits ratio 2"), "no change\n");
  EXPECT_EQ(run("setlimits altnow on"), "ok\n");
  EXPECT_TRUE(fake_extra.alt_now);
  EXPECT_TRUE(fake_extra.schedule) << "slow mode leaves the schedule as it was";
  EXPECT_NE(run("getlimits").find("\naltnow\ton\n"), std::string::npos);
  fake_calls.clear();
  // The valid ratio 3 is dropped with the two bad values, so the engine is not called and 200
  // stays. An hour needs both its digits.
  EXPECT_EQ(run("setlimits ratio 3 from 6:00 altupload -5"), "refused: from, altupload; nothing changed\n");
  EXPECT_EQ(fake_calls, "");
  EXPECT_EQ(fake_extra.ratio_limit, 200u);
  EXPECT_EQ(run("tlimits 7 ratio 1.25 seedhours -"), "ok\n");
  EXPECT_EQ(run("tlimits 7 seedhours 0"), "ok\n");
  // A "-" and a name left out both reach the engine as -1, while 0 is passed on as a value of its
  // own. The ratio travels in hundredths, 1.25 as 125.
  EXPECT_EQ(fake_calls, "tlimits 7 125 -1;tlimits 7 -1 0;");
  fake_calls.clear();
  // Only the start of the answer is compared, which leaves the wording after it free to change.
  EXPECT_EQ(run("tlimits 7 ratio x").substr(0, 9), "refused: ");
  EXPECT_EQ(run("tlimits 7").substr(0, 9), "refused: ");
  EXPECT_EQ(run("tlimits x ratio 1"), "bad torrent identifier\n");
  EXPECT_EQ(run("setfiles 7 snhn"), "ok\n");
  EXPECT_EQ(run("setfiles 7 snx").substr(0, 9), "refused: ");
  // The refused "tlimits" and "setfiles" lines left no call behind; the accepted letters arrive
  // unchanged.
  EXPECT_EQ(fake_calls, "setfiles 7 snhn;");
  // The outcome waits for the next page.
  EXPECT_NE(run("summary").find("notice\tsetfiles\t"), std::string::npos);
}

}  // namespace
