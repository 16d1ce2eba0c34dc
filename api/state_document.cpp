/*
 * Builds the state and engine JSON documents from the controller's accessors and the program's
 * constants, making a new object on each call.
 */
#include "api/state_document.h"

#include "app/command_line.h"
#include "core/data_directory.h"
#include "core/protection_controller.h"
#include "core/signature_updater.h"
#include "platform/process_info.h"

const char* const kPlatformName = "linux";

Json state_document(const ProtectionController& controller) {
  // Each block is read under its owner's lock, one after the other.
  Json doc = Json::object();
  doc["version"] = kProgramVersion;
  doc["settings"] = controller.settings_json();
  doc["settings_persistence"] = controller.settings_persistence();
  doc["protection"] = controller.protection_state();
  doc["updates"] = controller.updates_state();
  doc["elevated"] = is_elevated();
  doc["server"] = kSiteBaseUrl;
  doc["platform"] = kPlatformName;
  return doc;
}

Json engine_document(const ProtectionController& controller) {
  // Starts from the updates block, so its keys sit alongside the engine's own fields in one
  // object.
  Json doc = controller.updates_state();
  doc["version"] = kProgramVersion;
  doc["model_folder"] = from_native(models_dir());
  Json lines = Json::array();
  const std::string& log = controller.model_log();
  // Splits the model log on "\n" and drops empty lines, a trailing newline's included; for
  // example, "a\n\nb\n" gives ["a", "b"].
  for (std::size_t start = 0; start < log.size();) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    if (end > start) lines.push_back(log.substr(start, end - start));
    start = end + 1;
  }
  doc["model_log"] = lines;
  return doc;
}
