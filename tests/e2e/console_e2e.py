#!/usr/bin/python3
"""The Q5 console end to end: the staged program in its real window under Xvfb, driven through
WebKitWebDriver (clicks and keys go in as the window's own input events), against the simulated
Q5 on a private bus. File choosers are real GTK dialogs, driven with xdotool.

    xvfb-run -a console_e2e.py --app DIR --sim PATH --shots DIR SCENARIO

SCENARIO
  console    scan, connect, a command and its notification, a firmware update to 100 %, a
             setting kept across a restart, the fonts tab
  wallpaper  a picture converted and previewed; skipped (exit 77) while the program has no
             image converter
  longlog    5,000 log rows in each channel; 60 keys typed quickly go to the command box and
             Enter sends exactly them
  upload     the picture sent to the sim, cut off by a lost link and resumed; the sim's PNG of
             what it received is the preview pixel for pixel, also after a restart
  locked     without PANDREL_ALLOW_AUTOMATION no WebDriver session gets the window
  link       a link the sim drops shows "Connection lost", idle and mid-update; Reconnect, and the
             update resumes from the device's count
  input      the scan list keeps its order while signals swing; Enter, Up, Enter sends twice; a
             refused command is an error, not a lost link
  firmware   a command and its answer outlive a 5,000-acknowledgement update; an update whose
             acknowledgements do not match ends as a failure
  layout     800 x 600 and 1080 x 800, connected and lost, every tab: element boxes inside the
             window, none overlapping or cut off, nothing scrolling sideways without need
  close      closing during an update asks in the host's own dialog, and the update goes on while
             it asks; Keep running, Quit anyway
             (the program on its own: a WebDriver session answers such questions itself)
  cancel     a cancelled connect by address says it was cancelled
  quiet      a quiet device is checked after 6, 12 and 24 s of quiet, then every 30 s; its dropped
             link is seen at once and comes back by itself
  dark       on a dark desktop (a dark GTK theme) the console is drawn dark
  darkpref   the same where only the desktop's colour-scheme preference says dark
  device     the Device tab: signal and battery plots, the firmware version, a known device
             connected in one click after a restart
  restart    quit mid-update, start again, the same file: "Resume from byte N", and it finishes
  refused    a firmware write refused with ATT error 0x80 fails the update naming it; the link stays
  keys       the keys from text fields, Escape; a mistyped address keeps the link; the command box
             empties on send

Each run has its own bus, sim, driver and data folders, and ends them all, also on failure or
when its time is up. Screenshots of the main states go to --shots.
"""
import argparse
import base64
import collections
import json
import os
import random
import shutil
import shlex
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SKIP = 77
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
# The whole run, kept under CTest's limit so that this script always gets to clean up itself.
RUN_SECONDS = 240
# The run's own session bus (nothing started on demand), shared with the other tests.
SESSION_BUS_CONFIG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "session-bus.conf")


class Failure(Exception):
    pass


class Skipped(Exception):
    pass


def step(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


def wait_for(what, probe, timeout=20.0):
    """Polls `probe` until it returns something truthy, and returns that."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = probe()
        if last:
            return last
        time.sleep(0.1)
    raise Failure(f"timed out after {timeout:.0f} s waiting for {what} (last seen: {last!r})")


Process = collections.namedtuple("Process", "parent group comm command")


def processes():
    """pid -> Process of every live process (zombies left out)."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/comm") as f:
                comm = f.read().strip()
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if fields[0] != "Z":
            found[int(entry)] = Process(int(fields[1]), int(fields[2]), comm, command)
    return found


