#!/usr/bin/python3
"""The echo sample end to end: examples/echo, bundled by scripts/bundle-app.sh as any React Native
application is, in the program's real window under Xvfb, driven through WebKitWebDriver against
the simulated Q5: its Windows file and its image are there, a scan lists the Q5, a click connects,
a line typed comes back as the device's echo.

    xvfb-run -a echo_e2e.py --app DIR --sim PATH --shots DIR
"""
import argparse
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_e2e import Failure, RUN_SECONDS, Stack, step, wait_for  # noqa: E402


def echo(stack, shots):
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
    if driver.value("command") != "":
        raise Failure("the command box was not cleared after sending")
    step("echoed")
    driver.screenshot(os.path.join(shots, "echo.png"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--app", required=True, help="the echo sample's application directory")
    parser.add_argument("--sim", required=True, help="the pandrel-sim executable")
    parser.add_argument("--shots", required=True, help="where the screenshot goes")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("no DISPLAY: run this under xvfb-run -a")
    os.makedirs(args.shots, exist_ok=True)

    def out_of_time(*_):
        raise Failure(f"the run took longer than {RUN_SECONDS} s")

    def stopped(signum, _):
        raise Failure(f"stopped by signal {signum}")

    signal.signal(signal.SIGALRM, out_of_time)
    signal.signal(signal.SIGTERM, stopped)
    signal.signal(signal.SIGINT, stopped)
    signal.alarm(RUN_SECONDS)
    try:
        with Stack(args) as stack:
            echo(stack, args.shots)
    except Failure as why:
        print(f"FAILED echo: {why}")
        sys.exit(1)
    finally:
        signal.alarm(0)
    print("PASSED echo")


if __name__ == "__main__":
    main()
