/*
 * Joins the scanner, signature database, AI detector, quarantine, allow list and on-access watcher
 * behind one controller. start loads settings, models and signatures; unless one_shot, it also
 * claims the real-time ownership lock, syncs the watcher and starts a maintenance thread. That
 * thread polls for changed settings and signature files, retries the claim, writes a heartbeat
 * status file and starts scheduled scans. Only the owner runs the watcher; any other instance
 * reports the owner's state from that status file. main_mutex_ guards settings_ and job_, and
 * separate mutexes guard the watcher's start and stop, the scan worker, notices and recent
 * detections.
 */
#include "core/protection_controller.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "ai/detector.h"
#include "av/quarantine.h"
#include "av/scanner.h"
#include "av/signature_db.h"
#include "core/data_directory.h"
#include "core/maintenance_plan.h"
#include "core/settings_store.h"
#include "platform/clock.h"
#include "platform/process_info.h"
#include "platform/random.h"

#include <unistd.h>

namespace {

// Bound on recent_: record_detection drops the oldest events beyond the newest 100.
constexpr std::size_t kMaxRecent = 100;

// A missing or non-boolean value, such as the string "true", gives the fallback.
bool setting_bool(const Json& s, const char* key, bool fallback) {
  const auto it = s.find(key);
  return it != s.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Non-numeric, NaN or infinite values give the fallback, so a broken ai_threshold never reaches
// the scanner's options.
double setting_number(const Json& s, const char* key, double fallback) {
  const auto it = s.find(key);
  if (it == s.end() || !it->is_number()) return fallback;
  const double v = it->get<double>();
  return std::isfinite(v) ? v : fallback;
}

}  // namespace

// The watcher's quarantine callback captures the quarantine pointer by value, not this, so it
// shares ownership of the quarantine with the controller.
ProtectionController::ProtectionController()
    : signatures_(std::make_shared<av::SignatureDB>()),
      detector_(std::make_shared<ai::Detector>()),
      scanner_(std::make_shared<av::Scanner>(signatures_, detector_)),
      quarantine_(std::make_shared<av::Quarantine>(join_path(data_dir(), "quarantine"))),
      allowed_(std::make_shared<av::AllowList>(join_path(data_dir(), "allowed.json"))),
      watcher_(std::make_shared<av::Realtime>(
          scanner_, [q = quarantine_](const NativePath& path, const av::ScanResult& r) { return q->quarantine(path, r); })),
      updater_(std::make_unique<SignatureUpdater>(default_updater_config())) {
  scanner_->set_allow_list(allowed_);
}

ProtectionController::~ProtectionController() { stop(); }

// The order matters. Settings load before models and signatures. The detection callback is
// installed before the watcher can start. apply_settings_locked gets the scanner's current
// ai_malicious as its default, so a missing ai_threshold keeps that value here, while later
// reloads use 0.8. With one_shot nothing runs in the background: no ownership, watcher or
// maintenance thread.
void ProtectionController::start(bool is_service, bool one_shot) {
  // A second start is a no-op until stop clears started_.
  if (started_) return;
  started_ = true;
  is_service_ = is_service;
  reload_settings();
  detector_->load(models_dir(), &model_log_);
  reload_signatures();
  auto_update_.start(monotonic_ms());
  watcher_->callback = [this](const av::RealtimeEvent& e) { record_detection(e); };
  {
    std::lock_guard<std::mutex> lock(main_mutex_);
    apply_settings_locked(scanner_->options().ai_malicious);
  }
  if (one_shot) return;
  claim_ownership();
  apply_realtime();
  stop_ = false;
  maintenance_ = std::thread([this] { maintenance_loop(); });
}

// stop_ is set under wait_mutex_, the mutex the maintenance wait checks it under, so the wakeup
// cannot slip between that check and the sleep. The maintenance thread is joined first, so it can
// no longer start a scan or the watcher. cancel_ and the worker join happen under start_mutex_, so
// start_scan cannot install a new worker meanwhile. A second stop finds nothing joinable and
// started_ false.
void ProtectionController::stop() {
  {
    std::lock_guard<std::mutex> lock(wait_mutex_);
    stop_ = true;
  }
  wait_cv_.notify_all();
  if (maintenance_.joinable()) maintenance_.join();
  {
    std::lock_guard<std::mutex> start_lock(start_mutex_);
    cancel_ = true;
    if (worker_.joinable()) worker_.join();
  }
  {
    std::lock_guard<std::mutex> lock(realtime_mutex_);
    if (watcher_->running) watcher_->stop();
  }
  // The owner's final heartbeat shows the watcher as stopped, so other instances stop relying on
  // it.
  if (started_ && owner_) write_status();
  started_ = false;
}

// ---- real-time ownership ----

namespace {
// Both files live in the data directory, so every instance using that directory competes for the
// same lock and reads the same status.
NativePath ownership_lock_path() { return join_path(data_dir(), "KeltharonAntivirusRealtime.lock"); }
NativePath status_path() { return join_path(data_dir(), "rt_status.json"); }
}  // namespace

// In this code owner_ is only ever set to true, so a failed retry never drops ownership already
// held. The lock's unusable() text is kept under ownership_mutex_ for protection_summary.
bool ProtectionController::claim_ownership() {
  const bool claimed = ownership_.try_claim(ownership_lock_path());
  {
    std::lock_guard<std::mutex> lock(ownership_mutex_);
    ownership_unavailable_ = ownership_.unusable();
  }
  if (claimed) owner_ = true;
  return owner_;
}

void ProtectionController::apply_realtime() {
  sync_realtime();
  if (owner_) write_status();
}

// Takes realtime_mutex_ and then main_mutex_; callers that hold main_mutex_ must release it first,
// as update_settings and maintenance_loop do. The watcher is wanted only when this instance owns
// the lock and "realtime" is not false.
void ProtectionController::sync_realtime() {
  std::lock_guard<std::mutex> lock(realtime_mutex_);
  bool wanted;
  {
    std::lock_guard<std::mutex> main(main_mutex_);
    wanted = owner_ && setting_bool(settings_, "realtime", true);
  }
  if (wanted && !watcher_->running) {
    watcher_->start();
  } else if (!wanted && watcher_->running) {
    watcher_->stop();
  } else if (wanted) {
    watcher_->refresh();  // a changed folder list, or roots that vanished or came back
  }
}

namespace {

// Every key is present with an empty value, so readers of a summary never have to check for
// missing keys.
Json empty_summary() {
  Json s = Json::object();
  s["problems"] = Json::array();
  s["notes"] = Json::array();
  s["missing_roots"] = Json::array();
  s["unwatched_count"] = 0;
  s["unwatched_first"] = Json::array();
  s["blocking_unavailable"] = "";
  s["ownership_unavailable"] = "";
  return s;
}

// The owner's summary as its heartbeat carries it, keeping only well-formed
// values (and no more of them than an owner writes).
Json summary_from_heartbeat(const Json& live) {
  Json s = empty_summary();
  const auto it = live.find("summary");
  if (it == live.end() || !it->is_object()) return s;
  // Copies at most `most` string entries for the key, each cut to 4096 bytes, and skips
  // non-strings without counting them; a problems array of 20 strings keeps the first 16.
  const auto strings = [&](const char* key, std::size_t most) {
    const auto v = it->find(key);
    if (v == it->end() || !v->is_array()) return;
    for (const Json& e : *v) {
      if (s[key].size() >= most) break;
      if (e.is_string()) s[key].push_back(e.get<std::string>().substr(0, 4096));
    }
  };
  strings("problems", 16);
  strings("notes", 16);
  strings("missing_roots", 64);
  strings("unwatched_first", 16);
  // Only an unsigned integer is taken; a negative or fractional count leaves 0.
  if (const auto n = it->find("unwatched_count"); n != it->end() && n->is_number_unsigned())
    s["unwatched_count"] = n->get<std::uint64_t>();
  for (const char* key : {"blocking_unavailable", "ownership_unavailable"})
    if (const auto v = it->find(key); v != it->end() && v->is_string()) s[key] = v->get<std::string>().substr(0, 4096);
  return s;
}

}  // namespace

// Empty while the watcher is stopped. Otherwise each health line becomes a problem, except a line
// starting "On-access blocking" when blocking is unavailable and the process is not elevated,
// which becomes a note.
Json ProtectionController::local_summary() const {
  Json s = empty_summary();
  if (!watcher_->running) return s;
  const av::Realtime::Health h = watcher_->health();
  s["missing_roots"] = h.missing_roots;
  s["unwatched_count"] = h.unwatched_count;
  s["unwatched_first"] = h.unwatched_first;
  s["blocking_unavailable"] = h.blocking_unavailable;
  // Blocking needs root; without it, detecting and quarantining is what a
  // user's run is meant to do, so that line only informs.
  const bool blocking_expected = is_elevated();
  for (const std::string& line : h.lines()) {
    const bool about_blocking = !h.blocking_unavailable.empty() && line.rfind("On-access blocking", 0) == 0;
    s[about_blocking && !blocking_expected ? "notes" : "problems"].push_back(line);
  }
  return s;
}

// The owner reports its own watcher. A non-owner reports a fresh heartbeat if there is one, and
// otherwise the empty summary. The ownership message is added only for a non-owner. degraded is
// true exactly when problems is non-empty.
Json ProtectionController::protection_summary() const {
  Json s = empty_summary();
  if (owner_) {
    s = local_summary();
  } else if (const Json live = read_status(); live.is_object()) {
    s = summary_from_heartbeat(live);
  }
  std::string ownership;
  {
    std::lock_guard<std::mutex> lock(ownership_mutex_);
    ownership = ownership_unavailable_;
  }
  if (!owner_ && !ownership.empty()) {
    s["ownership_unavailable"] = ownership;
    s["problems"].push_back(ownership);
  }
  s["degraded"] = !s["problems"].empty();
  return s;
}

// A non-owner with a fresh status file reports owner "service" and the owner's realtime, mode,
// blocking and recent detections, with off or false for values that are missing or malformed.
// Without a fresh file it keeps its own values and owner "none".
Json ProtectionController::protection_state() const {
  Json state = Json::object();
  state["realtime"] = watcher_->running.load();
  state["mode"] = watcher_->mode();
  state["blocking"] = watcher_->blocking.load();
  state["owner"] = owner_ ? "self" : "none";
  state["ai_ready"] = detector_->ready();
  state["models"] = detector_->model_names();
  state["recent"] = recent_detections();
  if (!owner_) {
    const Json live = read_status();
    if (live.is_object()) {
      state["owner"] = "service";
      state["realtime"] = setting_bool(live, "realtime", false);
      const auto mode = live.find("mode");
      state["mode"] = mode != live.end() && mode->is_string() ? *mode : Json("off");
      state["blocking"] = setting_bool(live, "blocking", false);
      if (live.contains("recent")) state["recent"] = live["recent"];
    }
  }
  return state;
}

// Called only when owner_ is set, so the document carries owner "self" and this process's own
// summary.
void ProtectionController::write_status() const {
  Json doc = protection_state();
  doc["pid"] = static_cast<std::int64_t>(::getpid());
  doc["updated"] = now_ms();
  doc["background"] = is_service_;
  doc["summary"] = protection_summary();
  write_file_atomic(status_path(), dump_json(doc));  // a failed write is replaced by the next one
}

// Gives null for an unreadable or non-object file and for a stale one. A missing or non-integer
// "updated" counts as 0 and so is stale. With heartbeat_fresh_ms of 30000, a file written 29999 ms
// ago is fresh, and one written 30000 ms ago is not.
Json ProtectionController::read_status() const {
  const std::optional<Json> doc = parse_json(read_whole_file(status_path()));
  if (!doc || !doc->is_object()) return nullptr;
  std::int64_t updated = 0;
  if (const auto it = doc->find("updated"); it != doc->end() && it->is_number_integer()) updated = it->get<std::int64_t>();
  if (now_ms() - updated >= maintenance_timings().heartbeat_fresh_ms) return nullptr;
  return *doc;
}

void ProtectionController::maintenance_loop() {
  const MaintenanceTimings& t = maintenance_timings();
  MaintenancePlan plan(now_ms(), t);
  const NativePath settings_file = join_path(data_dir(), "settings.json");
  const NativePath feed_file = join_path(data_dir(), "signatures.avsg");
  auto mtime = [](const NativePath& p) -> std::int64_t {
    FileStatus st;
    return file_status(p, st) ? st.mtime_ns : -1;
  };
  // The baselines are taken before the first wait, so the files that start already loaded are not
  // reloaded on the first pass. A missing file reads as -1 and is never taken for a change.
  std::int64_t settings_seen = mtime(settings_file);
  std::int64_t feed_seen = mtime(feed_file);
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(wait_mutex_);
      wait_cv_.wait_for(lock, std::chrono::milliseconds(t.pass_ms), [this] { return stop_.load(); });
      if (stop_) return;
    }
    const std::int64_t now = now_ms();
    // A non-owner retries the lock at most once per claim_retry_ms; winning it starts the watcher
    // and writes the first heartbeat.
    if (!owner_ && plan.claim_due(now) && claim_ownership()) apply_realtime();

