/*
 * Tests the Windows platform layer one function at a time. It covers the proxy read from the
 * user's Internet Settings registry values, DPAPI protection of secrets, disk space and standard
 * folders, and private append files. It also covers UTF-8 environment variables, code point
 * lowering, random bytes, IP address parsing and the platform's names. The proxy tests use a
 * fixture that saves the two registry values in SetUp and writes back or deletes them in TearDown,
 * so each case may overwrite or remove them freely.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "temp_folder.h"
#include "platform/internet.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/secrets.h"

namespace kelvane::platform {
namespace {

// --- The proxy from Internet Settings --------------------------------------------------------

constexpr const wchar_t* kSettingsKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// A registry type together with the raw bytes, in the form RegSetValueExW takes them and
// RegQueryValueExW returns them.
struct RegValue {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// The memcpy keeps the machine's byte order, which on Windows is little-endian. For example,
// dword(0x100) gives bytes 00 01 00 00, whose first byte is zero.
RegValue dword(DWORD v) {
  RegValue r{REG_DWORD, std::vector<BYTE>(4)};
  std::memcpy(r.data.data(), &v, 4);
  return r;
}

// UTF-16 text with `nul` terminating NULs.
RegValue text(const std::wstring& s, int nul = 1) {
  // nul may be 0, giving text with no terminator, as the "without a NUL" case needs. text(L"", 0)
  // yields zero data bytes.
  std::wstring all = s + std::wstring(static_cast<std::size_t>(nul), L'\0');
  RegValue r{REG_SZ, std::vector<BYTE>(all.size() * sizeof(wchar_t))};
  std::memcpy(r.data.data(), all.data(), r.data.size());
  return r;
}

// Seeds the user's proxy values for one test and puts back what was there before.
class ProxySettings : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_,
                                nullptr),
              ERROR_SUCCESS);
    // read() returns nullopt for a value that does not exist. TearDown then deletes that value
    // instead of writing one.
    for (const wchar_t* name : {L"ProxyEnable", L"ProxyServer"}) saved_.emplace_back(name, read(name));
  }
  void TearDown() override {
    // A nullopt saved entry deletes whatever value the test created under that name.
    for (const auto& [name, value] : saved_) set(name.c_str(), value);
    ::RegCloseKey(key_);
  }

  std::optional<RegValue> read(const wchar_t* name) {
    RegValue v;
    DWORD size = 0;
    // The first query passes no buffer, only to learn the size. The second query fills the buffer,
    // and the vector is trimmed to the size actually written.
    if (::RegQueryValueExW(key_, name, nullptr, &v.type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
    v.data.resize(size);
    if (::RegQueryValueExW(key_, name, nullptr, &v.type, v.data.data(), &size) != ERROR_SUCCESS) return std::nullopt;
    v.data.resize(size);
    return v;
  }
  void set(const wchar_t* name, const std::optional<RegValue>& v) {
    if (!v) {
      ::RegDeleteValueW(key_, name);
      return;
    }
    ASSERT_EQ(::RegSetValueExW(key_, name, 0, v->type, v->data.data(), static_cast<DWORD>(v->data.size())),
              ERROR_SUCCESS);
  }

  HKEY key_ = nullptr;
  std::vector<std::pair<std::wstring, std::optional<RegValue>>> saved_;
};

TEST_F(ProxySettings, ReadsTheServerOnlyWhileEnabled) {
  struct Case {
    const char* what;
    std::optional<RegValue> enable, server;
    std::string want;
  };
  // 2047 characters plus one NUL are 2048 UTF-16 units of 2 bytes each, so 4096 bytes.
  const std::wstring longest(2047, L'p');  // with its NUL exactly 4096 bytes
  // These cases fix where systemProxy draws its lines. Only the flag's first byte decides, so a
  // one-byte REG_BINARY 1 enables the proxy and a DWORD 0x100 does not. The server text stops at
  // its first NUL. A lone byte is not a server. Anything past 4096 bytes with its NUL gives "".
  const std::vector<Case> cases = {
      {"enabled", dword(1), text(L"proxy:3128"), "proxy:3128"},
      {"list", dword(1), text(L"http=p1:80;https=p2:443"), "http=p1:80;https=p2:443"},
      {"disabled", dword(0), text(L"proxy:3128"), ""},
      {"only the first byte counts", dword(0x100), text(L"proxy:3128"), ""},
      {"a one-byte flag", RegValue{REG_BINARY, {1}}, text(L"proxy:3128"), "proxy:3128"},
      {"no flag", std::nullopt, text(L"proxy:3128"), ""},
      {"no server", dword(1), std::nullopt, ""},
      {"empty server", dword(1), text(L"", 0), ""},
      {"one byte", dword(1), RegValue{REG_BINARY, {'x'}}, ""},
      {"ends at the first NUL", dword(1), text(std::wstring(L"p:1\0junk", 8)), "p:1"},
      {"without a NUL", dword(1), text(L"p:2", 0), "p:2"},
      {"UTF-16 to UTF-8", dword(1), text(L"прокси.рф:8080"), "прокси.рф:8080"},
      {"fills the buffer", dword(1), text(longest), std::string(2047, 'p')},
      {"longer than the buffer", dword(1), text(longest + L"p"), ""},
      {"far too long", dword(1), text(std::wstring(5000, L'q')), ""},
  };
  // Each case sets both values, so a nullopt deletes whatever the previous case left.
  for (const auto& c : cases) {
    set(L"ProxyEnable", c.enable);
    set(L"ProxyServer", c.server);
    EXPECT_EQ(systemProxy(), c.want) << c.what;
  }
}

// --- DPAPI -----------------------------------------------------------------------------------

TEST(Secrets, RoundTripThroughTheUsersProtection) {
  // The explicit length 32 keeps the embedded NUL and the bytes after it. That is 16 characters, 4
  // single bytes and six Cyrillic letters of 2 bytes each.
  const std::string plain("0123456789abcdef\0\xff\x80 пароль", 32);
  auto sealed = protectSecret(plain);
  ASSERT_TRUE(sealed) << sealed.error().text;
  // The plaintext's first 16 characters must not appear as they are in the sealed bytes.
  EXPECT_EQ(sealed->find("0123456789abcdef"), std::string::npos);
  auto opened = unprotectSecret(*sealed);
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(*opened, plain);
}

TEST(Secrets, EmptyAndDamagedInputFail) {
  EXPECT_EQ(protectSecret("").error().text, "empty input");
  EXPECT_EQ(unprotectSecret("").error().text, "empty input");

  // Bytes DPAPI never made or that were changed are damaged for good: the caller may replace them.
  auto garbage = unprotectSecret("this was never protected");
  ASSERT_FALSE(garbage);
  EXPECT_FALSE(garbage.error().text.empty());
  // The error text must not end with a line break.
  EXPECT_NE(garbage.error().text.back(), '\n');
  EXPECT_TRUE(garbage.error().damaged) << garbage.error().text;

  auto sealed = protectSecret("secret");
  ASSERT_TRUE(sealed);
  std::string damaged = *sealed;
  // XOR-ing one byte near the end of a real sealed blob must give a failure marked damaged, not
  // just any error.
  damaged[damaged.size() - 5] ^= 0x55;
  auto opened = unprotectSecret(damaged);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().damaged) << opened.error().text;
}

// --- Folders and files -----------------------------------------------------------------------

TEST(DiskSpace, OfAnExistingFolderAndOfAMissingOne) {
  // Both the temporary folder and the same path with a trailing backslash must report space, with
  // free at most total.
  for (const auto& folder : {tempDir(), std::filesystem::path(tempDir().wstring() + L"\\")}) {
    auto space = diskSpace(folder);
    ASSERT_TRUE(space) << folder;
    EXPECT_GT(space->total, 0u);
    EXPECT_LE(space->free, space->total);
  }
  // A path below a folder that does not exist must fail, and so must the empty path.
  EXPECT_FALSE(diskSpace(tempDir() / L"kelvane-no-such-folder" / L"below"));
  EXPECT_FALSE(diskSpace(""));
}

TEST(Folders, AreAbsoluteAndExist) {
  for (auto dir : {configDir(), homeDir(), std::optional(tempDir())}) {
    ASSERT_TRUE(dir);
    EXPECT_TRUE(dir->is_absolute()) << *dir;
    EXPECT_TRUE(std::filesystem::is_directory(*dir)) << *dir;
  }
  // tempDir() comes back without a trailing backslash.
  EXPECT_NE(tempDir().wstring().back(), L'\\');
}

TEST(OpenAppendPrivate, AppendsBytesUnchanged) {
  TempFolder dir(L"kelvane-append");
  auto file = dir.path() / L"kelvane.log";
  // Each line reopens the file, so the second open must append and not truncate. Reading in binary
  // checks that "\n" was not turned into "\r\n".
  for (const char* line : {"first\n", "second\n"}) {
    std::FILE* f = openAppendPrivate(file);
    ASSERT_NE(f, nullptr);
    std::fputs(line, f);
    std::fclose(f);
  }
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "first\nsecond\n");
  // A file in a folder that does not exist is not created, and nullptr comes back.
  EXPECT_EQ(openAppendPrivate(dir.path() / L"missing" / L"x.log"), nullptr);
}

// --- Environment, text, randomness, addresses, ports -----------------------------------------

TEST(EnvironmentVariables, SetReadAndRemoveInUtf8) {
  const std::string longValue(3000, 'v');
  // One value has non-ASCII characters and one is 3000 characters long. Each must read back as
  // written.
  for (const std::string& value : {std::string("значение ✓"), longValue}) {
    setEnv("KELVANE_TEST_VAR", value);
    EXPECT_EQ(getEnv("KELVANE_TEST_VAR"), value);
    // The value must also be visible through the C runtime's getenv. Only its presence is checked,
    // not its text.
    const char* crt = std::getenv("KELVANE_TEST_VAR");
    EXPECT_TRUE(crt != nullptr);
  }
  unsetEnv("KELVANE_TEST_VAR");
  EXPECT_EQ(getEnv("KELVANE_TEST_VAR"), "");
  EXPECT_EQ(std::getenv("KELVANE_TEST_VAR"), nullptr);
}

TEST(LowerCodePoint, MapsLettersAndLeavesTheRest) {
  // Upper-case letters from Latin, Cyrillic and Greek, plus one code point above 0xFFFF, map to
  // their listed lower forms. Han, an emoji, the lone surrogates 0xD800 and 0xDC00, and 0x110000,
  // past the last code point, come back unchanged.
  const std::pair<char32_t, char32_t> cases[] = {
      {U'A', U'a'},       {U'z', U'z'},     {U'1', U'1'},     {U'Ж', U'ж'},         {U'Ё', U'ё'},   {U'Я', U'я'},
      {U'я', U'я'},       {U'É', U'é'},     {U'Σ', U'σ'},     {U'Ω', U'ω'},         {U'中', U'中'}, {0x10400, 0x10428},
      {0x1F600, 0x1F600}, {0xD800, 0xD800}, {0xDC00, 0xDC00}, {0x110000, 0x110000},
  };
  for (auto [in, want] : cases)
    EXPECT_EQ(static_cast<std::uint32_t>(lowerCodePoint(in)), static_cast<std::uint32_t>(want))
        << std::hex << static_cast<std::uint32_t>(in);
}

TEST(RandomBytes, FillsTheBuffer) {
  std::vector<unsigned char> a(64, 0), b(64, 0);
  ASSERT_TRUE(randomBytes(a.data(), a.size()));
  ASSERT_TRUE(randomBytes(b.data(), b.size()));
  // Two 64-byte draws that match, or a draw left all zero, fail the test. With 64 random bytes,
  // either outcome is vanishingly unlikely.
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::vector<unsigned char>(64, 0));
}

TEST(ParseIPAddress, NumericAddressesOnly) {
  auto v4 = parseIPAddress("127.0.0.1");
  ASSERT_TRUE(v4);
  // An IPv4 address comes back in IPv4-mapped IPv6 form: ten zero bytes, two 0xff bytes, then the
  // four octets.
  EXPECT_EQ(*v4, (std::array<unsigned char, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}));
  auto v6 = parseIPAddress("::1");
  ASSERT_TRUE(v6);
  EXPECT_EQ(*v6, (std::array<unsigned char, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  // Host names, a three-part address, an octet above 255, brackets and a trailing space are all
  // rejected.
  for (const char* no : {"localhost", "", "1.2.3", "256.1.1.1", "[::1]", "::1 "})
    EXPECT_FALSE(parseIPAddress(no)) << no;
}

TEST(Platform, NamesItself) {
  EXPECT_STREQ(name(), "windows");
  EXPECT_TRUE(useNativeCertificates());
  // volumeName keeps the drive letter and colon and drops the rest of the path.
  EXPECT_EQ(volumeName(L"D:\\data\\x"), "D:");
}

}  // namespace
}  // namespace kelvane::platform
