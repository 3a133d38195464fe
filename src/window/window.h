// Showing the page to the user, and the shell helpers that open folders and addresses.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/run.h"

namespace kelvane::window {

// The file in the data folder (mode 0600) that forwards the browser to the page's address, so
// that the address with its token is never on a command line (Linux).
inline constexpr const char* kOpenPageFile = "open-page.html";

// Shows the page: KELVANE_NO_WINDOW prints "Kelvane: <url>" instead; otherwise the page opens
// in a window of its own where the system has one, else in the default browser. Returns the
// browser process to watch when closing it should end the program.
std::unique_ptr<BrowserProcess> openAppWindow(const std::string& url, const std::filesystem::path& dataDir);

// Shows the page of the copy that already runs, from a copy that ends right after: as
// openAppWindow, but never in a window of this process, which would go with it.
void showRunningCopy(const std::string& url, const std::filesystem::path& dataDir);

// Says why this copy ends at once: on standard output, and on Windows also in a message box
// unless KELVANE_NO_WINDOW is set (a program without a console has nowhere else to say it).
void tellStartFailure(const std::string& text);

// Opens a folder in the file manager; does not wait.
void openFolder(const std::filesystem::path& folder);
// Opens an address in the default browser; does not wait.
void openURL(const std::string& url);

}  // namespace kelvane::window