    const std::int64_t settings_now = mtime(settings_file);
    if (settings_now != -1 && settings_now != settings_seen) {
      settings_seen = settings_now;
      // The store's warning is compared before and after the reload, so a notice appears only when
      // the warning changes, not on every reload.
      std::string warning;
      {
        std::lock_guard<std::mutex> lock(main_mutex_);
        const std::string before = settings_store_ ? settings_store_->warning() : std::string();
        reload_settings_locked();
        apply_settings_locked(0.8);
        if (settings_store_->warning() != before) warning = settings_store_->warning();
      }
      // Outside main_mutex_, because sync_realtime takes realtime_mutex_ before main_mutex_.
      sync_realtime();
      if (!warning.empty()) add_notice(warning);
    }
    const std::int64_t feed_now = mtime(feed_file);
    if (feed_now != -1 && feed_now != feed_seen) {
      feed_seen = feed_now;
      std::string error;
      // The changed file is loaded into a separate database first, so a failed load leaves
      // signatures_ untouched.
      av::SignatureDB probe;
      // A damaged replacement never downgrades the running database to the
      // older feed shipped beside the program: what is loaded stays in use.
      if (probe.load(feed_file, &error)) {
        reload_signatures();
      } else {
        add_notice("The changed signature file could not be used (" + error + "); scans go on with " +
                   std::to_string(signatures_->count()) + " signatures of version " +
                   std::to_string(signatures_->version()) + " until a valid one replaces it.");
      }
    }
    // Everything below runs only in the owner: the watcher, withdrawn allowances, the heartbeat,
    // automatic updates and scheduled scans.
    if (!owner_) continue;
    sync_realtime();
    recheck_withdrawn_allowances();
    if (plan.heartbeat_due(now)) write_status();
    // After an update attempt the feed's time is taken again, so a feed file the update may have
    // rewritten is not loaded a second time on the next pass.
    if (maybe_auto_update(monotonic_ms())) feed_seen = mtime(feed_file);

