"""Debian's bluetoothctl against the sim: scan, connect, select 0x1F1F, notify on, write."""
import os
import pty
import re
import select
import sys
import time

ADDRESS = "C4:7C:8D:6A:3A:7C"
RXTX = "00001f1f-0000-1000-8000-00805f9b34fb"
ANSI = re.compile(r"\x1b\[[0-9;]*[A-Za-z]|\x01|\x02|\r")

pid, fd = pty.fork()
if pid == 0:
    os.execvp("bluetoothctl", ["bluetoothctl"])

output = ""


def expect(pattern, timeout=10.0):
    """Reads until `pattern` shows up in the output; fails the test after `timeout` seconds."""
    global output
    deadline = time.monotonic() + timeout
    while True:
        match = re.search(pattern, output)
        if match:
            output = output[match.end():]
            return match
        left = deadline - time.monotonic()
        if left <= 0:
            sys.exit(f"bluetoothctl: no {pattern!r} in:\n{output}")
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            try:
                output += ANSI.sub("", os.read(fd, 4096).decode(errors="replace"))
            except OSError:
                sys.exit(f"bluetoothctl ended; no {pattern!r} in:\n{output}")


def send(line):
    os.write(fd, (line + "\n").encode())


try:
    expect(r"Agent registered")
    send("scan on")
    expect(r"Device " + ADDRESS + r" QL_Q5-3A7C")
    send("scan off")
    expect(r"Discovery stopped")
    send("connect " + ADDRESS)
    expect(r"Connection successful")
    expect(r"ServicesResolved: yes")
    send("menu gatt")
    send("select-attribute " + RXTX)
    expect(r"char0011\]")
    send("notify on")
    expect(r"Notify started")
    send('write "0x51 0x35 0x02"')
    expect(r"51 35 02")
    send("back")
    send("disconnect " + ADDRESS)
    expect(r"Successful disconnected")
    send("quit")
    print("bluetoothctl: scan, connect, notify and write worked")
finally:
    try:
        os.kill(pid, 9)
    except ProcessLookupError:
        pass
