/*
 * Checks MaintenancePlan's pacing of claim and heartbeat checks and its choice of a scheduled-scan
 * action from the settings JSON, the time in milliseconds and whether a scan is already running.
 * Each plan uses default MaintenanceTimings, and its calls go in rising time order.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "core/maintenance_plan.h"

namespace {

using Action = MaintenancePlan::ScheduleAction;

// The expectations imply that a true answer starts the next wait from that moment, so the calls
// must stay in this order.
TEST(MaintenancePlan, ClaimAndHeartbeatPacing) {
  MaintenancePlan p(1000, MaintenanceTimings{});
  EXPECT_TRUE(p.claim_due(6000));     // first pass
  EXPECT_FALSE(p.claim_due(36000));   // exactly 30 s later: not yet
  EXPECT_TRUE(p.claim_due(36001));
  // Heartbeats are paced apart from claims: 6000 is due here even though claim_due(6000) has just
  // answered true.
  EXPECT_TRUE(p.heartbeat_due(6000));
  // 10 s after the heartbeat at 6000 is too early; 15 s after, at 21000, it is due.
  EXPECT_FALSE(p.heartbeat_due(16000));
  EXPECT_TRUE(p.heartbeat_due(21000));
}

TEST(MaintenancePlan, Schedule) {
  MaintenancePlan p(0, MaintenanceTimings{});
  // One day and one week in milliseconds, and a start time on the same millisecond clock.
  const std::int64_t day = 86400000, week = 604800000, t0 = 1700000000000;
  struct Case {
    Json settings;
    std::int64_t now;
    bool scanning;
    Action want;
  } cases[] = {
      {Json{{"schedule", "off"}, {"last_scheduled_scan", 0}}, t0, false, Action::None},
      {Json{{"schedule", "daily"}, {"last_scheduled_scan", 0}}, t0, false, Action::SetBaseline},
      {Json::object(), t0, false, Action::SetBaseline},  // weekly by default
      {Json{{"schedule", "daily"}, {"last_scheduled_scan", t0}}, t0 + day - 1, false, Action::None},
      {Json{{"schedule", "daily"}, {"last_scheduled_scan", t0}}, t0 + day, false, Action::StartScan},
      {Json{{"schedule", "daily"}, {"last_scheduled_scan", t0}}, t0 + day, true, Action::None},
      {Json{{"schedule", "weekly"}, {"last_scheduled_scan", t0}}, t0 + day, false, Action::None},
      {Json{{"schedule", "monthly"}, {"last_scheduled_scan", t0}}, t0 + week, false, Action::StartScan},
      {Json{{"schedule", 7}, {"last_scheduled_scan", t0}}, t0 + week, false, Action::StartScan},
      // A last scan after now: the clock went backwards, so the scan is due now.
      {Json{{"schedule", "weekly"}, {"last_scheduled_scan", t0 + day}}, t0, false, Action::StartScan},
      {Json{{"schedule", "daily"}, {"last_scheduled_scan", INT64_MAX}}, t0, false, Action::StartScan},
      {Json{{"schedule", "daily"}, {"last_scheduled_scan", t0 + 1}}, t0, true, Action::None},
      {Json{{"schedule", "off"}, {"last_scheduled_scan", t0 + day}}, t0, false, Action::None},
  };
  // The settings are printed with a failing case, because the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(p.schedule_action(c.settings, c.now, c.scanning), c.want) << c.settings.dump();
}

}  // namespace