    const Json settings = settings_json();
    bool scanning;
    {
      std::lock_guard<std::mutex> lock(main_mutex_);
      scanning = job_.state == "scanning";
    }
    switch (plan.schedule_action(settings, now, scanning)) {
      case MaintenancePlan::ScheduleAction::SetBaseline:
        // The time is stored before the scan starts, so the next scheduled scan falls one period
        // after this pass whatever this scan's outcome.
        update_settings(Json{{"last_scheduled_scan", now}});
        break;
      case MaintenancePlan::ScheduleAction::StartScan:
        update_settings(Json{{"last_scheduled_scan", now}});
        start_scan("scheduled", {});
        break;
      case MaintenancePlan::ScheduleAction::None:
        break;
    }
  }
}

void ProtectionController::add_notice(std::string line) {
  std::lock_guard<std::mutex> lock(notice_mutex_);
  notices_.push_back(std::move(line));
}

// Hands over and empties the list in one locked step, so each notice is returned once.
std::vector<std::string> ProtectionController::take_notices() {
  std::lock_guard<std::mutex> lock(notice_mutex_);
  return std::exchange(notices_, {});
}

// ---- signatures ----

std::string ProtectionController::update_signatures() { return updater_->update(*signatures_); }

bool ProtectionController::reload_signatures() { return updater_->reload(*signatures_); }

