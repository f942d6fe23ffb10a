#!/usr/bin/python3
"""The launchctl stand-in's messenger: hands its arguments to the launchd
stand-in (launchd.py) and gives back its answer on the same streams, with the
same exit status."""

import json
import os
import socket
import sys

connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
try:
    connection.connect("/var/run/qm-launchd/socket")
except OSError as error:
    sys.stderr.write("launchctl: cannot reach launchd: %s\n" % error)
    sys.exit(1)
arguments = [os.fsdecode(a) for a in sys.argv[1:]]
connection.sendall(json.dumps(arguments).encode() + b"\n")
data = b""
while True:
    chunk = connection.recv(65536)
    if not chunk:
        break
    data += chunk
reply = json.loads(data)
sys.stdout.buffer.write(reply["out"].encode("utf-8", "surrogateescape"))
sys.stderr.buffer.write(reply["err"].encode("utf-8", "surrogateescape"))
sys.exit(reply["status"])
