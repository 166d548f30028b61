#!/usr/bin/python3
"""The gallery sample end to end: examples/gallery, the packages React Native applications are
written with (native-stack and bottom-tabs navigation over react-native-screens, react-native-svg,
react-native-vector-icons, react-native-paper, gesture-handler, async-storage, zustand, reanimated,
flash-list), bundled by
scripts/bundle-app.sh and run in the program's real window under Xvfb through WebKitWebDriver,
against the simulated Q5. Each package's main path works, a value stored before a restart is read
back after it, and the page logs no error and no refused navigation.

    xvfb-run -a gallery_e2e.py --app DIR --sim PATH --shots DIR
"""
import argparse
import os
import re
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_e2e import Failure, Stack, Unfinished, limit_run, step, wait_for  # noqa: E402

# What the page must never log (the host's debug log, Pandrel-Host).
FAULTS = re.compile(r"page (error|uncaught|unhandledrejection)|refused navigation")

SHOWN = "const e = document.querySelector(arguments[0]); return e !== null && e.getClientRects().length > 0;"


def shown(driver, testid):
    return driver.script(SHOWN, f'[data-testid="{testid}"]')


def start(stack):
    driver = stack.driver
    driver.start(os.path.join(stack.args.app, "pandrel"))
    platform = wait_for("the gallery to start", lambda: driver.text("platform"))
    if platform != "Gallery on windows":
        raise Failure(f"the application's own code should see Platform.OS windows: {platform!r}")


def gallery(stack, shots):
    driver = stack.driver
    start(stack)
    step("started; the application's code sees windows")

    driver.click("open-details")
    wait_for("the details screen pushed", lambda: shown(driver, "details"))
    driver.click("back")
    wait_for("the details screen popped", lambda: not shown(driver, "details") and shown(driver, "home"))
    step("native-stack: pushed and popped")

    driver.click("tab-draw")
    wait_for("the drawing tab", lambda: shown(driver, "drawing-screen"))
    circle = wait_for("the SVG circle drawn", lambda: driver.script(
        "const c = document.querySelector('[data-testid=\"drawing-screen\"] svg circle');"
        "return c && c.getBoundingClientRect().width;"))
    if round(circle) != 48:
        raise Failure(f"the circle of radius 24 is {circle} wide")
    step("bottom-tabs: switched; react-native-svg: drawn")
    wait_for("Reanimated's bar grown to 120", lambda: driver.script(
        "const bar = document.querySelector('[data-testid=\"grows\"]');"
        "return bar && Math.round(bar.getBoundingClientRect().width) === 120;"))
    wait_for("FlashList's rows", lambda: driver.texts('[data-testid^="row-"]') == ["first", "second", "third"])
    step("react-native-reanimated: animated; @shopify/flash-list: listed")

    font = wait_for("the icon font loaded", lambda: driver.script(
        "const icon = document.querySelector('[data-testid=\"icon\"]');"
        "const faces = [...document.fonts].filter(f => f.family.replace(/\"/g, '') === 'MaterialCommunityIcons');"
        "if (!icon) return null;"
        "const family = getComputedStyle(icon).fontFamily;"
        "return faces.some(f => f.status === 'loaded') && family.includes('MaterialCommunityIcons')"
        "  ? [family, icon.innerText.codePointAt(0)] : null;"))
    if font[1] < 0xE000:
        raise Failure(f"the icon is not a glyph of the icon font's private area: {font!r}")
    # Paper's Surface draws the shadow on the element around the one with the testID.
    shadow = driver.script(
        "const card = document.querySelector('[data-testid=\"card\"]');"
        "return card && [card, card.parentElement].map(e => getComputedStyle(e).boxShadow)"
        "  .find(s => s !== 'none') || null;")
    if not shadow:
        raise Failure("react-native-paper's card has no shadow")
    step(f"vector-icons: glyph U+{font[1]:04X} in {font[0]}; paper: card shadow {shadow}")
    driver.screenshot(os.path.join(shots, "gallery-draw.png"))

    driver.click("tab-store")
    wait_for("the storage tab", lambda: driver.text("saved") == "none")
    driver.click("tap")
    driver.click("tap")
    wait_for("two taps counted", lambda: driver.text("taps") == "2")
    driver.click("save")
    wait_for("the count stored", lambda: driver.text("saved") == "2")
    step("gesture-handler: taps handled; zustand: counted; async-storage: stored")

    driver.end()
    wait_for("the program to end", lambda: not stack.program_running(), timeout=30)
    start(stack)
    driver.click("tab-store")
    wait_for("the stored count after the restart", lambda: (lambda t: t == "2" or Unfinished(t))(driver.text("saved")))
    step("async-storage: the count read back after a restart")

    with open(os.path.join(stack.dir, "driver.log"), errors="replace") as f:
        faults = [line.strip() for line in f if FAULTS.search(line)]
    if faults:
        raise Failure("the page logged:\n" + "\n".join(faults[:10]))
    step("no console error, no refused navigation")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--app", required=True, help="the gallery sample's application directory")
    parser.add_argument("--sim", required=True, help="the pandrel-sim executable")
    parser.add_argument("--shots", required=True, help="where the screenshot goes")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("no DISPLAY: run this under xvfb-run -a")
    os.makedirs(args.shots, exist_ok=True)
    # The page's console reaches the log, which the test reads.
    os.environ["G_MESSAGES_DEBUG"] = "Pandrel-Host"

    limit_run()
    try:
        with Stack(args) as stack:
            gallery(stack, args.shots)
    except Failure as why:
        print(f"FAILED gallery: {why}")
        sys.exit(1)
    finally:
        signal.alarm(0)
    print("PASSED gallery")


if __name__ == "__main__":
    main()
