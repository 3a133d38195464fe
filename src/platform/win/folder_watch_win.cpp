// Windows: a change-notification handle per watched folder, tested without waiting.
#include "platform/folder_watch.h"

#include <windows.h>

namespace kelvane::platform {
namespace {

class ChangeNotification final : public FolderWatch {
 public:
  explicit ChangeNotification(HANDLE h) : h_(h) {}
  ~ChangeNotification() override { ::FindCloseChangeNotification(h_); }

  bool changed() override {
    DWORD w = ::WaitForSingleObject(h_, 0);
    if (w == WAIT_TIMEOUT) return false;
    // Signalled (or the handle went bad): re-arm for the next change. A handle that cannot be
    // re-armed, for instance because the folder was removed, is of no further use.
    if (w != WAIT_OBJECT_0 || !::FindNextChangeNotification(h_)) alive_ = false;
    return true;
  }
  bool alive() const override { return alive_; }

 private:
  HANDLE h_;
  bool alive_ = true;
};

}  // namespace

std::unique_ptr<FolderWatch> watchFolder(const std::filesystem::path& folder) {
  // Sizes and write times cover files that are rewritten in place; the system reports those
  // once the writer's data reaches the file system, at the latest when it closes the file.
  constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_SIZE |
                            FILE_NOTIFY_CHANGE_LAST_WRITE;
  HANDLE h = ::FindFirstChangeNotificationW(folder.wstring().c_str(), FALSE, kFilter);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  return std::make_unique<ChangeNotification>(h);
}

}  // namespace kelvane::platform
