"""Builds update images (.swu) for the dry-run update daemon of the sandbox:
a cpio archive ("newc" with checksums, the form SWUpdate reads) of
sw-description, its CMS signature (openssl cms -sign) and the payloads.
Nothing made here is kept in the tree: keys and images are made at test time.

    swu.py keys DIR                         test key and certificate (DIR/key.pem, DIR/cert.pem)
    swu.py image OUT --key K --cert C [--kind signed|unsigned|tampered|module|device] [--size N]
"""
import argparse
import hashlib
import os
import subprocess
import tempfile

HARDWARE = "1.0"  # the daemon runs with -H pdu:1.0
KINDS = ("signed", "unsigned", "tampered", "module", "device")


def make_keys(folder):
    """A self-signed test certificate that may sign CMS (e-mail protection)."""
    os.makedirs(folder, exist_ok=True)
    key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "30", "-subj", "/CN=pdu-test", "-addext", "extendedKeyUsage=emailProtection",
                    "-addext", "keyUsage=digitalSignature"], check=True, capture_output=True)
    return key, cert


def _cpio_member(name, data):
    head = "070702%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X" % (
        0, 0o100644, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name) + 1, sum(data) & 0xFFFFFFFF)
    out = bytearray(head.encode() + name.encode() + b"\0")
    out += b"\0" * (-len(out) % 4)
    out += data
    out += b"\0" * (-len(out) % 4)
    return bytes(out)


def _payload(size, seed):
    """size bytes that differ from image to image and compress badly."""
    block = hashlib.sha512(seed.encode()).digest() * 64
    reps, rest = divmod(size, len(block))
    return block * reps + block[:rest]


def build(out, key=None, cert=None, kind="signed", size=64 * 1024, pad=False):
    """Writes the image to out; returns its size. pad: to a multiple of 512
    bytes, as cpio writes archives. The daemon stops reading at the trailer
    and closes the channel, so a client may still be writing the padding:
    Debian's swupdate-client then reports a failure."""
    if kind not in KINDS:
        raise ValueError(kind)
    names = {"module": "mdu.bin", "device": "device.bin"}
    payload_name = names.get(kind, "rootfs.img")
    payload = _payload(size, kind + str(size))
    description = (
        'software = { version = "9.9.9"; hardware-compatibility: [ "%s" ]; images: ( '
        '{ filename = "%s"; type = "raw"; device = "/dev/null"; sha256 = "%s"; } ); };\n'
        % (HARDWARE, payload_name, hashlib.sha256(payload).hexdigest())).encode()
    members = [("sw-description", description)]
    if kind != "unsigned":
        with tempfile.TemporaryDirectory() as tmp:
            desc = os.path.join(tmp, "sw-description")
            with open(desc, "wb") as f:
                f.write(description)
            subprocess.run(["openssl", "cms", "-sign", "-in", desc, "-out", desc + ".sig", "-signer", cert,
                            "-inkey", key, "-outform", "DER", "-nosmimecap", "-binary"], check=True)
            with open(desc + ".sig", "rb") as f:
                signature = f.read()
        if kind == "tampered":
            # Signed, then changed: the signature no longer covers the text.
            members[0] = ("sw-description", description.replace(b"9.9.9", b"9.9.8"))
        members.append(("sw-description.sig", signature))
    members.append((payload_name, payload))
    members.append(("TRAILER!!!", b""))
    with open(out, "wb") as f:
        for name, data in members:
            f.write(_cpio_member(name, data))
        if pad:
            f.write(b"\0" * (-f.tell() % 512))
        return f.tell()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="what", required=True)
    k = sub.add_parser("keys")
    k.add_argument("dir")
    i = sub.add_parser("image")
    i.add_argument("out")
    i.add_argument("--key")
    i.add_argument("--cert")
    i.add_argument("--kind", choices=KINDS, default="signed")
    i.add_argument("--size", type=int, default=64 * 1024)
    a = p.parse_args()
    if a.what == "keys":
        print(*make_keys(a.dir))
    else:
        print(build(a.out, a.key, a.cert, a.kind, a.size))


if __name__ == "__main__":
    main()
