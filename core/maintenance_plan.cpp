/*
 * Decides, for the maintenance thread, when to retry claiming real-time ownership, when to write a
 * heartbeat and whether a scheduled scan should start. All plans read one process-wide timing
 * table, which tests may replace. Each due check both answers and records the attempt, so the
 * caller must act whenever it gets true.
 */
#include "core/maintenance_plan.h"

namespace {
// A function-local static, built on first use; maintenance_timings hands out a reference to this
// same object, so an override is seen by every later reader.
MaintenanceTimings& timings_cell() {
  static MaintenanceTimings t;
  return t;
}
}  // namespace

const MaintenanceTimings& maintenance_timings() { return timings_cell(); }
void override_maintenance_timings(const MaintenanceTimings& timings) { timings_cell() = timings; }

MaintenancePlan::MaintenancePlan(std::int64_t thread_started, const MaintenanceTimings& timings)
    : t_(timings), started_(thread_started) {}

bool MaintenancePlan::claim_due(std::int64_t now) {
  // With nothing recorded the first call is always due. After that it is due only once strictly
  // more than claim_retry_ms has passed: with 5000 ms, a claim at 0, then 5000 is refused and 5001
  // is due. heartbeat_due below works the same way with heartbeat_ms.
  if (last_claim_ && now - *last_claim_ <= t_.claim_retry_ms) return false;
  last_claim_ = now;
  return true;
}

bool MaintenancePlan::heartbeat_due(std::int64_t now) {
  if (last_heartbeat_ && now - *last_heartbeat_ <= t_.heartbeat_ms) return false;
  last_heartbeat_ = now;
  return true;
}

MaintenancePlan::ScheduleAction MaintenancePlan::schedule_action(const Json& settings, std::int64_t now,
                                                                 bool scanning) const {
  std::string schedule = "weekly";
  if (settings.is_object() && settings.contains("schedule") && settings["schedule"].is_string())
    schedule = settings["schedule"].get<std::string>();
  if (schedule == "off") return ScheduleAction::None;
  const std::int64_t period = schedule == "daily" ? t_.day_ms : t_.week_ms;
  std::int64_t last = 0;
  if (settings.is_object() && settings.contains("last_scheduled_scan") && settings["last_scheduled_scan"].is_number())
    last = settings["last_scheduled_scan"].get<std::int64_t>();
  // A missing, non-numeric or zero last_scheduled_scan only sets a baseline, so the first
  // scheduled scan comes one whole period later rather than right away.
  if (last == 0) return ScheduleAction::SetBaseline;
  // A time after now means the clock went backwards (or the value is bogus):
  // the scan is due now rather than at that date.
  if ((last > now || now - last >= period) && !scanning) return ScheduleAction::StartScan;
  return ScheduleAction::None;
}