Json ProtectionController::updates_state() const {
  Json block = Json::object();
  block["signatures_version"] = signatures_->version();
  block["signatures_count"] = signatures_->count();
  block["models"] = detector_->model_names();
  block["ai_ready"] = detector_->ready();
  return block;
}

// The settings are read only once the timer is due, and an attempt is recorded only when an update
// ran. So with auto_update off the timer stays due, and the setting is checked again on every
// call. Returns true only when an update was attempted.
bool ProtectionController::maybe_auto_update(std::int64_t now_ms) {
  if (!auto_update_.due(now_ms)) return false;
  if (!setting_bool(settings_json(), "auto_update", true)) return false;
  update_signatures();  // the outcome is reported only to interactive callers
  auto_update_.note_attempt(now_ms);
  return true;
}

void ProtectionController::use_update_config(UpdaterConfig config) {
  updater_ = std::make_unique<SignatureUpdater>(std::move(config));
}

// ---- settings ----

Json ProtectionController::reload_settings_locked() {
  // The store is created on the first reload and bound to settings.json with the default settings.
  if (!settings_store_)
    settings_store_ =
        std::make_unique<SettingsStore>(join_path(data_dir(), "settings.json"), SettingsStore::default_settings());
  settings_ = settings_store_->load();
  return settings_;
}

