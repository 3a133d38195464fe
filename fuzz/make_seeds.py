#!/usr/bin/env python3
"""Writes the seed corpus of the property-list fuzz targets (fuzz/corpus/plist_*).

The seeds are small documents that reach every kind of value and every syntax the readers
know, so that the fuzzer starts from inputs that get deep into the code. Run it again after
changing it; the files are kept in the repository.
"""

import datetime
import os
import plistlib
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(folder, name, data):
    path = os.path.join(HERE, "corpus", folder, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def binary_document(objects, top=0, ref_size=1, offset_size=1):
    """A bplist00 document from raw object bytes, for what plistlib does not write."""
    body = b"bplist00"
    offsets = []
    for obj in objects:
        offsets.append(len(body))
        body += obj
    table = len(body)
    for o in offsets:
        body += o.to_bytes(offset_size, "big")
    body += bytes(6) + bytes([offset_size, ref_size])
    body += struct.pack(">QQQ", len(objects), top, table)
    return body


def binary_seeds():
    shared = ["shared", "shared"]
    device = {
        "MessageType": "Result", "Number": 0,
        "DeviceList": [{"DeviceID": 3, "MessageType": "Attached",
                        "Properties": {"ConnectionType": "USB", "DeviceID": 3, "LocationID": 0,
                                       "ProductID": 4776, "SerialNumber": "00008030-001A2B3C4D5E6F7A"}}],
    }
    every_kind = {
        "bool": [True, False], "int": [0, -1, 255, 65536, 2**31, -(2**63), 2**63 - 1, 2**64 - 1],
        "real": [0.5, -1e300, float("inf")], "date": datetime.datetime(2024, 3, 5, 7, 8, 9),
        "data": b"\x00\x01\xfe\xff", "ascii": "hello", "utf16": "\u041f\u0440\u0438 \U0001F600",
        "uid": plistlib.UID(7), "empty": [{}, [], "", b""], "shared": [shared, shared],
    }
    write("plist_binary", "device_list", plistlib.dumps(device, fmt=plistlib.FMT_BINARY))
    write("plist_binary", "every_kind", plistlib.dumps(every_kind, fmt=plistlib.FMT_BINARY))
    write("plist_binary", "long_string", plistlib.dumps(["x" * 300, b"y" * 20], fmt=plistlib.FMT_BINARY))
    # A set, a 4-byte real, a null, a 16-byte integer and a lone surrogate in UTF-16.
    write("plist_binary", "hand_made", binary_document([
        b"\xC5\x01\x02\x03\x04\x05",
        b"\x22" + struct.pack(">f", 1.5),
        b"\x00",
        b"\x14" + bytes(8) + b"\xff" * 8,
        b"\x62\xd8\x3d\x00\x41",
        b"\x33" + struct.pack(">d", -1.5),
    ]))
    # Nested arrays with two-byte references and offsets.
    nested = [b"\xA0"] + [b"\xA1" + i.to_bytes(2, "big") for i in range(40)]
    write("plist_binary", "nested", binary_document(nested, top=40, ref_size=2, offset_size=2))


XML_HEAD = (b'<?xml version="1.0" encoding="UTF-8"?>\n'
            b'<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" '
            b'"http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n<plist version="1.0">\n')


def xml_seeds():
    write("plist_xml", "lockdown", XML_HEAD + b"""<dict>
\t<key>Label</key><string>kelvane</string>
\t<key>Request</key><string>QueryType</string>
\t<key>Result</key><string>Success</string>
\t<key>Value</key><dict><key>ProductVersion</key><string>17.4</string><key>Count</key><integer>-12</integer></dict>
</dict>
</plist>
""")
    write("plist_xml", "every_kind", plistlib.dumps({
        "bool": [True, False], "int": [0, -(2**63), 2**64 - 1], "real": [0.5, 1e-300, float("nan")],
        "date": datetime.datetime(2024, 3, 5, 7, 8, 9), "data": b"Hello, world" * 3,
        "text": "<&> \"quoted\" \u041f\u0440\u0438 \U0001F600", "empty": [{}, [], "", b""],
    }))
    write("plist_xml", "syntax", XML_HEAD + b"""<!-- comment --><?pi data?>
<dict xmlns:p="urn:p">
<p:key a="1" b='2' c=bare d>k&amp;&lt;&#65;&#x1F600;&nbsp;&bad</p:key><string><![CDATA[<raw>]]>\r\n</string>
<key>date</key><date>2024-03-05T09:08:09.5+02:00</date>
<key>data</key><data>SGVs
  bG8=</data>
<key>real</key><real> +1.5e3 </real>
<key>unknown</key><foo><bar/>text</foo>
<key>t</key><true>skipped</true>
</dict>
</plist>
""")
    write("plist_xml", "lenient", b"<plist><array><string>open<dict><key>a</key><integer>1</array></plist>")
    write("plist_xml", "doctype", b'<!DOCTYPE plist [ <!ENTITY x "<y>"> <!-- > --> ]><plist><array/></plist>')
    write("plist_xml", "nested", b"<plist>" + b"<array>" * 30 + b"<false/>" + b"</array>" * 30 + b"</plist>")


if __name__ == "__main__":
    binary_seeds()
    xml_seeds()
