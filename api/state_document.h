// The one JSON object that reports on the running application as the page
// sees it, built afresh on every call: "elevated", "platform", "protection",
// "server", "settings", "settings_persistence", "updates", "version".
#pragma once

#include "platform/json_text.h"

class ProtectionController;

// The platform the page is told it runs on.
extern const char* const kPlatformName;  // "linux"

Json state_document(const ProtectionController& controller);

// The detection engine's details, for the page's engine view and support:
// "ai_ready", "model_folder", "model_log" (the model loader's lines, in
// order: what was loaded, skipped or failed), "models", "signatures_count",
// "signatures_version", "version".
Json engine_document(const ProtectionController& controller);
