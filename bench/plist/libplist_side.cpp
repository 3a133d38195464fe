// Everything that touches libplist, in a translation unit of its own: its header is
// <plist/plist.h>, the same name as the project's own property-list header.
#include "libplist_side.h"

#include <plist/plist.h>

#include <cstdio>
#include <random>

namespace {

// Formats five masked rng draws as an 8-4-4-4-12 hex string; its 36 characters plus the terminator
// fit in buf. Each call advances rng by five draws.
std::string uuid(std::mt19937_64& rng) {
  char buf[40];
  auto part = [&](unsigned long long mask) { return static_cast<unsigned long long>(rng()) & mask; };
  std::snprintf(buf, sizeof buf, "%08llX-%04llX-%04llX-%04llX-%012llX", part(0xFFFFFFFF), part(0xFFFF), part(0xFFFF),
                part(0xFFFF), part(0xFFFFFFFFFFFF));
  return buf;
}

// Each new string is appended to the array, which owns it from then on, so freeing the enclosing
// tree frees it too.
plist_t stringArray(std::initializer_list<std::string> items) {
  plist_t a = plist_new_array();
  for (const auto& s : items) plist_array_append_item(a, plist_new_string(s.c_str()));
  return a;
}

// One app as the installation proxy describes it.
plist_t appEntry(std::mt19937_64& rng, int i) {
  // Fields vary with i: the bundle prefix cycles through 40 values and CFBundleVersion through 100
  // to 106. MinimumOSVersion is 16.4 when i is a multiple of 3, and odd i add device family 2.
  const std::string name = "App" + std::to_string(i);
  const std::string bundle = "com.example" + std::to_string(i % 40) + "." + name;
  plist_t d = plist_new_dict();
  auto str = [&](const char* key, const std::string& v) { plist_dict_set_item(d, key, plist_new_string(v.c_str())); };
  str("ApplicationType", "User");
  str("CFBundleIdentifier", bundle);
  str("CFBundleName", name);
  str("CFBundleDisplayName", "Display name of " + name);
  str("CFBundleExecutable", name);
  str("CFBundleVersion", std::to_string(100 + i % 7));
  str("CFBundleShortVersionString", "1." + std::to_string(i % 12) + ".3");
  str("CFBundlePackageType", "APPL");
  str("CFBundleDevelopmentRegion", "en");
  str("MinimumOSVersion", i % 3 ? "15.0" : "16.4");
  str("DTPlatformVersion", "17.2");
  str("SignerIdentity", "Apple iPhone OS Application Signing");
  // The order of the rng draws here and below (two uuids, then DSID, disk usage and URL scheme)
  // fixes every generated value. Reordering these lines changes the output bytes.
  str("Path", "/private/var/containers/Bundle/Application/" + uuid(rng) + "/" + name + ".app");
  str("Container", "/private/var/mobile/Containers/Data/Application/" + uuid(rng));
  plist_dict_set_item(d, "IsUpgradeable", plist_new_bool(1));
  plist_dict_set_item(d, "IsAppClip", plist_new_bool(0));
  // 1000000000 + rng() % 1000000000 keeps the DSID between 1,000,000,000 and 1,999,999,999.
  plist_dict_set_item(d, "ApplicationDSID", plist_new_uint(1000000000 + rng() % 1000000000));
  plist_dict_set_item(d, "StaticDiskUsage", plist_new_uint(rng() % 400000000));
  plist_t family = plist_new_array();
  plist_array_append_item(family, plist_new_uint(1));
  if (i % 2) plist_array_append_item(family, plist_new_uint(2));
  plist_dict_set_item(d, "UIDeviceFamily", family);
  plist_dict_set_item(d, "CFBundleSupportedPlatforms", stringArray({"iPhoneOS"}));
  plist_t url = plist_new_dict();
  plist_dict_set_item(url, "CFBundleURLName", plist_new_string(bundle.c_str()));
  plist_dict_set_item(url, "CFBundleURLSchemes", stringArray({"fb" + std::to_string(rng() % 100000000), name}));
  plist_t urls = plist_new_array();
  plist_array_append_item(urls, url);
  plist_dict_set_item(d, "CFBundleURLTypes", urls);
  plist_t ent = plist_new_dict();
  plist_dict_set_item(ent, "application-identifier", plist_new_string(("ABCDE12345." + bundle).c_str()));
  plist_dict_set_item(ent, "com.apple.developer.team-identifier", plist_new_string("ABCDE12345"));
  plist_dict_set_item(ent, "keychain-access-groups", stringArray({"ABCDE12345." + bundle, "ABCDE12345.shared"}));
  plist_dict_set_item(ent, "aps-environment", plist_new_string("production"));
  plist_dict_set_item(ent, "get-task-allow", plist_new_bool(0));
  plist_dict_set_item(d, "Entitlements", ent);
  return d;
}

}  // namespace

