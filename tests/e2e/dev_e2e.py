#!/usr/bin/python3
"""scripts/dev.sh end to end, on a copy of the echo sample in a folder of its own: WebKitWebDriver
starts dev.sh (which starts the sim, the watcher and the development start) and drives its window.
A saved text shows; a syntax error in two files shows both in the overlay with their files and
lines, and a good save clears it; so does a component that throws in render; an unhandled
rejection and an index that throws show too; the application's console lines come on dev.sh's standard output with their file and
line; SIGTERM to dev.sh leaves no process of the run. The gallery sample's packages work under
dev.sh as in its shipped build. Then the shipped program: the echo sample as
scripts/bundle-app.sh built it refuses location.reload(), shows no overlay, has no development
hooks and runs React's production build.

    dev_e2e.py --root REPO --built BUILD_DIR --echo-app DIR --shots DIR
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_e2e import (SESSION_BUS_CONFIG, Failure, Unfinished, WebDriver, free_port, limit_run,  # noqa: E402
                         processes, step, wait_for)

OVERLAY_PLACES = "return [...document.querySelectorAll('#pandrel-dev-overlay .pandrel-dev-place')].map(e => e.textContent);"
OVERLAY_TEXT = "const o = document.getElementById('pandrel-dev-overlay'); return o ? o.innerText : null;"


def of_the_run(root_pid, folder):
    """The processes under `root_pid`, and those dev.sh started that left it (the sim's bus and the
    sim, which name their folder in `folder`)."""
    everything = processes()
    mine = {root_pid} if root_pid in everything else set()
    grew = True
    while grew:
        grew = False
        for pid, process in everything.items():
            if process.parent in mine and pid not in mine:
                mine.add(pid)
                grew = True
    mine |= {pid for pid, process in everything.items() if os.path.join(folder, "pandrel-") in process.command}
    return {pid: everything[pid].command for pid in mine}


class Run:
    """A session bus and WebKitWebDriver of its own, in one process group."""

    def __init__(self, folder, env):
        self.folder = folder
        config = os.path.join(folder, "session-bus.conf")
        with open(SESSION_BUS_CONFIG) as template, open(config, "w") as f:
            f.write(template.read().replace("@DIR@", folder))
        port = free_port()
        self.output_path = os.path.join(folder, "output.log")
        self.output = open(self.output_path, "wb")
        self.driver_process = subprocess.Popen(
            ["dbus-run-session", f"--config-file={config}", "--", shutil.which("WebKitWebDriver"),
             f"--port={port}", "--host=127.0.0.1"], env=env, stdin=subprocess.DEVNULL,
            stdout=self.output, stderr=subprocess.STDOUT, start_new_session=True)
        self.driver = WebDriver(port)
        wait_for("WebKitWebDriver to listen", lambda: self.listening(), timeout=10)

    def listening(self):
        try:
            self.driver.call("GET", "/status", timeout=2)
            return True
        except Failure:
            return False

    def start(self, binary, args):
        """A session with `binary` and `args` as its program."""
        for attempt in (1, 2):
            try:
                self.driver.start(binary, args=args)
                return
            except Failure as error:
                # The driver's inspector port can be taken by another run between its pick and the
                # program's listen (see console_e2e's open_app): once more, after that program.
                if attempt == 2 or not any(w in str(error) for w in ("session not created", "timed out")):
                    raise
                step(f"no session ({error}); once more")
                failed = {pid for pid, p in processes().items() if binary in p.command.split(" ")[:2]}
                for pid in failed:
                    try:
                        os.kill(pid, signal.SIGTERM)
                    except ProcessLookupError:
                        pass
                wait_for("the program of the failed session to end", lambda: not (failed & set(processes())), timeout=30)

    def lines(self):
        with open(self.output_path, errors="replace") as f:
            return f.read().splitlines()

    def close(self):
        self.driver.end()
        try:
            os.killpg(self.driver_process.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self.driver_process.wait(timeout=10)
        self.output.close()


def probe(driver, script):
    """The script's value, or Unfinished while the page is being replaced by a reload."""
    try:
        return driver.script(script)
    except Failure as error:
        return Unfinished(str(error))


def save(path, old, new):
    with open(path) as f:
        text = f.read()
    if old not in text:
        raise Failure(f"{old!r} is not in {path}")
    with open(path, "w") as f:
        f.write(text.replace(old, new, 1))


def line_of(path, text):
    with open(path) as f:
        for number, line in enumerate(f, 1):
            if text in line:
                return number
    raise Failure(f"{text!r} is not in {path}")


def banner(driver):
    return probe(driver, "const e = document.querySelector('[data-testid=\"platform\"]'); return e ? e.innerText : null;")


def overlay_shows(driver, message, *wanted):
    """The overlay's places once it says `message` at each of the `wanted` places (file:line:)."""
    places = probe(driver, OVERLAY_PLACES)
    if places and all(any(p.startswith(w) for p in places) for w in wanted) and message in (probe(driver, OVERLAY_TEXT) or ""):
        return places
    return Unfinished(repr(places))


