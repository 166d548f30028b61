#!/usr/bin/python3
"""The echo sample end to end: examples/echo, bundled by scripts/bundle-app.sh as any React Native
application is, in the program's real window under Xvfb, driven through WebKitWebDriver against
the simulated Q5: its Windows file and its image are there, a scan lists the Q5, a click connects,
a line typed comes back as the device's echo. With --bluez5-mock the same against python-dbusmock's
bluez5 template (tests/ble/bluez/bluez5_mock.py), a BlueZ that is not ours, in place of the sim.

    xvfb-run -a echo_e2e.py --app DIR (--sim PATH | --bluez5-mock PATH) --shots DIR
"""
import argparse
import os
import signal
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_e2e import Failure, Stack, limit_run, step, wait_for  # noqa: E402


def echo(stack, shot):
    driver = stack.driver
    driver.start(os.path.join(stack.args.app, "pandrel"))
    banner = wait_for("the sample to start", lambda: driver.text("platform"))
    if banner != "Echo on windows":
        raise Failure(f"Banner.windows.tsx was not the one bundled, or Platform.OS is not windows: {banner!r}")
    # The required image, served from the bundle's assets.
    wait_for("the logo to load", lambda: driver.script(
        "const i = document.querySelector('[data-testid=\"logo\"] img');"
        "return i !== null && i.complete && i.naturalWidth === 32;"))
    step("started: Banner.windows.tsx and the logo")

    driver.click("scan")
    device = wait_for("the sim's Q5 in the list", lambda: [
        d for d in driver.script(
            "return [...document.querySelectorAll('[data-testid^=\"device-\"]')]"
            ".map(e => [e.dataset.testid.slice(7), e.innerText]);")
        if d[1].startswith("QL_Q5")])[0]
    name = device[1].splitlines()[0]
    step(f"found {name} ({device[0]})")

    driver.click(f"device-{device[0]}")
    wait_for("the connection", lambda: driver.text("link") == f"Connected to {name}", timeout=30)
    step("connected")

    line = "hello, Q5 ü"
    driver.type("command", line)
    driver.click("send")
    wait_for("the echo", lambda: line in driver.texts('[data-testid="echo"]'))
    # Cleared once the write is answered, which may come after its echo.
    wait_for("the command box to clear", lambda: driver.value("command") == "")
    step("echoed")
    driver.screenshot(shot)

    # Bluetooth switched off under a scan: the sample's Scan button is back, and it says why.
    driver.click("scan")
    wait_for("the scan", lambda: (driver.text("scan") or "").strip() == "Stop scan")
    stack.set_powered(False)
    said = wait_for("the scan shown as stopped", lambda: (driver.text("scan") or "").strip() == "Scan" and (
        lambda t: t if t in ("Scanning stopped: The Bluetooth adapter hci0 was powered off.",
                             "The device dropped the link") else None)(driver.text("link")))
    step(f"Bluetooth switched off: {said}")


# Started by scripts/start-sim.sh as it starts the sim: `--bus ADDRESS`, "ready" once org.bluez is
# on the bus, and the mock ended with it.
MOCK_AS_SIM = """#!/bin/sh
DBUS_SYSTEM_BUS_ADDRESS="$2" /usr/bin/python3 "$0.py" &
mock=$!
trap 'kill $mock' TERM
until gdbus call --address "$2" --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \\
    --method org.freedesktop.DBus.NameHasOwner org.bluez 2>/dev/null | grep -q true; do
  kill -0 $mock || exit 1
  sleep 0.1
done
echo ready
wait $mock
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--app", required=True, help="the echo sample's application directory")
    bluez = parser.add_mutually_exclusive_group(required=True)
    bluez.add_argument("--sim", help="the pandrel-sim executable")
    bluez.add_argument("--bluez5-mock", help="bluez5_mock.py, to run in place of the sim")
    parser.add_argument("--shots", required=True, help="where the screenshot goes")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("no DISPLAY: run this under xvfb-run -a")
    os.makedirs(args.shots, exist_ok=True)

    limit_run()
    with tempfile.TemporaryDirectory(prefix="pandrel-echo-") as folder:
        if args.bluez5_mock:
            args.sim = os.path.join(folder, "bluez5-mock")
            with open(args.sim, "w") as f:
                f.write(MOCK_AS_SIM)
            os.chmod(args.sim, 0o700)
            os.symlink(os.path.abspath(args.bluez5_mock), args.sim + ".py")
        try:
            with Stack(args) as stack:
                echo(stack, os.path.join(args.shots, "echo-bluez5-mock.png" if args.bluez5_mock else "echo.png"))
        except Failure as why:
            print(f"FAILED echo: {why}")
            sys.exit(1)
        finally:
            signal.alarm(0)
    print("PASSED echo")


if __name__ == "__main__":
    main()