Json ProtectionController::reload_settings() {
  std::lock_guard<std::mutex> lock(main_mutex_);
  return reload_settings_locked();
}

Json ProtectionController::settings_json() const {
  std::lock_guard<std::mutex> lock(main_mutex_);
  return settings_;
}

Json ProtectionController::settings_persistence() const {
  std::lock_guard<std::mutex> lock(main_mutex_);
  Json j = Json::object();
  j["read_only"] = settings_store_ ? settings_store_->read_only() : false;
  j["warning"] = settings_store_ ? settings_store_->warning() : std::string();
  return j;
}

// The patch goes through the store; the result is applied with 0.8 as the threshold default. Then
// the watcher is synced outside main_mutex_, keeping the realtime-then-main lock order.
Json ProtectionController::update_settings(const Json& patch) {
  Json settings;
  {
    std::lock_guard<std::mutex> lock(main_mutex_);
    if (!settings_store_) reload_settings_locked();
    settings_ = settings_store_->update(patch);
    apply_settings_locked(0.8);
    settings = settings_;
  }
  sync_realtime();
  return settings;
}

Json ProtectionController::set_realtime(bool on) { return update_settings(Json{{"realtime", on}}); }

// The caller holds main_mutex_. Starting from the scanner's current options keeps every field the
// settings do not name. threshold_default applies only when ai_threshold is missing or not a
// finite number. Entries of watch_paths that are not strings are skipped.
void ProtectionController::apply_settings_locked(double threshold_default) {
  av::ScanOptions o = scanner_->options();
  o.ai_enabled = setting_bool(settings_, "ai_enabled", true);
  o.scan_archives = setting_bool(settings_, "scan_archives", true);
  o.ai_malicious = setting_number(settings_, "ai_threshold", threshold_default);
  scanner_->set_options(o);
  watcher_->auto_quarantine = setting_bool(settings_, "auto_quarantine", true);
  std::vector<std::string> folders;
  if (const auto it = settings_.find("watch_paths"); it != settings_.end() && it->is_array()) {
    for (const Json& f : *it)
      if (f.is_string()) folders.push_back(f.get<std::string>());
  }
  // A running watcher takes the new list at its next refresh (sync_realtime),
  // keeping the files that wait to be scanned.
  watcher_->set_paths(folders);
}

// ---- scan jobs ----

std::string ProtectionController::quarantine_dir_utf8() const {
  return from_native(join_path(data_dir(), "quarantine"));
}