def no_overlay_and(driver, text):
    shown = banner(driver)
    return shown == text and probe(driver, OVERLAY_TEXT) is None


def copy_echo(root, folder):
    """The echo sample's sources in `folder`/app."""
    app = os.path.join(folder, "app")
    shutil.copytree(os.path.join(root, "examples", "echo"), app, ignore=shutil.ignore_patterns("node_modules"))
    return app


def environment(folder):
    """Data folders in `folder`, automation allowed, and no BlueZ: dev.sh starts the sim, as on a
    machine without a radio."""
    home = os.path.join(folder, "home")
    os.makedirs(home, mode=0o700)
    env = dict(os.environ, HOME=home, TMPDIR=folder, PANDREL_ALLOW_AUTOMATION="1",
               XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_CACHE_HOME=os.path.join(home, "cache"), LOCALAPPDATA=os.path.join(folder, "local"),
               DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={folder}/no-system-bus",
               GSETTINGS_BACKEND="memory", GTK_USE_PORTAL="0", NO_AT_BRIDGE="1")
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    return env


def development(args, folder, env, shots):
    app = copy_echo(args.root, folder)
    banner_file = os.path.join(app, "Banner.windows.tsx")
    app_file = os.path.join(app, "App.tsx")
    index_file = os.path.join(app, "index.js")
    run = Run(folder, env)
    dev_pid = None
    try:
        driver = run.driver
        run.start(os.path.join(args.root, "scripts", "dev.sh"), ["--built", args.built, app])
        wait_for("the sample in the development window", lambda: banner(driver) == "Echo on windows", timeout=60)
        dev_pid = dev_sh_of(app)
        step(f"started by dev.sh ({dev_pid})")
        if not probe(driver, "return typeof window.webkit.messageHandlers.pandrelDev === 'object';"):
            raise Failure("the development window has no console handler")

        save(banner_file, "Echo on", "Edited on")
        wait_for("the saved text", lambda: banner(driver) == "Edited on windows")
        step("a saved text shows")

        save(index_file, 'import App from "./App";', 'import App from "./App";\nconsole.log("dev says", 42);\n'
             'console.warn("careful");')
        said = f"index.js:{line_of(index_file, 'dev says')}: dev says 42"
        warned = f"index.js:{line_of(index_file, 'careful')}: warning: careful"
        wait_for("the console lines on standard output",
                 lambda: (said in run.lines() and warned in run.lines()) or Unfinished(run.lines()[-5:]))
        step("console lines with their files and lines")

        # Errors in two files: the overlay names both.
        save(app_file, "const toBase64 =", "const broken = ;\nconst toBase64 =")
        save(banner_file, "export default", "export export default")
        app_line, banner_line = line_of(app_file, "const broken"), line_of(banner_file, "export export")
        wait_for("the build errors in the overlay",
                 lambda: overlay_shows(driver, "Build failed", f"App.tsx:{app_line}:", f"Banner.windows.tsx:{banner_line}:"))
        driver.screenshot(os.path.join(shots, "dev-build-errors.png"))
        save(app_file, "const broken = ;\n", "")
        save(banner_file, "export export default", "export default")
        wait_for("the overlay to go after the good save", lambda: no_overlay_and(driver, "Edited on windows"))
        step("every build error shown, and cleared")

        save(banner_file, "  return <Text", '  if (Platform.OS === "windows") throw new Error("the banner broke");\n  return <Text')
        thrown = line_of(banner_file, "the banner broke")
        # The message, its place and the source line there.
        wait_for("the render error in the overlay", lambda: overlay_shows(
            driver, 'Error: the banner broke\nBanner.windows.tsx', f"Banner.windows.tsx:{thrown}:") and overlay_shows(
            driver, f'{thrown} |   if (Platform.OS === "windows") throw new Error("the banner broke");'))
        driver.screenshot(os.path.join(shots, "dev-render-error.png"))
        save(banner_file, '  if (Platform.OS === "windows") throw new Error("the banner broke");\n', "")
        wait_for("the overlay to go after the fix", lambda: no_overlay_and(driver, "Edited on windows"))
        step("a render error shown with its place, and cleared")

        save(index_file, 'console.warn("careful");', 'Promise.reject(new Error("nobody waited"));')
        rejected = line_of(index_file, "nobody waited")
        wait_for("the rejection in the overlay", lambda: overlay_shows(
            driver, "Unhandled promise rejection: Error: nobody waited", f"index.js:{rejected}:"))
        step("an unhandled rejection shown")

        save(index_file, 'Promise.reject(new Error("nobody waited"));', 'throw new Error("the index broke");')
        broke = line_of(index_file, "the index broke")
        wait_for("the start's error in the overlay", lambda: overlay_shows(
            driver, "Error while starting: Error: the index broke", f"index.js:{broke}:"))
        step("an error thrown while the index runs shown, not the host's error page")

        stop_dev_sh(dev_pid, folder)
    finally:
        if dev_pid is not None:
            kill_the_run(dev_pid, folder)
        run.close()


def dev_sh_of(app):
    return next(pid for pid, p in processes().items() if "scripts/dev.sh" in p.command and app in p.command)


