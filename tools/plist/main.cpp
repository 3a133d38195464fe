// kelvane-plist FILE: reads a property list (XML or binary) and writes it as XML to standard
// output. For looking at device traffic, and for checking the codec against other tools.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "plist/plist.h"

namespace {

// Property lists worth reading here are far smaller; the bound keeps a wrong file argument
// from filling memory.
constexpr std::streamoff kMaxFileSize = 256 << 20;

int failWith(const std::string& text) {
  std::cerr << text << '\n';
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return failWith("usage: kelvane-plist FILE");
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) return failWith(std::string("kelvane-plist: cannot open ") + argv[1]);
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return failWith(std::string("kelvane-plist: cannot read ") + argv[1]);
  if (size > kMaxFileSize) return failWith(std::string("kelvane-plist: ") + argv[1] + " is larger than 256 MiB");
  in.seekg(0, std::ios::beg);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (!in.read(bytes.data(), size)) return failWith(std::string("kelvane-plist: cannot read ") + argv[1]);

  auto value = kelvane::plist::decodePlist(bytes);
  if (!value) return failWith(value.error().text());
  auto xml = kelvane::plist::encodePlist(*value);
  if (!xml) return failWith(xml.error().text());
  std::fwrite(xml->data(), 1, xml->size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
