// Linux: one inotify instance per watched folder, read without blocking.
#include "platform/folder_watch.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace kelvane::platform {
namespace {

class InotifyWatch final : public FolderWatch {
 public:
  explicit InotifyWatch(int fd) : fd_(fd) {}
  ~InotifyWatch() override { ::close(fd_); }

  bool changed() override {
    // Only whether anything arrived matters, so the events are drained without being
    // looked at beyond the ones that end the watch. A full queue (IN_Q_OVERFLOW) is an event
    // as well and reads as a change.
    alignas(inotify_event) char buf[4096];
    bool any = false;
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        // EAGAIN: drained. Anything else leaves the state unknown: report a change and stop
        // trusting the watch.
        if (n == 0 || errno != EAGAIN) {
          alive_ = false;
          any = true;
        }
        return any;
      }
      any = true;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) alive_ = false;
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }
  bool alive() const override { return alive_; }

 private:
  int fd_;
  bool alive_ = true;
};

}  // namespace

std::unique_ptr<FolderWatch> watchFolder(const std::filesystem::path& folder) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                                    IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  if (::inotify_add_watch(fd, folder.c_str(), kEvents) < 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<InotifyWatch>(fd);
}

}  // namespace kelvane::platform
