#!/usr/bin/python3
"""Asks the running orvinta one question as a browser does: starts the host
that an installed native-messaging manifest names, with the manifest's
allowed origin as its one argument, writes one framed request (a 4-byte
little-endian length, then JSON) and prints the reply's JSON on one line.

    browser.py MANIFEST ENVIRONMENT COMMAND [REGION]
"""
import json
import os
import struct
import subprocess
import sys
import uuid


def main(argv):
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    manifest_path, environment, command = argv[1], argv[2], argv[3]
    with open(manifest_path, encoding="utf-8") as f:
        manifest = json.load(f)
    host = manifest["path"]
    origins = manifest["allowed_origins"]
    # The manifest names the installed program; under a DESTDIR, its copy there.
    root = os.environ.get("INSTALLED_ROOT", "")
    request = {"v": 1, "id": str(uuid.uuid4()), "environment": environment, "command": command}
    if len(argv) > 4:
        request["region"] = argv[4]
    payload = json.dumps(request).encode()
    frame = struct.pack("<I", len(payload)) + payload
    done = subprocess.run([root + host, origins[0]], input=frame, capture_output=True, timeout=120,
                          cwd=os.path.dirname(root + host))
    reply = done.stdout
    if done.returncode != 0 or len(reply) < 4:
        print(f"host {root + host} ended {done.returncode} with {len(reply)} bytes: {done.stderr.decode(errors='replace')}",
              file=sys.stderr)
        return 1
    (length,) = struct.unpack("<I", reply[:4])
    body = json.loads(reply[4:4 + length])
    print(json.dumps(body, ensure_ascii=False, separators=(",", ":")))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
