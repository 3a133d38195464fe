// The subsystems the API reaches, owned by the program's composition root. A missing one
// (nullptr) leaves its routes and state keys out, which lets tests and benchmarks run the
// frame alone.
#pragma once

namespace kelvane {
namespace ipatool {
class Ipatool;
}  // namespace ipatool
namespace device {
class Watcher;
class Installer;
}  // namespace device
namespace library {
class Library;
class Downloads;
class Archives;
}  // namespace library
namespace accounts {
class Accounts;
}  // namespace accounts
namespace setup {
class Setup;
}  // namespace setup
namespace catalog {
class Catalog;
}  // namespace catalog
namespace service {
class Updater;
}  // namespace service
}  // namespace kelvane

namespace kelvane::api {

struct Services {
  ipatool::Ipatool* tool = nullptr;
  device::Watcher* watcher = nullptr;
  device::Installer* installer = nullptr;
  library::Library* library = nullptr;
  accounts::Accounts* accounts = nullptr;
  library::Downloads* downloads = nullptr;
  setup::Setup* setup = nullptr;
  catalog::Catalog* catalog = nullptr;
  service::Updater* updater = nullptr;
  library::Archives* archives = nullptr;
};

}  // namespace kelvane::api
