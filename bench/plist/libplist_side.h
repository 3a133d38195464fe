// The benchmark's inputs, written by libplist, and libplist's own decoding of them.
#pragma once

#include <string>

// An installation-proxy Browse reply listing 300 apps, binary, as a phone sends it.
std::string libplistBrowseReply();
// About 2 MB of XML with every kind of value, indented the way Apple's tools write it.
std::string libplistLargeXML();
// Decodes with libplist and frees the result; false when libplist cannot read the input.
bool libplistDecode(const std::string& input, bool binary);
