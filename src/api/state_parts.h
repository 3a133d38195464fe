// The parts of the page's state document, each written from its subsystem's snapshot. The
// subsystems hand over plain data; the page's names, order and masking live here.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "accounts/accounts.h"
#include "catalog/catalog.h"
#include "core/app.h"
#include "core/jobs.h"
#include "device/watcher.h"
#include "ipatool/status.h"
#include "library/archive.h"
#include "library/library.h"

namespace kelvane::api {

using StateDoc = std::map<std::string, nlohmann::ordered_json>;  // the document's keys, sorted

// A job: fields in order, empty optional fields left out; what only the program needs (the
// profile, what a retry asks for, the cancellation) is never sent.
nlohmann::ordered_json jobJSON(const Job& j);

// "device", "deviceSession" and "installed".
void addDeviceKeys(StateDoc& doc, const device::DeviceSnapshot& s);
nlohmann::ordered_json deviceInfoJSON(const device::DeviceInfo& d);

// "account" and "profiles", names and e-mails masked. With ipatool not ready the account counts
// as known (there is nothing to wait for); when ipatool has not said who is signed in for 5 s
// by `now`, the account says that the check is slow.
void addAccountKeys(StateDoc& doc, const accounts::AccountsSnapshot& s, bool toolReady, App::Clock::time_point now);

// "ipatool": {"path", "ready", "version", "avoided"}.
nlohmann::ordered_json ipatoolJSON(const ipatool::IpatoolStatus& s);

// "catalog": {"list", "owned", "left", "phoneLeft"}.
nlohmann::ordered_json catalogJSON(const catalog::CatalogState& s);
nlohmann::ordered_json catalogAppJSON(const catalog::CatalogApp& app);

// A file of the library or the downloads folder; empty facts are left out.
nlohmann::ordered_json libraryFileJSON(const library::FileEntry& f);

// An import's counts: {"added", "known", "damaged", "names"}; "names" is null when nothing
// was added.
nlohmann::ordered_json importJSON(const library::ImportResult& r);

}  // namespace kelvane::api
