// The window's place and size, its theme and its icon.
#include <algorithm>
#include <cstring>

#include "core/prefs.h"
#include "platform/win/common.h"
#include "window_win.h"

namespace kelvane::window::win {

namespace fs = std::filesystem;

// Multiplies before dividing, so integer division loses nothing first: at 144 DPI the size is
// 1080*144/96 = 1620 by 860*144/96 = 1290. In a work area of 0,0–1920,1040 the height is clamped
// to 1040 and y = 0, while x = (1920-1620)/2 = 150, so the window is centred.
Placement windowPlace(UINT dpi, const std::optional<RECT>& workArea) {
  int width = static_cast<int>(dpi) * kDefaultWidth / static_cast<int>(kBaseDpi);
  int height = static_cast<int>(dpi) * kDefaultHeight / static_cast<int>(kBaseDpi);
  if (!workArea) return {CW_USEDEFAULT, CW_USEDEFAULT, width, height};
  int workWidth = workArea->right - workArea->left;
  int workHeight = workArea->bottom - workArea->top;
  width = std::min(width, workWidth);
  height = std::min(height, workHeight);
  return {workArea->left + (workWidth - width) / 2, workArea->top + (workHeight - height) / 2, width, height};
}

// If SystemParametersInfoW fails, the caller gets the scaled size with CW_USEDEFAULT as the
// position.
Placement windowPlace(UINT dpi) {
  RECT work{};
  if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0)) return windowPlace(dpi, std::nullopt);
  return windowPlace(dpi, work);
}

// A dpi of 0 counts as 96. At 120 DPI the minimum is 1000*120/96 = 1250 by 700*120/96 = 875.
POINT minimumTrackSize(UINT dpi) {
  LONG d = dpi ? static_cast<LONG>(dpi) : static_cast<LONG>(kBaseDpi);
  return {d * kMinimumWidth / static_cast<LONG>(kBaseDpi), d * kMinimumHeight / static_cast<LONG>(kBaseDpi)};
}

// A stored "dark" or "light" wins. Any other value, including an empty one, follows the system's
// app theme.
bool windowIsDark(const fs::path& dataDir) {
  // Only "theme" counts here, whatever the rest of the file holds: the window needs its
  // colours before the page has loaded.
  const std::string theme = readStoredPrefs(dataDir / "settings.json").prefs.Theme;
  if (theme == "dark") return true;
  if (theme == "light") return false;
  return systemIsDark();
}

// AppsUseLightTheme equal to 0 means dark. A value that is absent, not a DWORD or of another size
// counts as light.
bool systemIsDark() {
  auto light = platform::win::readRegistry(HKEY_CURRENT_USER,
                                           L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                                           L"AppsUseLightTheme", sizeof(DWORD));
  if (!light || light->type != REG_DWORD || light->bytes.size() != sizeof(DWORD)) return false;
  DWORD value = 0;
  std::memcpy(&value, light->bytes.data(), sizeof value);
  return value == 0;
}

// Shifts bind tighter than |, so alpha stays in the lowest byte and grey fills R, G and B. Dark
// gives 0x0A0A0AFF and light gives 0xFFFFFFFF.
std::uint32_t webviewBackground(bool dark) {
  std::uint32_t alpha = 255, grey = dark ? 10 : 255;
  return alpha | grey << 8 | grey << 16 | grey << 24;
}

// The same size is asked for in both directions. The module handle of the running executable
// supplies resource 1.
HICON loadIcon(int size) {
  return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0));
}

}  // namespace kelvane::window::win