// Returns the running job's id instead of starting a second job. Returns "" when no id can be
// made; job_ is then left as it was and no worker is started.
std::string ProtectionController::start_scan(const std::string& type, const std::vector<std::string>& paths) {
  // The scheduler and the page may start together: the whole start is one
  // critical section, so only one worker is ever installed.
  std::lock_guard<std::mutex> start_lock(start_mutex_);
  {
    std::lock_guard<std::mutex> lock(main_mutex_);
    if (job_.state == "scanning") return job_.id;
  }
  // A finished worker must still be joined before worker_ is assigned again; assigning to a
  // joinable std::thread ends the program.
  if (worker_.joinable()) worker_.join();
  cancel_ = false;
  std::string id;
  try {
    id = random_hex(8);
  } catch (...) {
    return "";
  }
  std::vector<std::string> targets = scan_targets(type, paths);
  {
    std::lock_guard<std::mutex> lock(main_mutex_);
    job_ = ScanJob{};
    job_.id = id;
    job_.type = type;
    job_.state = "scanning";
    job_.started = now_ms();
  }
  // type and targets are captured by value; every host callback reaches job_ or settings_ only
  // under main_mutex_.
  worker_ = std::thread([this, type, targets = std::move(targets)] {
    ScanJobHost host;
    host.scan = [this](const std::string& path) { return scanner_->scan_file(to_native(path)); };
    host.with_job = [this](const std::function<void(ScanJob&)>& change) {
      std::lock_guard<std::mutex> lock(main_mutex_);
      change(job_);
    };
    host.cancel = &cancel_;
    host.auto_quarantine = [this] {
      std::lock_guard<std::mutex> lock(main_mutex_);
      return setting_bool(settings_, "auto_quarantine", true);
    };
    host.quarantine = [this](const av::ScanResult& r) { return quarantine_->quarantine(to_native(r.path), r); };
    host.record_detection = [this](const av::ScanResult& r, bool quarantined) {
      record_detection(av::RealtimeEvent{r.path, r, /*blocked=*/false, quarantined});
    };
    run_scan_job(type, targets, quarantine_dir_utf8(), host);
  });
  return id;
}

Json ProtectionController::scan_status() const {
  std::lock_guard<std::mutex> lock(main_mutex_);
  return job_.to_json();
}

void ProtectionController::cancel_scan() { cancel_ = true; }

// "ignore" only drops the path from the job's findings, and "delete" removes the file. Any other
// action scans the file again and quarantines it with that fresh result; an empty id means the
// quarantine failed.
Json ProtectionController::threat_action(const std::string& path, const std::string& action) {
  if (action == "ignore") {
    std::lock_guard<std::mutex> lock(main_mutex_);
    std::erase_if(job_.found, [&](const av::ScanResult& r) { return r.path == path; });
    return Json{{"ok", true}};
  }
  if (action == "delete") {
    if (remove_file(to_native(path))) return Json{{"ok", true}, {"error", ""}};
    return Json{{"ok", false}, {"error", "Couldn't delete the file (is it in use?)"}};
  }
  const av::ScanResult fresh = scanner_->scan_file(to_native(path));
  const std::string id = quarantine_->quarantine(to_native(path), fresh);
  if (!id.empty()) return Json{{"ok", true}, {"id", id}};
  return Json{{"ok", false}, {"error", "Couldn't quarantine the file (is it in use?)"}};
}

// ---- quarantine ----

Json ProtectionController::quarantine_list() const {
  Json out = Json::array();
  for (const av::QuarantineItem& item : quarantine_->list()) {
    Json j = av::Quarantine::item_json(item);
    // Marks entries whose record is listed but whose stored file is absent.
    if (!quarantine_->payload_present(item.id)) j["payload_missing"] = true;
    out.push_back(std::move(j));
  }
  return out;
}

Json ProtectionController::restore_quarantine(const std::string& id) {
  std::string message;
  const bool ok = quarantine_->restore(id, message);
  return Json{{"ok", ok}, {"error", ok ? std::string() : message}};
}

Json ProtectionController::delete_quarantine(const std::string& id) { return Json{{"ok", quarantine_->remove(id)}}; }

Json ProtectionController::quarantine_action(const std::string& id, const std::string& action) {
  if (action == "restore") return restore_quarantine(id);
  if (action == "restore_and_allow") return restore_and_allow(id);
  if (action == "delete") return delete_quarantine(id);
  return Json{{"ok", false}, {"error", "Unknown action"}};
}