class Unfinished(str):
    """What a probe last saw, for the timeout's message, while it is not yet what is waited for."""

    def __bool__(self):
        return False


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_png(path, width, height, pixel):
    """An opaque RGB PNG; pixel(x, y) gives (r, g, b)."""
    rows = b"".join(b"\0" + bytes(c for x in range(width) for c in pixel(x, y)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class WebDriver:
    """The few W3C WebDriver commands the test needs, over HTTP."""

    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None, timeout=30):
        data = json.dumps(body if body is not None else {}).encode() if method == "POST" else None
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as reply:
                value = json.load(reply).get("value")
        except urllib.error.HTTPError as error:
            value = json.load(error).get("value") or {}
            raise Failure(f"WebDriver {method} {path}: {value.get('error')}: {value.get('message')}") from None
        except OSError as error:  # no answer in time, or none at all
            raise Failure(f"WebDriver {method} {path}: {error}") from None
        return value

    def in_session(self, method, path, body=None, timeout=30):
        return self.call(method, f"/session/{self.session}{path}", body, timeout)

    def start(self, binary, timeout=30, args=("--automation",)):
        # Prompts are the program's to answer: the driver leaves them alone.
        capabilities = {"webkitgtk:browserOptions": {"binary": binary, "args": list(args)},
                        "unhandledPromptBehavior": "ignore"}
        value = self.call("POST", "/session", {"capabilities": {"alwaysMatch": capabilities}}, timeout)
        self.session = value["sessionId"]

    def end(self):
        if self.session:
            session, self.session = self.session, None
            try:
                self.call("DELETE", f"/session/{session}", timeout=10)
            except Failure:
                pass  # the window may have closed the session already

    def script(self, source, *args):
        return self.in_session("POST", "/execute/sync", {"script": source, "args": list(args)})

    def drawn(self):
        """Returns once the page has drawn two more frames: what the last input changed is laid out."""
        self.in_session("POST", "/execute/async", {"script": "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));", "args": []})

    def element(self, testid):
        found = self.in_session("POST", "/element", {"using": "css selector", "value": f'[data-testid="{testid}"]'})
        return found[ELEMENT]

    def click(self, testid):
        self.in_session("POST", f"/element/{self.element(testid)}/click")

    def type(self, testid, keys):
        self.in_session("POST", f"/element/{self.element(testid)}/value", {"text": keys})

    def keys(self, *keys):
        """Keys pressed on whatever has the focus, as a person presses them (no element is focused first)."""
        actions = [a for k in keys for a in ({"type": "keyDown", "value": k}, {"type": "keyUp", "value": k})]
        self.in_session("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})

    def chord(self, *keys):
        """Keys held down together and let go in reverse order (Ctrl+2), on whatever has the focus."""
        actions = [{"type": "keyDown", "value": k} for k in keys] + [{"type": "keyUp", "value": k} for k in reversed(keys)]
        self.in_session("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})

    def focused(self):
        """The test id of the element with the focus, or its tag."""
        return self.script("const e = document.activeElement; return e ? (e.dataset.testid || e.tagName) : null;")

    def shown(self, testid):
        return self.script("const e = document.querySelector(arguments[0]); return !!e && e.offsetParent !== null;", f'[data-testid="{testid}"]')

    def value(self, testid):
        return self.script("const e = document.querySelector(arguments[0]); return e ? e.value : null;", f'[data-testid="{testid}"]')

    def text(self, testid):
        return self.script("const e = document.querySelector(arguments[0]); return e ? e.innerText : null;",
                           f'[data-testid="{testid}"]')

    def texts(self, css):
        return self.script("return [...document.querySelectorAll(arguments[0])].map(e => e.innerText);", css)

    def screenshot(self, path):
        # The picture is of the last frame the page drew: let it draw what it shows now first.
        self.in_session("POST", "/execute/async", {"script": """
            const done = arguments[arguments.length - 1];
            requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 100)));""", "args": []})
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.in_session("GET", "/screenshot")))
        step(f"screenshot {os.path.basename(path)}")


class Stack:
    """A private bus with the sim, data folders of its own, and WebKitWebDriver on a free port."""

    def __init__(self, args, allow_automation=True, sim_args=(), program_env=None):
        self.args = args
        self.program_env = program_env or {}
        self.sim_args = list(sim_args)
        self.dir = tempfile.mkdtemp(prefix="pandrel-e2e-")
        self.sim_env = {}
        self.driver_process = None
        self.driver = None
        self.allow_automation = allow_automation

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.__exit__(*sys.exc_info())
            raise
        return self

    def _start(self):
        self.wallpaper_png = os.path.join(self.dir, "received.png")
        sim_args = [a.replace("@DIR@", self.dir) for a in self.sim_args]
        started = subprocess.run([os.path.join(ROOT, "scripts/start-sim.sh"), *sim_args], capture_output=True, text=True,
                                 timeout=30, env=dict(os.environ, PANDREL_SIM=self.args.sim))
        if started.returncode != 0:
            raise Failure(f"the sim did not start: {started.stderr.strip()}")
        for line in started.stdout.splitlines():
            name, _, value = line.removeprefix("export ").partition("=")
            self.sim_env[name] = shlex.split(value)[0]
        home = os.path.join(self.dir, "home")
        env = dict(os.environ, **self.sim_env,
                   HOME=home,
                   LOCALAPPDATA=os.path.join(self.dir, "local"),
                   XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_CACHE_HOME=os.path.join(home, "cache"),
                   GSETTINGS_BACKEND="memory", GTK_USE_PORTAL="0", NO_AT_BRIDGE="1")
        env.update(self.program_env)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env.pop("PANDREL_ALLOW_AUTOMATION", None)
        self.env = dict(env)
        if self.allow_automation:
            env["PANDREL_ALLOW_AUTOMATION"] = "1"
        for folder in ("local", "home"):
            os.makedirs(os.path.join(self.dir, folder), mode=0o700)
        driver = shutil.which("WebKitWebDriver")
        if not driver:
            raise Failure("WebKitWebDriver is missing (Debian package webkit2gtk-driver)")
        bus_config = os.path.join(self.dir, "session-bus.conf")
        with open(bus_config, "w") as f:
            with open(SESSION_BUS_CONFIG) as template:
                f.write(template.read().replace("@DIR@", self.dir))
        port = free_port()
        self.log = open(os.path.join(self.dir, "driver.log"), "wb")
        # Its own process group, so that the session bus, the driver, the program and the
        # program's web processes end together.
        self.driver_process = subprocess.Popen(["dbus-run-session", f"--config-file={bus_config}", "--",
                                                driver, f"--port={port}", "--host=127.0.0.1"], env=env,
                                               stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
                                               start_new_session=True)
        self.driver = WebDriver(port)
        wait_for("WebKitWebDriver to listen", lambda: self._listening(port), timeout=10)

    @staticmethod
    def _listening(port):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False

    def __exit__(self, kind, error, trace):
        # Neither the time limit nor a signal may cut the clean-up short.
        stoppers = {signal.SIGALRM, signal.SIGTERM, signal.SIGINT}
        signal.pthread_sigmask(signal.SIG_BLOCK, stoppers)
        if self.driver:
            self.driver.end()
        if self.driver_process:
            group = self.driver_process.pid
            try:
                os.killpg(group, signal.SIGTERM)
                self.driver_process.wait(timeout=5)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                pass
            # Whatever of the group is left (the program, its web processes) goes too.
            try:
                os.killpg(group, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.driver_process.wait(timeout=5)
            self.log.close()
            if kind is not None and kind is not Skipped:
                with open(os.path.join(self.dir, "driver.log"), errors="replace") as f:
                    print("--- driver and program output (last lines) ---\n" + "".join(f.readlines()[-40:]))
        if self.sim_env:
            subprocess.run([os.path.join(ROOT, "scripts/start-sim.sh"), "--stop"], timeout=30,
                           env=dict(os.environ, **self.sim_env))
        shutil.rmtree(self.dir, ignore_errors=True)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, stoppers)

    def program_running(self):
        """Whether a pandrel process of this run is there."""
        return any(p.comm == "pandrel" and p.group == self.driver_process.pid for p in processes().values())

    def sim(self, *words):
        """A call on the sim's bus with gdbus: its control interface, or a client's write."""
        done = subprocess.run(["gdbus", "call", "--address", self.sim_env["DBUS_SYSTEM_BUS_ADDRESS"], "--dest", "org.bluez",
                               *words], capture_output=True, text=True, timeout=10)
        if done.returncode != 0:
            raise Failure(f"gdbus {' '.join(words)}: {done.stderr.strip()}")
        return done.stdout

    def sim_stats(self, address=None):
        """The sim's counts for the Q5: writes, bytes written, notifications."""
        said = self.sim("--object-path", "/org/pandrel/Sim", "--method", "org.pandrel.Sim1.Stats", address or Q5_ADDRESS)
        return [int(n) for n in said.replace("uint64", "").strip(" ()\n").split(",")]

    def set_powered(self, on):
        """The adapter switched on or off, as a desktop's Bluetooth switch does."""
        self.sim("--object-path", "/org/bluez/hci0", "--method", "org.freedesktop.DBus.Properties.Set",
                 "org.bluez.Adapter1", "Powered", f"<{'true' if on else 'false'}>")

    def drop_link(self, address):
        self.sim("--object-path", "/org/pandrel/Sim", "--method", "org.pandrel.Sim1.DropLink", address)

    def open_app(self):
        for attempt in (1, 2):
            try:
                self.driver.start(os.path.join(self.args.app, "pandrel"))
                break
            except Failure as error:
                # WebKitWebDriver picks the program's inspector port by binding to port 0 and
                # letting go; a run starting at the same moment can take that port first ("Address
                # already in use", then no session). Once more, after that program has gone.
                if attempt == 2 or not any(w in str(error) for w in ("session not created", "timed out")):
                    raise
                step(f"no session ({error}); once more")
                wait_for("the program of the failed session to end", lambda: not self.program_running(), timeout=30)
        wait_for("the console to start", lambda: self.driver.text("scan-toggle"))


# --- the chooser, as a user meets it ---

SEARCH_WINDOW = os.path.join(ROOT, "tests/support/search-window.sh")


def xdotool(*words, timeout=10):
    command = [SEARCH_WINDOW, *words[1:]] if words[0] == "search" else ["xdotool", *words]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise Failure(f"xdotool {' '.join(words)} took longer than {timeout} s") from None
    if done.returncode != 0:
        raise Failure(f"xdotool {' '.join(words)} failed: {done.stderr.strip()}")
    return done.stdout.split()


def program_windows():
    try:
        return set(xdotool("search", "--onlyvisible", "--class", "pandrel"))
    except Failure:
        return set()  # xdotool fails when it finds none


def dialogs_named(title):
    try:
        return set(xdotool("search", "--onlyvisible", "--name", f"^{title}$"))
    except Failure:
        return set()  # xdotool fails when it finds none


def choose_in_dialog(driver, button, path):
    """Presses `button`, then types `path` into the chooser that opens, and Enter."""
    choose_file(lambda: driver.click(button), path)


def choose_file(press, path):
    press()
    # Found by its title: a tooltip is a window of the program's too.
    dialog = wait_for("the file chooser to open", lambda: dialogs_named("Open File"), timeout=15).pop()
    xdotool("windowfocus", "--sync", dialog)
    # "/" opens the location entry with the slash in it; the rest goes there (the chooser takes keys
    # that come before the entry's first frame), and Return after them, in order.
    xdotool("key", "slash")
    xdotool("type", "--delay", "20", path[1:], timeout=30)
    xdotool("key", "Return")
    wait_for("the file chooser to close", lambda: dialog not in program_windows(), timeout=15)


# --- scenarios ---

def console(stack, shots):
    driver = stack.driver
    firmware = os.path.join(stack.dir, "Firmware files", "q5 update.bin")
    os.makedirs(os.path.dirname(firmware))
    with open(firmware, "wb") as f:
        f.write(random.Random(5).randbytes(24 * 1024))

    stack.open_app()
    step("scan")
    driver.click("scan-toggle")
    device = wait_for("the sim's Q5 in the scan list", lambda: [
        d for d in driver.script(
            "return [...document.querySelectorAll('[data-testid^=\"device-\"]')]"
            ".map(e => [e.dataset.testid.slice(7), e.innerText]);")
        if d[1].startswith("QL_Q5")])[0]
    device_id, name = device[0], device[1].splitlines()[0]
    step(f"found {name} ({device_id})")

    # The adapter switched off under a running scan: the scan shows as stopped, with the reason.
    stack.set_powered(False)
    wait_for("the scan shown as stopped", lambda: (driver.text("scan-toggle") or "").strip() == "Scan" and
             "The Bluetooth adapter hci0 was powered off." in (driver.text("scan-status") or ""))
    stack.set_powered(True)
    # Until the program has the adapter's news, a start is refused: each press waits for its answer.
    idle = "return document.querySelector('[data-testid=\"scan-toggle\"]').getAttribute('aria-disabled') !== 'true';"
    for _ in range(200):
        driver.click("scan-toggle")
        label = wait_for("the start's answer", lambda: driver.script(idle) and driver.text("scan-toggle"))
        if label.strip() == "Stop scan":
            break
    else:
        raise Failure("the scan did not start again after the adapter came back")
    step("a scan the adapter ended shown as stopped, and started again")
    time.sleep(1)  # a few refreshes of the live list
    driver.screenshot(os.path.join(shots, "scan-list.png"))

    driver.click(f"connect-{device_id}")
    wait_for("the connection", lambda: (driver.text("link-state") or "").startswith(f"Connected to {name}"), timeout=30)
    step("connected")

    driver.type("command-input", "01 02 A0 FF")
    driver.click("send")
    echo = wait_for("the command's echo in the log", lambda: [
        row for row in driver.texts('[data-testid="log-row"]')
        if "rxtx" in row and "←" in row and "01 02 A0 FF" in row])
    step(f"notification: {' '.join(echo[0].split())}")

    # A command script through the text chooser: Windows line ends and a comment, run as commands.
    script = os.path.join(stack.dir, "Scripts", "two commands.txt")
    os.makedirs(os.path.dirname(script))
    with open(script, "wb") as f:
        f.write(b"# two commands\r\nA1 B2\r\nC3\r\n")
    choose_in_dialog(driver, "load-script", script)
    wait_for("the loaded script", lambda: driver.script(
        "return document.body.innerText.includes('two commands.txt: 2 commands');"))
    driver.click("run-script")
    wait_for("the script's last command echoed", lambda: [
        row for row in driver.texts('[data-testid="log-row"]') if "rxtx" in row and "←" in row and "C3" in row])
    step("script loaded through the text chooser and run")
    time.sleep(1.5)  # a battery reading or two in the log as well
    driver.screenshot(os.path.join(shots, "connected-log.png"))

    driver.click("tab-firmware")
    choose_in_dialog(driver, "choose-firmware", firmware)
    wait_for("the chosen firmware", lambda: (driver.text("firmware-name") or "").startswith("q5 update.bin"))
    # Select all and delete, type the new size, Enter (which saves it). Keys after a released
    # modifier in the same command are lost, hence one command each.
    for keys in ("\ue009a\ue000\ue003", "200", "\ue007"):
        driver.type("chunk-size", keys)
    wait_for("chunk size 200", lambda: driver.script(
        "return document.querySelector('[data-testid=\"chunk-size\"]').value;") == "200")
    step("firmware chosen, chunk size 200")
    driver.click("start-update")
    status = wait_for("the update to finish", lambda: (lambda s: s if s and ("done" in s or "failed" in s or "interrupted" in s) else None)(
        driver.text("firmware-status")), timeout=90)
    if not status.startswith("100 %") or "done" not in status:
        raise Failure(f"the update did not finish: {status}")
    acks = wait_for("the device's acknowledgements", lambda: (lambda a: a if a and "received" in a else None)(
        driver.text("ota-ack")))
    step(f"firmware: {status}; acknowledgements: {acks}")
    driver.screenshot(os.path.join(shots, "firmware-done.png"))

    step("closing the window")
    if not stack.program_running():
        raise Failure("no pandrel process found in the run's process group")
    driver.in_session("DELETE", "/window")
    wait_for("the program to end", lambda: not stack.program_running(), timeout=15)
    driver.end()

    step("starting again")
    stack.open_app()
    wait_for("the saved chunk size", lambda: driver.script(
        "return document.querySelector('[data-testid=\"chunk-size\"]').value;") == "200")
    wait_for("the saved last device", lambda: name in (driver.text("reconnect-last") or ""))
    step("chunk size 200 and the last device are back")

    driver.click("tab-font")
    size = wait_for("the sample font", lambda: (lambda t: t if t and t.startswith("Fonts/q5_sample.fnt1") else None)(
        driver.text("font-size")))
    step(f"font: {size}")
    driver.screenshot(os.path.join(shots, "fonts.png"))


def sunset_pixel(x, y):
    """A sky, a sun and a sea."""
    if (x - 300) ** 2 + (y - 110) ** 2 < 40 ** 2:
        return 255, 214, 90
    if y > 130:
        return 20, 70 + y // 4, 140 + y // 4
    return 250 - y, 120 + y // 3, 90 + y // 2


def choose_sunset(stack):
    """Writes the sunset picture, picks it in the Wallpaper tab's chooser; "converted" or the error shown."""
    driver = stack.driver
    picture = os.path.join(stack.dir, "Pictures", "sunset q5.png")
    os.makedirs(os.path.dirname(picture))
    # Wider than the screen, so that the crop shows.
    write_png(picture, 480, 200, sunset_pixel)
    driver.click("tab-wallpaper")
    choose_in_dialog(driver, "choose-wallpaper", picture)

    def outcome():
        if (driver.text("wallpaper-name") or "").startswith("sunset q5.png"):
            return "converted"
        errors = driver.texts('[data-testid="message-error"]')
        return errors[0] if errors else None

    return wait_for("the converted wallpaper or an error", outcome, timeout=30)


def canvas_rgba(driver, testid):
    """Every pixel of a canvas as drawn, RGBA bytes row by row."""
    return base64.b64decode(driver.script("""
        const c = document.querySelector(`[data-testid="${arguments[0]}"]`);
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let s = '';
        for (let i = 0; i < d.length; i += 8192) s += String.fromCharCode(...d.subarray(i, i + 8192));
        return btoa(s);""", testid))


def upload(stack, shots):
    """A wallpaper sent to the sim, cut off by a lost link and resumed; the sim's PNG of what it
    received is the console's preview pixel for pixel, and the console shows the device's copy."""
    driver = stack.driver
    from PIL import Image
    stack.open_app()
    result = choose_sunset(stack)
    if result != "converted":
        raise Failure(f"the wallpaper was not converted: {result}")
    driver.click("tab-console")
    connect_to(driver, "QL_Q5-3A7C")
    # Small chunks: over 5,000 writes, so that the link is surely dropped mid-upload.
    driver.click("tab-firmware")
    set_chunk_size(driver, 20)
    driver.click("tab-wallpaper")
    driver.click("send-wallpaper")
    wait_for("a third of the wallpaper acknowledged", lambda: (lambda s: s and int(s.split(" %")[0]) >= 30)(
        driver.text("wallpaper-status")), timeout=60)
    stack.drop_link(Q5_ADDRESS)
    status = wait_for("the upload to stop", lambda: (lambda s: s if s and any(w in s for w in ("interrupted", "done", "failed")) else None)(
        driver.text("wallpaper-status")), timeout=30)
    if "interrupted" not in status:
        raise Failure(f"an upload cut off by a lost link did not end as interrupted: {status} ({driver.text('wallpaper-why')})")
    if os.path.exists(stack.wallpaper_png):
        raise Failure("the sim wrote a wallpaper for an upload that was cut off")
    step(f"upload cut off: {status}")
    driver.screenshot(os.path.join(shots, "wallpaper-interrupted.png"))
    driver.click("reconnect")
    wait_for("the link back", lambda: (driver.text("link-state") or "").startswith("Connected to QL_Q5-3A7C"), timeout=30)
    resume = wait_for("the offer to resume", lambda: driver.text("resume-wallpaper"))
    step(f"offered: {resume}")
    driver.click("resume-wallpaper")
    status = wait_for("the resumed upload to end", lambda: (lambda s: s if s and any(
        w in s for w in ("done", "failed", "interrupted")) else None)(driver.text("wallpaper-status")), timeout=60)
    if not status.startswith("100 %") or "confirmed by the device" not in status:
        raise Failure(f"the resumed upload did not finish: {status} ({driver.text('wallpaper-why')})")
    step(f"resumed upload: {status}")
    if not os.path.exists(stack.wallpaper_png):
        raise Failure("the device confirmed the wallpaper, but the sim wrote no PNG")
    with Image.open(stack.wallpaper_png) as png:
        received = png.convert("RGBA")
        size = received.size
        received = received.tobytes()
    for testid in ("wallpaper-1x", "device-wallpaper"):
        shown = canvas_rgba(driver, testid)
        if size != (240, 112) or shown != received:
            differ = sum(1 for i in range(0, min(len(shown), len(received)), 4) if shown[i:i + 4] != received[i:i + 4])
            raise Failure(f"the sim's PNG ({size}) is not the console's {testid}: {differ} pixels differ")
    step("the sim's PNG of what it received is the preview, pixel for pixel (and the device's copy shown)")
    driver.screenshot(os.path.join(shots, "wallpaper-sent.png"))

    # Started again, the console asks the device which wallpaper it shows and draws that one.
    driver.in_session("DELETE", "/window")
    wait_for("the program to end", lambda: not stack.program_running(), timeout=15)
    driver.end()
    stack.open_app()
    connect_to(driver, "QL_Q5-3A7C")
    driver.click("tab-wallpaper")
    said = wait_for("the device's wallpaper after the restart", lambda: (lambda t: t if t and "confirmed" in t else None)(
        driver.text("device-wallpaper-name")), timeout=20)
    if "sunset q5.png" not in said or canvas_rgba(driver, "device-wallpaper") != received:
        raise Failure(f"after a restart the device's wallpaper is not the one it holds: {said}")
    step(f"after a restart: {said}")
    driver.screenshot(os.path.join(shots, "wallpaper-after-restart.png"))


def wallpaper(stack, shots):
    driver = stack.driver
    pixel = sunset_pixel
    stack.open_app()
    result = choose_sunset(stack)
    if "No image conversion is available." in result:
        raise Skipped("the program's platform services have no image converter yet "
                      "(\"No image conversion is available.\"); the wallpaper preview cannot appear")
    if result != "converted":
        raise Failure(f"the wallpaper was not converted: {result}")
    # The 1x canvas: every pixel drawn and opaque, and the picture scaled to cover the screen and
    # cut around its centre (by 0.56, 14 columns off each side): the sun, the sea and the sky
    # where they must be.
    drawn = driver.script("""
        const c = document.querySelector('[data-testid="wallpaper-1x"]');
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let opaque = 0;
        for (let i = 3; i < d.length; i += 4) if (d[i] === 255) opaque++;
        const at = (x, y) => [...d.slice((y * c.width + x) * 4, (y * c.width + x) * 4 + 3)];
        return {size: [c.width, c.height], opaque, sun: at(154, 62), sea: at(10, 100), sky: at(10, 10)};""")
    expected = {"sun": pixel(300, 110), "sea": pixel(18, 178), "sky": pixel(18, 18)}
    wrong = [f"{place} {drawn[place]} (expected about {list(colour)})" for place, colour in expected.items()
             if max(abs(a - b) for a, b in zip(drawn[place], colour)) > 16]
    if drawn["size"] != [240, 112] or drawn["opaque"] != 240 * 112 or wrong:
        raise Failure(f"the preview is not the picture: {drawn['size']}, {drawn['opaque']} opaque pixels; "
                      + "; ".join(wrong))
    step(f"preview drawn: sun {drawn['sun']}, sea {drawn['sea']}, sky {drawn['sky']}")
    driver.screenshot(os.path.join(shots, "wallpaper.png"))


def locked(stack, shots):
    """The program runs as usual with the driver's arguments, but gives no session its window."""
    outcome = {}

    def ask():
        try:
            stack.driver.start(os.path.join(stack.args.app, "pandrel"), timeout=10)
            outcome["session"] = stack.driver.session
        except Failure as error:
            outcome["error"] = str(error)

    asking = threading.Thread(target=ask, daemon=True)
    asking.start()
    xdotool("search", "--sync", "--onlyvisible", "--name", "^Pandrel$", timeout=20)
    step("the window is up")
    asking.join(timeout=20)
    if "session" in outcome:
        raise Failure("a WebDriver session got the window without PANDREL_ALLOW_AUTOMATION")
    step(f"no session: {outcome.get('error', 'still waiting')}")


# --- the link, the scan list, the command box and firmware that must not lie ---

Q5_ADDRESS = "C4:7C:8D:6A:3A:7C"


def scan_rows(driver):
    """The scan list as shown: [id, name, details] per row, top to bottom."""
    return [[r[0]] + r[1].splitlines()[:2] for r in driver.script(
        "return [...document.querySelectorAll('[data-testid^=\"device-\"]')]"
        ".map(e => [e.dataset.testid.slice(7), e.innerText]);")]


def connect_to(driver, name):
    """Scans, presses Connect on the row named `name`, and waits for the link; returns the row's id."""
    driver.click("scan-toggle")
    device_id = wait_for(f"{name} in the scan list", lambda: [r[0] for r in scan_rows(driver) if r[1] == name])[0]
    driver.click(f"connect-{device_id}")
    wait_for(f"the link to {name}", lambda: (driver.text("link-state") or "").startswith(f"Connected to {name}"), timeout=30)
    return device_id


def log_rows(driver):
    return [" ".join(row.split()) for row in driver.texts('[data-testid="log-row"]')]


def firmware_file(stack, size, seed):
    path = os.path.join(stack.dir, "Firmware files", f"update {size}.bin")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(random.Random(seed).randbytes(size))
    return path


def set_chunk_size(driver, size):
    for keys in ("\ue009a\ue000\ue003", str(size), "\ue007"):
        driver.type("chunk-size", keys)
    wait_for(f"chunk size {size}", lambda: driver.value("chunk-size") == str(size))


def update_outcome(driver, timeout=90):
    return wait_for("the update to end", lambda: (lambda s: s if s and any(
        w in s for w in ("done", "failed", "interrupted", "cancelled")) else None)(driver.text("firmware-status")), timeout=timeout)


def link(stack, shots):
    """A link the sim drops shows as lost within a few seconds, idle or mid-update; Reconnect
    brings it back, and the update resumes from the device's own count."""
    driver = stack.driver
    stack.open_app()
    device_id = connect_to(driver, "QL_Q5-3A7C")
    time.sleep(3)  # the battery's rhythm: the console learns how quiet the device may be
    stack.drop_link(Q5_ADDRESS)
    dropped = time.monotonic()
    wait_for("Connection lost", lambda: (driver.text("link-state") or "").startswith("Connection lost"), timeout=10)
    step(f"idle link dropped by the sim: \"Connection lost\" after {time.monotonic() - dropped:.1f} s")
    battery = driver.text("battery")
    if "—" not in battery:
        raise Failure(f"the battery gauge still shows a level for a lost link: {battery!r}")
    driver.screenshot(os.path.join(shots, "connection-lost.png"))
    driver.click("reconnect")
    wait_for("the link back", lambda: (driver.text("link-state") or "").startswith("Connected to QL_Q5-3A7C"), timeout=30)
    step("Reconnect brought the link back")
    check_messages_after_reconnect(driver, shots)

    driver.click("tab-firmware")
    choose_in_dialog(driver, "choose-firmware", firmware_file(stack, 60_000, 7))
    wait_for("the chosen firmware", lambda: (driver.text("firmware-name") or "").startswith("update 60000.bin"))
    set_chunk_size(driver, 20)
    driver.click("start-update")
    wait_for("a third of the update acknowledged", lambda: (lambda s: s and int(s.split(" %")[0]) >= 30)(
        driver.text("firmware-status")), timeout=60)
    stack.drop_link(Q5_ADDRESS)
    status = update_outcome(driver, timeout=20)
    if "interrupted" not in status:
        raise Failure(f"an update cut off by a lost link did not end as interrupted: {status}")
    wait_for("Connection lost", lambda: (driver.text("link-state") or "").startswith("Connection lost"))
    step(f"update cut off: {status}")
    driver.click("reconnect")
    wait_for("the link back", lambda: (driver.text("link-state") or "").startswith("Connected to QL_Q5-3A7C"), timeout=30)
    resume = wait_for("the offer to resume", lambda: driver.text("resume-update"))
    step(f"offered: {resume}")
    driver.click("resume-update")
    wait_for("the resumed update under way", lambda: "interrupted" not in (driver.text("firmware-status") or "interrupted"))
    status = update_outcome(driver)
    if not status.startswith("100 %") or "confirmed by the device" not in status:
        raise Failure(f"the resumed update did not finish: {status} ({driver.text('firmware-why')})")
    step(f"resumed update: {status}")

    driver.click("auto-reconnect")
    time.sleep(3)
    stack.drop_link(Q5_ADDRESS)
    wait_for("Connection lost", lambda: (driver.text("link-state") or "").startswith("Connection lost"), timeout=10)
    wait_for("the link back by itself", lambda: (driver.text("link-state") or "").startswith("Connected to QL_Q5-3A7C"), timeout=20)
    step("with \"Reconnect by itself\" on, the lost link came back without a click")


def check_messages_after_reconnect(driver, shots):
    """The lost link's message is gone from the bar once the device is back, dismissing what the bar
    shows uncovers nothing about the passed loss, and the full list still has it."""
    stale = lambda: [t for t in driver.texts('[data-testid="message-error"]') if "lost" in t]
    wait_for("the lost-link message gone from the bar", lambda: not stale())
    for _ in range(5):
        if not driver.texts('[data-testid="messages"] [data-testid="message-dismiss"]'):
            break
        driver.click("message-dismiss")
        if stale():
            raise Failure(f"dismissing a message uncovered one about the passed loss: {stale()}")
    driver.click("message-more")
    history = wait_for("the message history", lambda: driver.texts('[data-testid="message-past"]'))
    if not any("lost" in t and "no longer so" in t for t in history):
        raise Failure(f"the history lacks the lost link, marked as over: {history}")
    step(f"message bar after the reconnect: no stale error; history has {history[-1]!r}")
    driver.screenshot(os.path.join(shots, "messages-after-reconnect.png"))
    driver.click("message-more")


def scan_and_keys(stack, shots):
    """Rows keep their places while signals swing; Connect hits the row aimed at; Enter sends and
    empties the box, Up and Enter send the command again; a device that refuses a command is still there."""
    driver = stack.driver
    stack.open_app()
    pressed = time.monotonic()
    driver.click("scan-toggle")
    wait_for("a Q5 in the list", lambda: scan_rows(driver))
    step(f"first scan row on screen {time.monotonic() - pressed:.2f} s after Scan was pressed (WebDriver round trips included)")
    wait_for("four Q5s", lambda: len(scan_rows(driver)) >= 4)
    orders, signals = set(), set()
    end = time.monotonic() + 4
    while time.monotonic() < end:
        rows = scan_rows(driver)
        orders.add(tuple(r[0] for r in rows))
        signals.add(tuple(r[2].split("·")[1].strip() for r in rows if "dBm" in r[2]))
        time.sleep(0.15)
    if len(orders) != 1:
        raise Failure(f"the scan list changed its order while nobody asked: {sorted(orders)}")
    if len(signals) < 3:
        raise Failure(f"the signals hardly changed, so the test shows nothing: {signals}")
    step(f"order kept through {len(signals)} different signal readings: {[r[1] for r in scan_rows(driver)]}")
    driver.screenshot(os.path.join(shots, "scan-devices.png"))
    pro = [r[0] for r in scan_rows(driver) if r[1] == "QL-Q5 Pro"][0]
    pressed = time.monotonic()
    driver.click(f"connect-{pro}")
    wait_for("the link to QL-Q5 Pro", lambda: (driver.text("link-state") or "").startswith("Connected to QL-Q5 Pro"), timeout=30)
    step(f"the row aimed at is the device connected, {time.monotonic() - pressed:.2f} s after Connect was pressed")

    driver.click("command-input")
    driver.keys(*"0A 0B", "\ue007")
    wait_for("the box emptied by the send", lambda: driver.value("command-input") == "")
    driver.keys("\ue013", "\ue007")  # Up, Enter: the same command again
    echoes = wait_for("two echoes", lambda: (lambda n: n if n >= 2 else None)(
        sum(1 for r in log_rows(driver) if "rxtx ←" in r and "0A 0B" in r)))
    sent = sum(1 for r in log_rows(driver) if "rxtx →" in r and "0A 0B" in r)
    if sent != 2:
        raise Failure(f"Enter twice sent {sent} commands")
    step(f"Enter, Up, Enter: {sent} sent, {echoes} echoed; the sent rows say how: "
         f"{[r for r in log_rows(driver) if 'rxtx →' in r][0]}")

    # A device that refuses commands is still there: an error, not a lost link.
    locked = [r[0] for r in scan_rows(driver) if r[1] == "QL_Q5-LOCKED"][0]
    driver.click(f"connect-{locked}")
    wait_for("the link to QL_Q5-LOCKED", lambda: (driver.text("link-state") or "").startswith("Connected to QL_Q5-LOCKED"), timeout=30)
    driver.click("with-response")  # without a response, a write is only handed over
    driver.click("command-input")
    driver.keys("\ue013", "\ue007")  # the last command again
    refused = wait_for("the refusal", lambda: [t for t in driver.texts('[data-testid="message-error"]') if "refused" in t])
    time.sleep(1)
    if not (driver.text("link-state") or "").startswith("Connected to QL_Q5-LOCKED"):
        raise Failure(f"a refused command was taken for a lost link: {driver.text('link-state')}")
    step(f"a refused command: {refused[0].splitlines()[1]}")


def firmware(stack, shots):
    """A command and its answer outlive a 5,000-acknowledgement update in the log; an update
    whose acknowledgements do not match what was sent ends as a failure."""
    driver = stack.driver
    stack.open_app()
    connect_to(driver, "QL_Q5-3A7C")
    driver.type("command-input", "C0 FF EE\ue007")
    wait_for("the command's echo", lambda: [r for r in log_rows(driver) if "rxtx ←" in r and "C0 FF EE" in r])

    driver.click("tab-firmware")
    choose_in_dialog(driver, "choose-firmware", firmware_file(stack, 100_000, 3))
    wait_for("the chosen firmware", lambda: (driver.text("firmware-name") or "").startswith("update 100000.bin"))
    set_chunk_size(driver, 20)
    started = time.monotonic()
    driver.click("start-update")
    # The time left as the console says it a fifth of the way in, against the time it then took.
    said = wait_for("a fifth of the update", lambda: (lambda t: t if t and "left" in t and int(t.split(" %")[0]) >= 20 else None)(
        driver.text("firmware-status")), timeout=60)
    said_at = time.monotonic()
    status = update_outcome(driver, timeout=150)
    took = time.monotonic() - said_at
    promised = int(said.split("about ")[1].split(" s")[0])
    step(f"at {said.split(' ·')[0]} the console said about {promised} s left; it took {took:.1f} s")
    if not status.startswith("100 %") or "confirmed by the device" not in status:
        raise Failure(f"the update did not finish: {status} ({driver.text('firmware-why')})")
    # 5,000 acknowledgements and the end's result, drawn a moment after the status.
    acks = wait_for("5,000 acknowledgements and the end's", lambda: (lambda a: a if a and int(
        a.split(" received")[0].replace(",", "")) >= 5001 else None)(driver.text("ota-ack")))
    step(f"100,000 bytes in 20-byte chunks in {time.monotonic() - started:.1f} s: {status}; {acks.splitlines()[0]}")
    driver.screenshot(os.path.join(shots, "firmware-5000-acks.png"))
    driver.click("tab-console")
    driver.click("log-filter-rxtx")
    rows = wait_for("the command and its answer in the log", lambda: (lambda r: r if len(r) >= 2 else None)(
        [r for r in log_rows(driver) if "C0 FF EE" in r]))
    step(f"still in the log after the update: {rows}")

    # Another client writes to the firmware channel mid-update: the device's count runs ahead.
    driver.click("tab-firmware")
    driver.click("start-update")
    wait_for("the second update a tenth of the way", lambda: (lambda s: s and "left" in s and int(s.split(" %")[0]) >= 10)(
        driver.text("firmware-status")), timeout=60)
    stack.sim("--object-path", "/org/bluez/hci0/dev_C4_7C_8D_6A_3A_7C/service0010/char0014",
              "--method", "org.bluez.GattCharacteristic1.WriteValue", "[byte 1, 2, 3]", "{}")
    status = update_outcome(driver)
    why = driver.text("firmware-why") or ""
    if "failed" not in status or "acknowledged" not in why:
        raise Failure(f"an update with a wrong acknowledgement did not fail as such: {status} / {why}")
    step(f"mismatching acknowledgement: {status} / {why}")
    driver.screenshot(os.path.join(shots, "firmware-mismatch.png"))


def long_log(stack, shots):
    """With 5,000 rows in each channel, 60 keys typed quickly all land in the command box, in
    order, and Enter sends exactly that command; only the rows in view are drawn."""
    driver = stack.driver
    stack.open_app()
    connect_to(driver, "QL_Q5-3A7C")
    for code in ("0x1F1F", "0x331F", "0x2A19"):
        stack.sim("--object-path", "/org/pandrel/Sim", "--method", "org.pandrel.Sim1.Flood", Q5_ADDRESS, code, "5000", "20", "0")
    counts = lambda: " ".join(" ".join((driver.text(f"log-filter-{c}") or "").split()) for c in ("all", "rxtx", "ota", "battery", "link"))

    def full():
        # The labels as read, so that a timeout says how far the log got.
        seen = counts()
        done = all(f"{name} ({n})" in seen for name, n in (("rxtx", 5000), ("ota", 5000), ("battery", 1000)))
        return seen if done else Unfinished(seen)

    wait_for("5,000 rows in rxtx and ota, the newest 1,000 in battery", full, timeout=90)
    drawn = len(driver.texts('[data-testid="log-row"]'))
    if drawn > 100:
        raise Failure(f"{drawn} log rows drawn: the log draws more than the rows in view")
    step(f"log full: {counts()}; {drawn} rows drawn")
    command = "".join(f"{(i * 37) & 255:02X} " for i in range(20))  # 60 keys
    driver.click("command-input")
    typed_at = time.monotonic()
    driver.keys(*command)
    wait_for("all 60 keys in the command box", lambda: driver.value("command-input") == command, timeout=20)
    step(f"60 keys typed; all in the command box {time.monotonic() - typed_at:.2f} s after the first")
    if driver.value("log-search"):
        raise Failure(f"keys landed in the log search: {driver.value('log-search')!r}")
    driver.keys("\ue007")
    expected = " ".join(command.split())
    sent = wait_for("the command sent", lambda: [r for r in log_rows(driver) if "rxtx →" in r], timeout=20)
    if expected not in sent[-1]:
        raise Failure(f"the command sent is not the one typed: {sent[-1]!r}, typed {expected!r}")
    if driver.value("command-input") != "":
        raise Failure(f"the command box kept the sent command: {driver.value('command-input')!r}")
    step(f"sent exactly: {sent[-1]}")
    driver.screenshot(os.path.join(shots, "long-log.png"))

    # Save takes the whole log, whatever the view shows.
    driver.click("log-filter-rxtx")
    target = os.path.join(stack.dir, "saved", "the log.txt")
    os.makedirs(os.path.dirname(target))
    said = save_through_dialog(driver, "save-log", target)
    with open(target) as f:
        lines = f.read().splitlines()
    header, entries = lines[:3], [l for l in lines[3:] if not l.startswith("#")]
    channels = {l.split()[1] for l in entries}
    times = [l.split()[0] for l in entries]
    if not header[0].startswith("# Q5 console log, Pandrel ") or "QL_Q5-3A7C" not in header[1] or "Time span" not in header[2]:
        raise Failure(f"the saved log's header: {header}")
    if channels != {"rxtx", "ota", "battery", "link"} or times != sorted(times) or len(entries) < 10_000:
        raise Failure(f"the saved log: {len(entries)} entries of {sorted(channels)}, in time order: {times == sorted(times)}")
    step(f"saved {len(entries)} entries of every channel in time order; {said[0].strip()}")

    # The same log as CSV, as a spreadsheet reads it.
    import csv
    table = os.path.join(stack.dir, "saved", "the log.csv")
    save_through_dialog(driver, "save-csv", table)
    with open(table, newline="") as f:
        rows = list(csv.reader(f))
    if rows[0] != ["time", "device", "channel", "direction", "hex", "note"] or len(rows) - 1 != len(entries):
        raise Failure(f"the CSV: {rows[0]}, {len(rows) - 1} records for {len(entries)} entries")
    sent = [r for r in rows if r[2] == "rxtx" and r[3] == "sent"]
    if not sent or sent[-1][4] != expected or {r[1] for r in rows[1:]} != {"QL_Q5-3A7C"}:
        raise Failure(f"the CSV's records: {sent[-1:]}")
    step(f"CSV: {len(rows) - 1} records; the command sent: {sent[-1]}")


def save_through_dialog(driver, button, target):
    """Presses `button`, types `target` into the save dialog that opens; what the console then says."""
    driver.click(button)
    # Found by its title: a tooltip is a window of the program's too.
    dialog = wait_for("the save dialog", lambda: dialogs_named("Save File"), timeout=15).pop()
    xdotool("windowfocus", "--sync", dialog)
    xdotool("key", "ctrl+a")
    xdotool("type", "--delay", "20", target, timeout=30)
    xdotool("key", "Return")
    said = wait_for("where the log went", lambda: [t for t in driver.texts('[data-testid="message-info"]')
                                                   if f"Log saved to {target}" in t], timeout=30)
    return said


# Every element box in the page, for the layout checks: testid, box, and whether it is visible.
BOXES = """
    // What of each element shows: its box cut to the scrolled areas around it; and whether an
    // area that does not scroll cuts it off.
    const scrolls = (st) => ['auto', 'scroll'].includes(st.overflowX) || ['auto', 'scroll'].includes(st.overflowY);
    const boxes = [];
    // Elements with a test id, and every piece of text (named after the test id around it).
    const texts = [...document.querySelectorAll('body *')].filter((e) =>
      [...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== ''));
    for (const e of new Set([...document.querySelectorAll('[data-testid]'), ...texts])) {
      const r = e.getBoundingClientRect();
      if (r.width === 0 || r.height === 0 || getComputedStyle(e).visibility === 'hidden') continue;
      let [x, y, right, bottom] = [r.left, r.top, r.right, r.bottom];
      let clippedBy = null;
      for (let a = e.parentElement; a; a = a.parentElement) {
        const st = getComputedStyle(a);
        if (st.overflowX === 'visible' && st.overflowY === 'visible') continue;
        const c = a.getBoundingClientRect();
        if (scrolls(st)) {
          x = Math.max(x, c.left); y = Math.max(y, c.top); right = Math.min(right, c.right); bottom = Math.min(bottom, c.bottom);
        } else if (!clippedBy && (r.left < c.left - 0.5 || r.top < c.top - 0.5 || r.right > c.right + 0.5 || r.bottom > c.bottom + 0.5)) {
          clippedBy = a.dataset.testid || a.closest('[data-testid]')?.dataset.testid || a.tagName;
        }
      }
      if (right - x < 1 || bottom - y < 1) continue;
      const id = e.dataset.testid ||
        `"${e.textContent.trim().slice(0, 24)}" in ${e.closest('[data-testid]')?.dataset.testid ?? 'the page'}`;
      boxes.push({id, x, y, r: right, b: bottom, clippedBy});
    }
    const scrollers = [];
    for (const e of document.querySelectorAll('*')) {
      const st = getComputedStyle(e);
      if (e.scrollWidth > e.clientWidth + 1 && ['auto', 'scroll'].includes(st.overflowX) && e.getBoundingClientRect().width > 0)
        scrollers.push({id: e.dataset.testid || e.querySelector('[data-testid]')?.dataset.testid || e.tagName,
                        width: e.clientWidth, content: e.scrollWidth});
    }
    return {width: innerWidth, height: innerHeight, boxes, scrollers,
            page: [document.scrollingElement.scrollWidth, document.scrollingElement.scrollHeight]};"""


def layout_problems(driver, allowed_scrollers=()):
    """Boxes outside the window, overlapping pairs that are not nested, and sideways scrolling."""
    shown = driver.script(BOXES)
    w, h = shown["width"], shown["height"]
    problems = []
    if shown["page"][0] > w + 1 or shown["page"][1] > h + 1:
        problems.append(f"the page is larger than the window: {shown['page']} in {w} x {h}")
    boxes = shown["boxes"]
    contains = lambda a, b: a["x"] <= b["x"] + 0.5 and a["y"] <= b["y"] + 0.5 and a["r"] >= b["r"] - 0.5 and a["b"] >= b["b"] - 0.5
    for a in boxes:
        if a["x"] < -0.5 or a["y"] < -0.5 or a["r"] > w + 0.5 or a["b"] > h + 0.5:
            problems.append(f"{a['id']} outside the window: {a}")
        if a["clippedBy"]:
            problems.append(f"{a['id']} cut off by {a['clippedBy']}")
    for i, a in enumerate(boxes):
        for b in boxes[i + 1:]:
            if contains(a, b) or contains(b, a):
                continue
            overlap_x = min(a["r"], b["r"]) - max(a["x"], b["x"])
            overlap_y = min(a["b"], b["b"]) - max(a["y"], b["y"])
            if overlap_x > 1 and overlap_y > 1:
                problems.append(f"{a['id']} overlaps {b['id']}")
    for s in shown["scrollers"]:
        if s["id"] not in allowed_scrollers:
            problems.append(f"{s['id']} scrolls sideways ({s['content']} in {s['width']} px)")
    return problems


def layout(stack, shots):
    """At the minimum size (800 x 600) and at 1080 x 800 every panel fits: no box outside the window,
    no two boxes overlapping, nothing to scroll sideways a wider window would not need."""
    driver = stack.driver
    stack.open_app()
    connect_to(driver, "QL_Q5-3A7C")
    stack.sim("--object-path", "/org/pandrel/Sim", "--method", "org.pandrel.Sim1.Flood", Q5_ADDRESS, "0x1F1F", "50", "20", "0")
    result = choose_sunset(stack)
    if result != "converted":
        raise Failure(f"the wallpaper was not converted: {result}")
    # A firmware update's replies fill the reply list.
    driver.click("tab-firmware")
    choose_in_dialog(driver, "choose-firmware", firmware_file(stack, 20_000, 5))
    wait_for("the chosen firmware", lambda: (driver.text("firmware-name") or "").startswith("update 20000.bin"))
    driver.click("start-update")
    update_outcome(driver)
    problems = []

    def check(width, height, what):
        for tab in ("console", "firmware", "wallpaper", "font", "device"):
            driver.click(f"tab-{tab}")
            driver.drawn()
            # The 2x and 3x zooms (480 and 720 px) are wider than the panel at the minimum size only.
            allowed = ("wallpaper-2x", "wallpaper-3x") if width < 1000 else ()
            found = layout_problems(driver, allowed)
            # The log's share: at least four entries (36 px each) in view; the screen preview whole.
            log_height = driver.script("return document.querySelector('[data-testid=\"log\"]').clientHeight;")
            if tab == "console" and log_height < 4 * 36:
                found.append(f"the log shows fewer than four entries: {log_height} px")
            if tab == "wallpaper" and driver.script("return document.querySelector('[data-testid=\"screen-preview\"]').getBoundingClientRect().right;") > width - 12:
                found.append("the screen preview is cut off on the right")
            driver.screenshot(os.path.join(shots, f"layout-{width}-{what}-{tab}.png"))
            problems.extend(f"{width} x {height}, {what}, {tab}: {p}" for p in found)
            step(f"{width} x {height}, {what}, {tab}: {len(found)} problems")

    for width, height in ((800, 600), (1080, 800)):
        window = xdotool("search", "--onlyvisible", "--name", "^Pandrel$")[0]
        xdotool("windowsize", "--sync", window, str(width), str(height))
        wait_for(f"the page at {width} x {height}", lambda: driver.script("return [innerWidth, innerHeight];") == [width, height])
        check(width, height, "connected")
    # The tallest Connection card: a lost link, with its reason and Reconnect.
    stack.drop_link(Q5_ADDRESS)
    wait_for("Connection lost", lambda: (driver.text("link-state") or "").startswith("Connection lost"), timeout=20)
    for width, height in ((1080, 800), (800, 600)):
        window = xdotool("search", "--onlyvisible", "--name", "^Pandrel$")[0]
        xdotool("windowsize", "--sync", window, str(width), str(height))
        wait_for(f"the page at {width} x {height}", lambda: driver.script("return [innerWidth, innerHeight];") == [width, height])
        check(width, height, "lost")
    if problems:
        raise Failure("layout:\n  " + "\n  ".join(problems))


def ask_window_to_close(window):
    """What a window manager's close button sends: WM_DELETE_WINDOW (Xvfb has no window manager)."""
    import ctypes
    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x.XFlush.argtypes = x.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    display = x.XOpenDisplay(None)
    if not display:
        raise Failure("cannot open the display to close the window")
    event = Event()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = int(window)
    event.xclient.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    x.XSendEvent(display, int(window), 0, 0, ctypes.byref(event))
    x.XFlush(display)
    x.XCloseDisplay(display)


def seconds_left(status):
    return int(status.split("about ")[1].split(" s")[0]) if status and "about " in status else None


def pixel_at(x, y):
    """The screen's colour at (x, y) as (r, g, b)."""
    shot = subprocess.run(["import", "-window", "root", "-crop", f"1x1+{int(x)}+{int(y)}", "-depth", "8", "rgb:-"],
                          capture_output=True, timeout=30)
    return tuple(shot.stdout[:3]) if len(shot.stdout) >= 3 else None


def close_question(stack, shots):
    """Closing during an update asks in the host's own dialog; Keep running keeps the window and
    the update; Quit anyway quits. A WebDriver session accepts every before-unload question itself
    (its rule), so the program runs on its own here, driven by real clicks at the places a driven
    run of the same window found the buttons."""
    driver = stack.driver
    size = ("1080", "800")
    stack.open_app()
    window = xdotool("search", "--onlyvisible", "--name", "^Pandrel$")[0]
    xdotool("windowsize", "--sync", window, *size)
    wait_for("the page at its size", lambda: driver.script("return [innerWidth, innerHeight];") == [1080, 800])

    def centre(testid):
        r = driver.script("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                          "return [r.left + r.width / 2, r.top + r.height / 2, r.left, r.width];", f'[data-testid="{testid}"]')
        return r

    places = {"scan": centre("scan-toggle")}
    driver.click("scan-toggle")
    device_id = wait_for("the Q5 in the list", lambda: [r[0] for r in scan_rows(driver) if r[1] == "QL_Q5-3A7C"])[0]
    places["connect"] = centre(f"connect-{device_id}")
    connect_to(driver, "QL_Q5-3A7C")
    driver.click("tab-firmware")
    places["tab"] = centre("tab-firmware")
    places["choose"] = centre("choose-firmware")
    places["start"] = centre("start-update")
    driver.click("disconnect")
    wait_for("the link closed", lambda: (driver.text("link-state") or "").startswith("Not connected"))
    stack.driver.end()
    wait_for("the driven program gone", lambda: not stack.program_running(), timeout=30)

    program = subprocess.Popen([os.path.join(stack.args.app, "pandrel")], env=stack.env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        window = xdotool("search", "--sync", "--onlyvisible", "--name", "^Pandrel$", timeout=30)[0]
        xdotool("windowsize", "--sync", window, *size)
        click = lambda place: xdotool("mousemove", "--window", window, str(int(places[place][0])), str(int(places[place][1])),
                                      "click", "1")
        blue = lambda rgb: rgb is not None and rgb[2] > 180 and rgb[0] < 120
        wait_for("the Scan button drawn", lambda: blue(pixel_at(places["scan"][2] + 4, places["scan"][1])), timeout=30)
        click("scan")
        wait_for("the Q5's Connect button", lambda: blue(pixel_at(places["connect"][2] + 4, places["connect"][1])), timeout=30)
        click("connect")
        # Connected: the row's button is drawn pale (disabled).
        wait_for("the link", lambda: (lambda p: p is not None and p[0] > 120 and p[2] > 200)(
            pixel_at(places["connect"][2] + 4, places["connect"][1])), timeout=30)
        click("tab")
        choose_file(lambda: click("choose"), firmware_file(stack, 1_500_000, 13))
        wait_for("Start update enabled", lambda: blue(pixel_at(places["start"][2] + 4, places["start"][1])), timeout=30)
        click("start")
        before = stack.sim_stats()[1]
        wait_for("the transfer under way", lambda: stack.sim_stats()[1] >= before + 4096)
        ask_window_to_close(window)
        question = wait_for("the host's close question", lambda: program_question(), timeout=20)
        subprocess.run(["import", "-window", "root", os.path.join(shots, "close-question.png")], capture_output=True, timeout=30)
        step("asked in the host's own dialog")
        # The question does not stop the update it asks about.
        written = lambda: stack.sim_stats()[1]
        asked_at = written()
        wait_for("bytes written while the question is up", lambda: written() > asked_at + 2000 and program_question(), timeout=20)
        step(f"{written() - asked_at} bytes written while the question was up")
        xdotool("windowfocus", "--sync", question)
        xdotool("key", "--clearmodifiers", "Escape")
        wait_for("the question gone", lambda: not program_question(), timeout=20)
        if program.poll() is not None:
            raise Failure("Keep running (Escape) closed the program")
        step("Keep running kept the program")

        # A close that comes while the page is still getting over the last question is not asked
        # about (WebKit shows one before-unload question at a time): closed again until it asks.
        def asked_again():
            if program.poll() is not None:
                raise Failure("closing again quit the program without asking")
            found = program_question()
            if not found:
                ask_window_to_close(window)
                time.sleep(0.5)  # one close at a time, as a person clicks
            return found

        question = wait_for("the question again", asked_again, timeout=30)
        xdotool("windowfocus", "--sync", question)
        xdotool("key", "--clearmodifiers", "alt+q")
        program.wait(timeout=30)
        step("Quit anyway quit the program")
    finally:
        if program.poll() is None:
            os.killpg(program.pid, signal.SIGKILL)
            program.wait(timeout=10)


def program_question():
    try:
        found = xdotool("search", "--onlyvisible", "--name", "^Quit Pandrel\\?$", timeout=5)
    except Failure:
        return None
    return found[0] if found else None


def cancel_connect(stack, shots):
    """A connect by address to a device that is not there, cancelled: the console says it was
    cancelled, never that the device was not found, also once the module has given up."""
    driver = stack.driver
    stack.open_app()
    driver.type("address-input", "C4:7C:8D:6A:3A:99")
    driver.click("address-connect")
    wait_for("the connect under way", lambda: driver.text("cancel-connect"))
    driver.click("cancel-connect")
    wait_for("the link idle", lambda: (driver.text("link-state") or "").startswith("Not connected"))
    wait_for("the cancelled connect in the log", lambda: [r for r in log_rows(driver) if "connect cancelled" in r], timeout=60)
    driver.click("message-more")
    said = driver.texts('[data-testid="message-list"] [data-testid^="message-"]')
    if not any("cancelled" in t for t in said) or any("not found" in t or "Could not connect" in t for t in said):
        raise Failure(f"the messages after a cancelled connect: {said}")
    step(f"messages: {[t for t in said if 'cancel' in t]}")
    driver.screenshot(os.path.join(shots, "connect-cancelled.png"))


def quiet_device(stack, shots):
    """A device quiet on purpose (battery at 1 %) is checked after 6, 12 and 24 s of quiet and then
    every 30 s for good; each check and its answer is one line of the link channel, none of it ota
    traffic. Its link dropped after that is seen at once (the module's word) and comes back by itself."""
    driver = stack.driver
    stack.open_app()
    driver.click("auto-reconnect")
    connect_to(driver, "QL_Q5-3A7C")
    started = time.monotonic()
    checks = lambda: [r for r in log_rows(driver) if "link check after" in r]
    wait_for("four checks of the quiet device", lambda: len(checks()) >= 4, timeout=120)
    step(f"{len(checks())} checks of the quiet device in {time.monotonic() - started:.0f} s; the last: {checks()[-1]}")
    waits = [int(r.split("after ")[1].split(" s")[0]) for r in checks()]
    if waits[:4] != sorted(waits[:4]) or not all(6 * 2 ** i <= w <= 8 * 2 ** i for i, w in enumerate(waits[:3])) or not 30 <= waits[3] <= 32:
        raise Failure(f"the checks of a quiet device: {checks()}")
    if "checked again after 30 s of quiet" not in checks()[-1]:
        raise Failure(f"the quiet device is not checked again: {checks()[-1]}")
    if (driver.text("log-filter-ota") or "").strip() != "ota (0)":
        raise Failure(f"link checks logged as ota traffic: {driver.text('log-filter-ota')}")
    if not (driver.text("link-state") or "").startswith("Connected to QL_Q5-3A7C"):
        raise Failure(f"the quiet device was taken for lost: {driver.text('link-state')}")
    driver.screenshot(os.path.join(shots, "quiet-device.png"))

    stack.drop_link(Q5_ADDRESS)
    dropped = time.monotonic()
    wait_for("Connection lost", lambda: (driver.text("link-state") or "").startswith(("Connection lost", "Reconnecting")), timeout=5)
    step(f"the quiet device's dropped link seen after {time.monotonic() - dropped:.1f} s")
    wait_for("the link back by itself", lambda: (driver.text("link-state") or "").startswith("Connected to QL_Q5-3A7C"), timeout=30)
    # The log is drawn a moment after the state.
    wait_for("the reconnect by itself in the log", lambda: [r for r in log_rows(driver) if "reconnected by itself" in r], timeout=5)
    step("reconnected by itself")


def dark_desktop(stack, shots):
    """On a dark desktop (GTK_THEME=Adwaita:dark) the page is told so (prefers-color-scheme) and the
    console is drawn dark; and where only the desktop's colour-scheme preference says dark."""
    driver = stack.driver
    if "GTK_THEME" not in stack.program_env:
        keyfile = os.path.join(stack.dir, "home", "config", "glib-2.0", "settings", "keyfile")
        os.makedirs(os.path.dirname(keyfile))
        with open(keyfile, "w") as f:
            f.write("[org/gnome/desktop/interface]\ncolor-scheme='prefer-dark'\n")
    stack.open_app()
    seen = driver.script("return [matchMedia('(prefers-color-scheme: dark)').matches, getComputedStyle(document.body).backgroundColor];")
    if seen != [True, "rgb(21, 25, 31)"]:
        raise Failure(f"a dark desktop: prefers-color-scheme dark {seen[0]}, the page's background {seen[1]}")
    step(f"dark desktop: the page prefers dark and is drawn {seen[1]}")
    driver.screenshot(os.path.join(shots, "dark.png" if "GTK_THEME" in stack.program_env else "dark-preference.png"))


def device_tab(stack, shots):
    """The Device tab: the signal plotted while scanning, the device's information (its firmware
    version asked of it), the battery plotted, and the device known after a restart, connected in
    one click."""
    driver = stack.driver
    stack.open_app()
    driver.click("scan-toggle")
    wait_for("the Q5 in the scan list", lambda: [r for r in scan_rows(driver) if r[1] == "QL_Q5-3A7C"])
    driver.click("tab-device")
    paths = lambda plot: driver.script(
        "return [...document.querySelectorAll(`[data-testid='${arguments[0]}'] path`)].map(p => p.getAttribute('d').split(/[ML]/).length);", plot)
    wait_for("the signal plotted", lambda: any(n > 3 for n in paths("plot-rssi")), timeout=20)
    driver.click("tab-console")
    connect_to(driver, "QL_Q5-3A7C")
    driver.click("tab-device")
    version = wait_for("the firmware version", lambda: (lambda t: t if t and "asking" not in t else None)(driver.text("about-firmware-version")))
    if version != "2.4.1":
        raise Failure(f"the firmware version shown: {version!r}")
    wait_for("the battery plotted", lambda: any(n > 3 for n in paths("plot-battery")), timeout=20)
    known = driver.text("known-C47C8D6A3A7C") or ""
    if "QL_Q5-3A7C" not in known or "C4:7C:8D:6A:3A:7C" not in known:
        raise Failure(f"the known device: {known!r}")
    step(f"firmware {version}; {driver.text('about-write-size')}; known: {' '.join(known.split())}")
    driver.screenshot(os.path.join(shots, "device-tab.png"))

    driver.in_session("DELETE", "/window")
    wait_for("the program to end", lambda: not stack.program_running(), timeout=15)
    driver.end()
    stack.open_app()
    driver.click("tab-device")
    wait_for("the known device after a restart", lambda: driver.text("known-C47C8D6A3A7C"))
    driver.click("known-connect-C47C8D6A3A7C")
    wait_for("the link from the known devices", lambda: (driver.text("link-state") or "").startswith("Connected to QL_Q5-3A7C"), timeout=30)
    step("connected in one click from the known devices")


def restart_resume(stack, shots):
    """Quit during an update, start again, choose the same file: the device's partial count is
    offered as "Resume from byte N", and the resumed update ends confirmed."""
    driver = stack.driver
    stack.open_app()
    connect_to(driver, "QL_Q5-3A7C")
    driver.click("tab-firmware")
    path = firmware_file(stack, 204_800, 17)
    choose_in_dialog(driver, "choose-firmware", path)
    wait_for("the chosen firmware", lambda: (driver.text("firmware-name") or "").startswith("update 204800.bin"))
    set_chunk_size(driver, 20)
    driver.click("start-update")
    wait_for("a twentieth of the update acknowledged", lambda: (lambda s: s and int(s.split(" %")[0]) >= 5)(
        driver.text("firmware-status")), timeout=60)
    driver.in_session("DELETE", "/window")
    wait_for("the program to end", lambda: not stack.program_running(), timeout=15)
    driver.end()
    step(f"quit mid-update; the sim's writes, bytes, notifications: {stack.sim_stats()}")

    stack.open_app()
    connect_to(driver, "QL_Q5-3A7C")
    driver.click("tab-firmware")
    choose_in_dialog(driver, "choose-firmware", path)
    offer = wait_for("the offer to resume", lambda: driver.text("resume-update"), timeout=20)
    start = int(offer.split("byte ")[1].replace(",", ""))
    if not 0 < start < 204_800:
        raise Failure(f"the offer: {offer}")
    step(f"after the restart: {offer}; {driver.text('firmware-why')}")
    driver.screenshot(os.path.join(shots, "firmware-resume-after-restart.png"))
    driver.click("resume-update")
    status = update_outcome(driver, timeout=150)
    if not status.startswith("100 %") or "confirmed by the device" not in status:
        raise Failure(f"the resumed update did not finish: {status} ({driver.text('firmware-why')})")
    step(f"resumed after the restart: {status}")


def refused_write(stack, shots):
    """A device that refuses every write to its firmware channel (ATT error 0x80) while the link
    stands: the update fails naming the code, no resume is offered, the link and commands stay."""
    driver = stack.driver
    stack.open_app()
    connect_to(driver, "QL_Q5-3A7C")
    driver.click("tab-firmware")
    choose_in_dialog(driver, "choose-firmware", firmware_file(stack, 10_000, 11))
    wait_for("the chosen firmware", lambda: (driver.text("firmware-name") or "").startswith("update 10000.bin"))
    driver.click("start-update")
    status = update_outcome(driver, timeout=30)
    why = driver.text("firmware-why") or ""
    if "failed" not in status or "ATT error 0x80" not in why:
        raise Failure(f"a refused write did not fail the update with its ATT code: {status} / {why}")
    if driver.text("resume-update"):
        raise Failure(f"a resume is offered after a refusal: {driver.text('resume-update')}")
    lost = [t for t in driver.texts('[data-testid="messages"]') if "lost" in t.lower()]
    if lost or not (driver.text("link-state") or "").startswith("Connected to QL_Q5-3A7C"):
        raise Failure(f"a refused write was taken for a lost link: {driver.text('link-state')} / {lost}")
    step(f"refused: {status} / {why}")
    driver.screenshot(os.path.join(shots, "firmware-refused.png"))
    driver.click("tab-console")
    driver.type("command-input", "5A\ue007")
    wait_for("a command's echo after the refusal", lambda: [r for r in log_rows(driver) if "rxtx ←" in r and "5A" in r])
    step("the link still carries commands")


def keys_and_address(stack, shots):
    """The console's keys work from a text field and Escape leaves it; a mistyped address is named
    and the link stands; the command box is empty after a send and Up brings the command back."""
    driver = stack.driver
    stack.open_app()
    connect_to(driver, "QL_Q5-3A7C")
    driver.click("address-input")
    driver.chord("\ue009", "2")
    wait_for("the firmware tab from a text field", lambda: driver.shown("choose-firmware"))
    driver.chord("\ue009", "k")
    wait_for("the command box from the firmware tab", lambda: driver.focused() == "command-input")
    driver.keys("\ue00c")
    wait_for("Escape to leave the command box", lambda: driver.focused() not in ("command-input", "INPUT"))
    driver.click("command-input")
    driver.chord("\ue009", "p")
    wait_for("the log paused from the command box", lambda: (driver.text("log-status") or "").startswith("Paused"))
    driver.chord("\ue009", "p")
    driver.chord("\ue009", "f")
    wait_for("the log's search from the command box", lambda: driver.focused() == "log-search")
    step("Ctrl+2, Ctrl+K, Ctrl+P, Ctrl+F from text fields and Escape out of one")

    driver.click("command-input")
    driver.keys(*"0A 0B", "\ue007")
    wait_for("the box emptied by the send", lambda: driver.value("command-input") == "")
    driver.keys("\ue013")
    wait_for("the command back from the history", lambda: driver.value("command-input") == "0A 0B")
    step("the box is empty after a send; Up brings the command back")

    driver.type("address-input", "AA 55\ue007")
    said = wait_for("what is wrong with the address", lambda: [t for t in driver.texts('[data-testid="message-error"]') if "AA 55" in t])
    # A round trip to the module: whatever the console asked of it has been asked.
    driver.click("send")
    state = driver.text("link-state") or ""
    if not state.startswith("Connected to QL_Q5-3A7C") or [r for r in log_rows(driver) if "disconnected" in r or "could not connect" in r]:
        raise Failure(f"a mistyped address touched the link: {state}; {log_rows(driver)[-4:]}")
    step(f"a mistyped address: {' '.join(said[0].split())}")
    driver.screenshot(os.path.join(shots, "address-mistyped.png"))


SCENARIOS = {"dark": dark_desktop, "darkpref": dark_desktop, "device": device_tab, "restart": restart_resume, "refused": refused_write, "keys": keys_and_address, "console": console, "longlog": long_log, "quiet": quiet_device, "cancel": cancel_connect, "layout": layout, "close": close_question, "wallpaper": wallpaper, "upload": upload, "locked": locked, "link": link, "input": scan_and_keys, "firmware": firmware}
# The sim as each scenario needs it; the others take its defaults.
SIM_ARGS = {
    "upload": ["--set", "q5.wallpaper_png=@DIR@/received.png"],
    "quiet": ["--set", "q5.battery_level=1"],
    "device": ["--set", "q5.firmware_version=2.4.1"],
    "refused": ["--set", "q5.write_error_331F=org.bluez.Error.Failed:Operation failed with ATT error: 0x80"],
    # A battery at 1 % stays quiet: the header shows its longest caption.
    "layout": ["--set", "q5.battery_level=1"],
    "input": ["--set", "q5.rssi_swing=20",
              "--set", "pro.name=QL-Q5 Pro", "--set", "pro.address=C4:7C:8D:6A:3A:80", "--set", "pro.rssi=-62",
              "--set", "pro.rssi_swing=20",
              "--set", "nocmd.name=QL_Q5-NOCMD", "--set", "nocmd.address=C4:7C:8D:6A:3A:81", "--set", "nocmd.rssi=-66",
              "--set", "nocmd.rssi_swing=20", "--set", "nocmd.missing=1F1F",
              "--set", "locked.name=QL_Q5-LOCKED", "--set", "locked.address=C4:7C:8D:6A:3A:82", "--set", "locked.rssi_swing=20",
              "--set", "locked.write_error_1F1F=org.bluez.Error.NotAuthorized:Not Authorized"],
}


# The program's environment, where a scenario needs more than its own data folders.
PROGRAM_ENV = {"dark": {"GTK_THEME": "Adwaita:dark"}, "darkpref": {"GSETTINGS_BACKEND": "keyfile"}}


def limit_run():
    """A run that takes longer than RUN_SECONDS, or is stopped by a signal, fails as a Failure (so
    the stack's programs are ended on the way out); signal.alarm(0) ends the limit."""
    def out_of_time(*_):
        raise Failure(f"the run took longer than {RUN_SECONDS} s")

    def stopped(signum, _):
        raise Failure(f"stopped by signal {signum}")

    signal.signal(signal.SIGALRM, out_of_time)
    signal.signal(signal.SIGTERM, stopped)
    signal.signal(signal.SIGINT, stopped)
    signal.alarm(RUN_SECONDS)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--app", required=True, help="the staged application directory")
    parser.add_argument("--sim", required=True, help="the pandrel-sim executable")
    parser.add_argument("--shots", required=True, help="where the screenshots go")
    parser.add_argument("scenario", choices=SCENARIOS)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("no DISPLAY: run this under xvfb-run -a")
    os.makedirs(args.shots, exist_ok=True)

    limit_run()
    try:
        with Stack(args, allow_automation=args.scenario != "locked", sim_args=SIM_ARGS.get(args.scenario, ()),
                   program_env=PROGRAM_ENV.get(args.scenario)) as stack:
            SCENARIOS[args.scenario](stack, args.shots)
    except Skipped as why:
        print(f"SKIPPED {args.scenario}: {why}")
        sys.exit(SKIP)
    except Failure as why:
        print(f"FAILED {args.scenario}: {why}")
        sys.exit(1)
    finally:
        signal.alarm(0)
    print(f"PASSED {args.scenario}")


if __name__ == "__main__":
    main()
