// Kelvane: puts the iPhone apps an Apple ID owns back onto the iPhone.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "accounts/accounts.h"
#include "api/api.h"
#include "catalog/catalog.h"
#include "core/messages.h"
#include "core/run.h"
#include "device/installer.h"
#include "device/watcher.h"
#include "ipatool/manager.h"
#include "ipatool/update.h"
#include "library/archive.h"
#include "library/download.h"
#include "library/library.h"
#include "net/proxy.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "service/service.h"
#include "service/update.h"
#include "setup/setup.h"
#include "window/window.h"

namespace {

// The subsystems of one run, made once the central record exists.
struct Subsystems {
  // Each pointer stays null until the prepare step fills it, and the lambdas below capture sub by
  // reference and dereference these without a check. Since main leaves through std::_Exit, none of
  // them is ever destroyed, so the member order decides nothing at exit.
  std::unique_ptr<kelvane::library::Library> library;
  std::unique_ptr<kelvane::ipatool::Ipatool> tool;
  std::unique_ptr<kelvane::device::Watcher> watcher;
  std::unique_ptr<kelvane::device::Installer> installer;
  std::unique_ptr<kelvane::accounts::Accounts> accounts;
  std::unique_ptr<kelvane::library::Downloads> downloads;
  std::unique_ptr<kelvane::setup::Setup> setup;
  std::unique_ptr<kelvane::service::ServiceClient> service;
  std::unique_ptr<kelvane::catalog::Catalog> catalog;
  std::unique_ptr<kelvane::service::Updater> updater;
  std::unique_ptr<kelvane::library::Archives> archives;
};

}  // namespace

