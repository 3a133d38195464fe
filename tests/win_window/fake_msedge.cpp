// Stands in for msedge.exe: writes the arguments it was given, as CommandLineToArgvW splits
// them, one a line in UTF-8, to "args.txt" beside itself. It takes a moment first, so that a
// caller that does not really wait for it finds no file yet.
#include <windows.h>
#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <string>

int main() {
  Sleep(500);
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring folder(self, n);
  folder.resize(folder.find_last_of(L'\\') + 1);
  std::ofstream out(std::filesystem::path(folder + L"args.txt.part"), std::ios::binary);
  for (int i = 1; i < argc; ++i) {
    int size = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(static_cast<std::size_t>(size - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, arg.data(), size, nullptr, nullptr);
    out << arg << "\n";
  }
  out.close();
  MoveFileW((folder + L"args.txt.part").c_str(), (folder + L"args.txt").c_str());
  return 0;
}