def stop_dev_sh(dev_pid, folder):
    """SIGTERM to dev.sh ends every process of its run."""
    left = of_the_run(dev_pid, folder)
    names = sorted({c.split()[0].rsplit("/", 1)[-1] for c in left.values()})
    step(f"SIGTERM to dev.sh; its processes: {', '.join(names)}")
    for needed in ("pandrel-dev", "pandrel-sim", "node", "dbus-daemon"):
        if needed not in names:
            raise Failure(f"no {needed} among the run's processes: {names}")
    os.kill(dev_pid, signal.SIGTERM)
    wait_for("every process of the run to end", lambda: not (set(left) & set(processes())) or
             Unfinished({pid: left[pid] for pid in set(left) & set(processes())}), timeout=30)
    step("nothing left running")


def kill_the_run(dev_pid, folder):
    for pid in of_the_run(dev_pid, folder):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def gallery(args, folder, env):
    """The gallery sample under dev.sh: its packages resolve as a web build's (Flow stripped, deep
    imports, the web Platform, optional requires of packages it lacks) in the development build
    too, and its own code sees windows."""
    app = os.path.join(args.root, "examples", "gallery")
    run = Run(folder, env)
    dev_pid = None
    try:
        driver = run.driver
        run.start(os.path.join(args.root, "scripts", "dev.sh"), ["--built", args.built, app])
        wait_for("the gallery in the development window",
                 lambda: (lambda shown: shown == "Gallery on windows" or Unfinished(shown))(banner(driver)), timeout=60)
        dev_pid = dev_sh_of(app)
        driver.click("tab-draw")
        circle = wait_for("the SVG circle drawn", lambda: probe(
            driver, "const c = document.querySelector('[data-testid=\"drawing-screen\"] svg circle');"
            "return c && c.getBoundingClientRect().width;"))
        if round(circle) != 48:
            raise Failure(f"the circle of radius 24 is {circle} wide")
        wait_for("FlashList's rows", lambda: driver.texts('[data-testid^="row-"]') == ["first", "second", "third"])
        overlay = probe(driver, OVERLAY_TEXT)
        if overlay is not None:
            raise Failure(f"the gallery's development build shows an error: {overlay}")
        step("the gallery's packages in the development build: svg drawn, rows listed, no error shown")
        stop_dev_sh(dev_pid, folder)
    finally:
        if dev_pid is not None:
            kill_the_run(dev_pid, folder)
        run.close()


def shipped(args, folder, env):
    with open(os.path.join(args.echo_app, "Bundle", "index.windows.bundle.map")) as f:
        sources = [s.rsplit("/", 1)[-1] for s in json.load(f)["sources"]]
    if "react.production.js" not in sources or any(s in sources for s in ("react.development.js", "dev-overlay.js")):
        raise Failure(f"the shipped bundle is not React's production build alone: {sources}")
    run = Run(folder, env)
    try:
        driver = run.driver
        run.start(os.path.join(args.echo_app, "pandrel"), ["--automation"])
        wait_for("the shipped sample", lambda: banner(driver) == "Echo on windows", timeout=60)
        driver.script("window.stayed = true; setTimeout(() => { throw new Error('shipped throws'); });"
                      "Promise.reject(new Error('shipped rejects')); location.reload();")
        # The page's own round trip to the host as the barrier: a reload would have ended it.
        answer = driver.in_session("POST", "/execute/async", {"script": """
            const done = arguments[arguments.length - 1];
            setTimeout(() => requestAnimationFrame(() => done({
              stayed: window.stayed === true,
              overlay: document.getElementById('pandrel-dev-overlay') !== null,
              handler: window.webkit.messageHandlers.pandrelDev !== undefined,
              banner: document.querySelector('[data-testid="platform"]')?.innerText,
            })));""", "args": []})
        if answer != {"stayed": True, "overlay": False, "handler": False, "banner": "Echo on windows"}:
            raise Failure(f"the shipped program reloaded, or has development features: {answer}")
        step("the shipped program refuses the reload, shows no overlay, has no development hooks")
    finally:
        run.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", required=True, help="the repository")
    parser.add_argument("--built", required=True, help="the build tree with pandrel-dev and pandrel-sim")
    parser.add_argument("--echo-app", required=True, help="the echo sample's shipped application directory")
    parser.add_argument("--shots", required=True, help="where the screenshots go")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("no DISPLAY: run this under tests/support/with-display.sh")
    os.makedirs(args.shots, exist_ok=True)
    limit_run()
    with tempfile.TemporaryDirectory(prefix="pandrel-dev-e2e-") as folder:
        env = environment(folder)
        try:
            development(args, folder, env, args.shots)
            gallery(args, folder, env)
            shipped(args, folder, env)
        except Failure as why:
            print(f"FAILED dev: {why}")
            output = os.path.join(folder, "output.log")
            if os.path.exists(output):
                with open(output, errors="replace") as f:
                    print("--- driver and program output (last lines) ---\n" + "".join(f.readlines()[-40:]))
            sys.exit(1)
        finally:
            signal.alarm(0)
    print("PASSED dev")


if __name__ == "__main__":
    main()
