#!/usr/bin/python3
"""Reload on save with scripts/dev.sh, on a copy of the echo sample: 10 saves of a changed text, each
timed from the save until the window shows the new text (WebDriver asks the page every few
milliseconds), as median and worst, with the rebuild's share (what dev.sh says it took), against
the reference of the same run: dev.sh's start until the window first shows the sample (what
restarting would cost at least).

    tests/support/with-display.sh /usr/bin/python3 bench/dev_reload_bench.py [--built BUILD_DIR]
"""
import argparse
import os
import re
import signal
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from console_e2e import Failure, limit_run, processes  # noqa: E402
from dev_e2e import Run, banner, copy_echo, environment, save  # noqa: E402

SAVES = 10


def until_shown(driver, text, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if banner(driver) == text:
            return time.monotonic()
        time.sleep(0.005)
    raise Failure(f"the window did not show {text!r}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--built", default=os.path.join(ROOT, "build"), help="the build tree (default build/)")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("no DISPLAY: run this under tests/support/with-display.sh")
    limit_run()
    with tempfile.TemporaryDirectory(prefix="pandrel-dev-bench-") as folder:
        app = copy_echo(ROOT, folder)
        run = Run(folder, environment(folder))
        dev_pid = None
        try:
            started = time.monotonic()
            run.start(os.path.join(ROOT, "scripts", "dev.sh"), ["--built", os.path.abspath(args.built), app])
            first = until_shown(run.driver, "Echo on windows", timeout=60) - started
            dev_pid = next(pid for pid, p in processes().items() if "scripts/dev.sh" in p.command)
            banner_file = os.path.join(app, "Banner.windows.tsx")
            reloads = []
            shown = "Echo on"
            for n in range(SAVES):
                text = f"Echo {n} on"
                saved = time.monotonic()
                save(banner_file, shown, text)
                reloads.append(until_shown(run.driver, f"{text} windows") - saved)
                shown = text
            builds = [int(m) for m in re.findall(r"^dev: built in (\d+) ms, reloading$", "\n".join(run.lines()), re.M)]
        finally:
            if dev_pid is not None:
                os.kill(dev_pid, signal.SIGTERM)
            run.close()
            signal.alarm(0)
    median, worst = statistics.median(reloads), max(reloads)
    print(f"reload after a save ({SAVES} saves): median {median * 1000:.0f} ms, worst {worst * 1000:.0f} ms "
          f"(target 1000 ms: {'met' if worst < 1 else 'MISSED'})")
    if builds:
        print(f"  of which the rebuild: median {statistics.median(builds):.0f} ms, worst {max(builds)} ms")
    print(f"reference, dev.sh's start until the window shows the sample: {first * 1000:.0f} ms")
    print(f"ratio reload / start: median {median / first:.2f}, worst {worst / first:.2f}")


if __name__ == "__main__":
    main()