std::string libplistBrowseReply() {
  // A fixed seed makes the reply byte-for-byte identical on every run, so timings compare across
  // runs.
  std::mt19937_64 rng(300);
  plist_t list = plist_new_array();
  for (int i = 0; i < 300; ++i) plist_array_append_item(list, appEntry(rng, i));
  plist_t reply = plist_new_dict();
  plist_dict_set_item(reply, "Status", plist_new_string("BrowsingApplications"));
  plist_dict_set_item(reply, "CurrentIndex", plist_new_uint(0));
  // These counters describe a single reply holding all 300 apps: index 0, with amount and total
  // both 300.
  plist_dict_set_item(reply, "CurrentAmount", plist_new_uint(300));
  plist_dict_set_item(reply, "Total", plist_new_uint(300));
  plist_dict_set_item(reply, "CurrentList", list);
  char* bin = nullptr;
  uint32_t len = 0;
  // plist_to_bin allocates the output, which is copied into a string and released with the
  // matching free. plist_free on the root then releases every node appended under it, the list
  // included.
  plist_to_bin(reply, &bin, &len);
  std::string out(bin, len);
  plist_to_bin_free(bin);
  plist_free(reply);
  return out;
}

// About 2 MB of XML with every kind of value.
std::string libplistLargeXML() {
  std::mt19937_64 rng(2);
  plist_t root = plist_new_dict();
  plist_t items = plist_new_array();
  // One 96-byte buffer is refilled with random bytes for each item, so every data value differs
  // while no new buffer is allocated.
  std::string blob(96, '\0');
  for (int i = 0; i < 3300; ++i) {
    plist_t d = plist_new_dict();
    // The & and < in the names make the XML writer escape them, so the reader has entities to
    // decode.
    plist_dict_set_item(d, "name", plist_new_string(("Item number " + std::to_string(i) + " & <more>").c_str()));
    plist_dict_set_item(d, "id", plist_new_uint(rng()));
    plist_dict_set_item(d, "score", plist_new_real(static_cast<double>(rng() % 100000) / 7.0));
    plist_dict_set_item(d, "enabled", plist_new_bool(i % 2));
    // rng() % 700000000 keeps each date's seconds below 700,000,000.
    plist_dict_set_item(d, "modified", plist_new_date(static_cast<int32_t>(rng() % 700000000), 0));
    for (auto& c : blob) c = static_cast<char>(rng());
    plist_dict_set_item(d, "thumbnail", plist_new_data(blob.data(), blob.size()));
    plist_dict_set_item(d, "tags", stringArray({"alpha", "beta", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"}));
    plist_array_append_item(items, d);
  }
  plist_dict_set_item(root, "Items", items);
  char* xml = nullptr;
  uint32_t len = 0;
  // As with the binary reply, the XML text is copied out, freed with its matching call, and the
  // whole tree is released from the root.
  plist_to_xml(root, &xml, &len);
  std::string out(xml, len);
  plist_to_xml_free(xml);
  plist_free(root);
  return out;
}

// Success is judged only by whether a tree came back: the return codes of plist_from_bin and
// plist_from_xml are not read, and a null p counts as unreadable input.
bool libplistDecode(const std::string& input, bool binary) {
  plist_t p = nullptr;
  if (binary)
    plist_from_bin(input.data(), static_cast<uint32_t>(input.size()), &p);
  else
    plist_from_xml(input.data(), static_cast<uint32_t>(input.size()), &p);
  if (!p) return false;
  plist_free(p);
  return true;
}
