"""Pair-record certificates as a phone and its host exchange them, and the signature check a
phone makes on the host's certificate.

Pairing produces a root certificate, a host certificate and a device certificate, all with
empty subject and issuer names; the root signs the other two. OpenSSL's chain verification
takes such certificates for self-signed and refuses them, so the signature is checked here by
hand: RSA PKCS#1 v1.5 under the root's public key, straight from the DER.
"""

import hashlib
import os
import subprocess
import tempfile

_ROOT_EXT = """[ext]
basicConstraints = critical,CA:TRUE
subjectKeyIdentifier = hash
authorityKeyIdentifier = none
"""
_LEAF_EXT = """[ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
subjectKeyIdentifier = hash
authorityKeyIdentifier = none
"""
# `openssl req` would otherwise add the extensions of the system configuration.
_REQ_CONF = """[req]
distinguished_name = dn
prompt = no
[dn]
"""


def _run(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _read(path):
    with open(path, "rb") as f:
        return f.read()


class CertSet:
    """root, host and device PEM certificates and keys, all with empty names."""

    def __init__(self, root_cert, root_key, host_cert, host_key, device_cert, device_key):
        self.root_cert = root_cert
        self.root_key = root_key
        self.host_cert = host_cert
        self.host_key = host_key
        self.device_cert = device_cert
        self.device_key = device_key


def make_certs(workdir, bits=2048):
    d = tempfile.mkdtemp(prefix="certs-", dir=workdir)
    for name, text in (("root.ext", _ROOT_EXT), ("leaf.ext", _LEAF_EXT), ("req.cnf", _REQ_CONF)):
        with open(os.path.join(d, name), "w") as f:
            f.write(text)
    for who in ("root", "host", "device"):
        _run("genrsa", "-out", who + ".key", str(bits), cwd=d)
    _run("req", "-new", "-config", "req.cnf", "-key", "root.key", "-subj", "/", "-out", "root.csr", cwd=d)
    _run("x509", "-req", "-in", "root.csr", "-signkey", "root.key", "-days", "3650", "-sha1",
         "-set_serial", "0", "-extfile", "root.ext", "-extensions", "ext", "-out", "root.pem", cwd=d)
    for serial, who in ((1, "host"), (2, "device")):
        _run("req", "-new", "-config", "req.cnf", "-key", who + ".key", "-subj", "/", "-out", who + ".csr", cwd=d)
        _run("x509", "-req", "-in", who + ".csr", "-CA", "root.pem", "-CAkey", "root.key", "-days", "3650",
             "-sha1", "-set_serial", str(serial), "-extfile", "leaf.ext", "-extensions", "ext",
             "-out", who + ".pem", cwd=d)
    return CertSet(*(_read(os.path.join(d, n)) for n in
                     ("root.pem", "root.key", "host.pem", "host.key", "device.pem", "device.key")))


def pem_to_der(pem):
    import base64
    text = pem.decode() if isinstance(pem, bytes) else pem
    body = text.split("-----BEGIN CERTIFICATE-----", 1)[1].split("-----END CERTIFICATE-----", 1)[0]
    return base64.b64decode("".join(body.split()))


# --- a minimal DER walker: enough for certificates and RSA public keys ---

def _tlv(b, i):
    """(tag, start of content, end of content) of the element at i."""
    tag = b[i]
    n = b[i + 1]
    j = i + 2
    if n & 0x80:
        count = n & 0x7F
        n = int.from_bytes(b[j:j + count], "big")
        j += count
    return tag, j, j + n


def _children(b, start, end):
    out = []
    i = start
    while i < end:
        tag, s, e = _tlv(b, i)
        out.append((tag, i, s, e))
        i = e
    return out


_DIGESTS = {
    "2a864886f70d010105": ("sha1", bytes.fromhex("3021300906052b0e03021a05000414")),
    "2a864886f70d01010b": ("sha256", bytes.fromhex("3031300d060960864801650304020105000420")),
    "2a864886f70d01010c": ("sha384", bytes.fromhex("3041300d060960864801650304020205000430")),
    "2a864886f70d01010d": ("sha512", bytes.fromhex("3051300d060960864801650304020305000440")),
}


def _rsa_public_key(cert_der):
    _, s, e = _tlv(cert_der, 0)
    tbs = _children(cert_der, s, e)[0]
    fields = _children(cert_der, tbs[2], tbs[3])
    if fields[0][0] == 0xA0:  # explicit version
        fields = fields[1:]
    spki = fields[5]
    _, bit_s, bit_e = _children(cert_der, spki[2], spki[3])[1][1:]
    key = cert_der[bit_s + 1:bit_e]  # skip the unused-bits byte
    _, ks, ke = _tlv(key, 0)
    (_, _, ns, ne), (_, _, es, ee) = _children(key, ks, ke)[:2]
    return int.from_bytes(key[ns:ne], "big"), int.from_bytes(key[es:ee], "big")


def signed_by(cert_der, issuer_der):
    """True when cert_der carries a valid RSA PKCS#1 v1.5 signature by issuer_der's key."""
    try:
        _, s, e = _tlv(cert_der, 0)
        tbs, alg, sig = _children(cert_der, s, e)[:3]
        tbs_bytes = cert_der[tbs[1]:tbs[3]]
        oid_tag, os_, oe = _tlv(cert_der, alg[2])
        oid = cert_der[os_:oe].hex()
        if oid_tag != 0x06 or oid not in _DIGESTS:
            return False
        hash_name, prefix = _DIGESTS[oid]
        signature = cert_der[sig[2] + 1:sig[3]]
        n, exp = _rsa_public_key(issuer_der)
        k = (n.bit_length() + 7) // 8
        if len(signature) != k:
            return False
        em = pow(int.from_bytes(signature, "big"), exp, n).to_bytes(k, "big")
        digest = prefix + hashlib.new(hash_name, tbs_bytes).digest()
        expected = b"\x00\x01" + b"\xff" * (k - len(digest) - 3) + b"\x00" + digest
        return em == expected
    except (IndexError, ValueError):
        return False