int main() {
  using namespace kelvane;
  // Called before the wiring is built, so it comes ahead of every subsystem made in the prepare
  // step.
  net::installProxyRule();

  Subsystems sub;
  Wiring wiring;
  wiring.prepare.push_back([&](App& app) {
    // The order of construction follows the references handed on: the library before the downloads
    // and archives, the tool before the accounts and setup, the watcher before the installer, and
    // the accounts and service before the catalog.
    sub.library = std::make_unique<library::Library>(app);
    // Run right after the library exists and before the downloads and archives are built on top of
    // it.
    sub.library->renameOldFiles();
    sub.tool = std::make_unique<ipatool::Ipatool>(app.dataDir);
    sub.tool->onKeyReplaced = [&app] {
      // The notice is pushed only while the StateLock is held.
      StateLock lock(app);
      app.notices.push_back(accountmsg::kSessionKeyDamaged);
    };
    sub.watcher = std::make_unique<device::Watcher>(app);
    sub.installer = std::make_unique<device::Installer>(app, *sub.watcher);
    sub.accounts = std::make_unique<accounts::Accounts>(app, *sub.tool);
    // Profiles are loaded before the download hooks are built, though the hooks look a profile up
    // only when they are called.
    sub.accounts->loadProfiles();
    library::DownloadHooks hooks;
    // Each hook reaches its subsystem through sub by reference, so the pointer is read when the
    // hook runs, not when it is made.
    hooks.fetch = [&](const Cancel& c, const std::string& profile, std::int64_t id, const std::string& out) {
      return sub.accounts->session(profile).download(c, id, out);
    };
    hooks.fetchVersion = [&](const Cancel& c, const std::string& profile, std::int64_t id, const std::string& out,
                             const std::string& version) {
      return sub.accounts->session(profile).download(c, id, out, version);
    };
    hooks.versionIds = [&](const Cancel& c, const std::string& profile, std::int64_t id) {
      return sub.accounts->versionIdsHeld(profile, id, c);
    };
    hooks.displayVersion = [&](const Cancel& c, const std::string& profile, std::int64_t id, const std::string& v) {
      auto meta = sub.accounts->versionMetaHeld(profile, id, v, c);
      // With no metadata for that version, the display version is an empty string.
      return meta ? meta->Version : std::string();
    };
    hooks.sessionLost = [&](const std::string& profile, const std::optional<Error>& e) {
      sub.accounts->sessionLost(profile, e);
    };
    hooks.installDownloaded = [&](const JobRef& job, const std::filesystem::path& p) {
      sub.installer->installDownloaded(job, p);
    };
    hooks.fileSize = [](const Cancel& c, std::int64_t id) { return catalog::lookupFileSize(c, id); };
    library::DownloadTimings timings;
    // Tests wait seconds, not minutes, for a transfer that stalls.
    if (int s = std::atoi(platform::getEnv("KELVANE_TEST_STALL_SECONDS").c_str()); s > 0)
      timings.stall = std::chrono::seconds(s);
    sub.downloads = std::make_unique<library::Downloads>(app, *sub.library, std::move(hooks), timings);
    // Setup is handed a callback that clears the account state and then starts a new refresh, in
    // that order.
    sub.setup = std::make_unique<setup::Setup>(app, *sub.tool, setup::systemAppleOps(), [&] {
      sub.accounts->forgetAccountState();
      sub.accounts->startRefresh();
    });
    sub.service = service::newServiceClient();
    sub.catalog = std::make_unique<catalog::Catalog>(app, *sub.service, sub.accounts.get());
    // REQUIRES(stateMu) states that the callback runs with stateMu held, which is why it calls the
    // Locked variant.
    sub.accounts->onActivated = [&]() REQUIRES(stateMu) { sub.catalog->wakeCatalogLocked(); };
    sub.catalog->onSteering = [&](const ipatool::Steering& st) { sub.tool->setSteering(st); };
    sub.watcher->onAttachmentChange([&]() REQUIRES(stateMu) { sub.catalog->clearPhoneChecksLocked(); });
    sub.updater = std::make_unique<service::Updater>(app, service::programUpdaterOptions());
    library::TransferLimits transfer;
    // Tests fill a disk of a few megabytes, below the free space an import keeps.
    if (std::string mb = platform::getEnv("KELVANE_TEST_IMPORT_RESERVE_MB"); !mb.empty())
      transfer.keepFree = std::strtoull(mb.c_str(), nullptr, 10) << 20;
    sub.archives = std::make_unique<library::Archives>(
        app, *sub.library, library::ipaMetaReader(), [] { return std::chrono::system_clock::now(); }, transfer);
  });
  wiring.makeServer = [&](App& app, const std::string& token) {
    // The server gets plain pointers, while ownership stays with sub.
    return api::makeServer(
        app, token,
        {sub.tool.get(), sub.watcher.get(), sub.installer.get(), sub.library.get(), sub.accounts.get(),
         sub.downloads.get(), sub.setup.get(), sub.catalog.get(), sub.updater.get(), sub.archives.get()});
  };
  // Unlike the other loops, this one is not handed the stop Cancel.
  wiring.loops.push_back([&](App&, const Cancel&) { sub.accounts->refreshAccount(); });
  wiring.loops.push_back([&](App&, const Cancel& stop) { sub.watcher->deviceLoop(stop); });
  wiring.loops.push_back([&](App&, const Cancel& stop) { sub.catalog->catalogLoop(stop); });
  wiring.loops.push_back([&](App&, const Cancel& stop) { sub.catalog->catalogUpdateLoop(stop); });
  wiring.loops.push_back([&](App&, const Cancel& stop) { service::updateLoop(*sub.updater, *sub.service, stop); });
  wiring.loops.push_back([&](App& app, const Cancel& stop) { ipatool::ipatoolUpdateLoop(app, *sub.tool, stop); });
  wiring.restartWanted = [&](App&) { return sub.updater->restartWanted(); };
  wiring.startNewExe = [&] { return sub.updater->startNewExe(); };
  wiring.removeOldExe = service::removeOwnOldExe;
  wiring.openAppWindow = window::openAppWindow;
  wiring.showRunningCopy = window::showRunningCopy;
  wiring.tellStartFailure = window::tellStartFailure;

  int status = runKelvane(wiring);
  // std::_Exit runs no destructors, no atexit handlers and no stream flushing, so every C stream
  // is flushed here first.
  std::fflush(nullptr);
  // Background work (a running installation, the loops) ends with the process; nothing of it
  // is waited for or unwound. Neither does an ipatool still running for it outlive it.
  platform::endChildren();
  std::_Exit(status);
}