// The hash goes on the allow list before the file is restored, and is taken off again only when
// this call added it and the restore put nothing back. A message starting "File restored" counts
// as a restore even when ok is false.
Json ProtectionController::restore_and_allow(const std::string& id) {
  const std::vector<av::QuarantineItem> items = quarantine_->list();
  const auto item = std::find_if(items.begin(), items.end(), [&](const av::QuarantineItem& i) { return i.id == id; });
  if (item == items.end()) return Json{{"ok", false}, {"error", "Not found"}};
  if (!av::AllowList::valid_sha256(item->sha256))
    return Json{{"ok", false},
                {"error", "This item has no recorded SHA-256, so it can't be allowed; restore it without allowing"}};
  // Allowed before it reappears, so neither the watcher nor an open sees it as a threat.
  const bool listed_before = allowed_->contains(item->sha256);
  if (!listed_before && !allowed_->add(av::AllowedItem{item->sha256, item->original_path, item->name, now_ms()}))
    return Json{{"ok", false}, {"error", "Couldn't save the list of allowed files"}};
  std::string message;
  const bool ok = quarantine_->restore(id, message);
  // Messages of a restore that did put the file back begin "File restored".
  const bool restored = ok || message.rfind("File restored", 0) == 0;
  if (!restored && !listed_before) allowed_->remove(item->sha256);
  return Json{{"ok", ok}, {"error", ok ? std::string() : message}};
}

Json ProtectionController::allowed_list() const {
  Json out = Json::array();
  for (const av::AllowedItem& item : allowed_->list()) out.push_back(av::AllowList::item_json(item));
  return out;
}

// The watcher rechecks the path recorded with the allowance, so a file that is allowed no more is
// scanned again.
Json ProtectionController::remove_allowed(const std::string& sha256) {
  av::AllowedItem removed;
  if (!allowed_->remove(sha256, &removed))
    return Json{{"ok", false}, {"error", "Not on the list of allowed files, or the list couldn't be saved"}};
  watcher_->recheck(removed.path);
  return Json{{"ok", true}, {"error", ""}};
}

// Compares the allow list with the one seen on the previous pass and rechecks the path of each
// hash that is gone, including hashes removed by another process. On the first pass allowed_seen_
// is empty, so nothing is rechecked.
void ProtectionController::recheck_withdrawn_allowances() {
  std::vector<av::AllowedItem> now = allowed_->list();
  for (const av::AllowedItem& before : allowed_seen_) {
    const bool still = std::any_of(now.begin(), now.end(), [&](const av::AllowedItem& i) { return i.sha256 == before.sha256; });
    if (!still) watcher_->recheck(before.path);
  }
  allowed_seen_ = std::move(now);
}

av::ScanResult ProtectionController::scan_path(const std::string& path) {
  return scanner_->scan_file(to_native(path));
}

// Returns "" for a file that is no threat; otherwise returns the quarantine id, which is empty
// when the quarantine failed.
std::string ProtectionController::quarantine_path(const std::string& path) {
  const av::ScanResult r = scanner_->scan_file(to_native(path));
  if (!r.is_threat()) return "";
  return quarantine_->quarantine(to_native(path), r);
}

void ProtectionController::walk_files(const std::string& folder,
                                      const std::function<void(const std::string&)>& on_file,
                                      const std::function<void(const std::string&, const std::string&)>& on_error,
                                      const std::function<bool(const std::string&)>& excluded) const {
  ScanWalk walk;
  walk.quarantine_dir = quarantine_dir_utf8();
  walk.on_file = on_file;
  walk.on_error = on_error;
  walk.excluded = excluded;
  walk_scan_folder(folder, walk);
}

// ---- recent detections ----

void ProtectionController::record_detection(const av::RealtimeEvent& event) {
  // Newest first; once there are more than 100 events the oldest drop from the back.
  std::lock_guard<std::mutex> lock(recent_mutex_);
  recent_.push_front(event);
  while (recent_.size() > kMaxRecent) recent_.pop_back();
}

Json ProtectionController::recent_detections() const {
  std::lock_guard<std::mutex> lock(recent_mutex_);
  Json out = Json::array();
  for (const av::RealtimeEvent& e : recent_) out.push_back(av::to_json(e));
  return out;
}
