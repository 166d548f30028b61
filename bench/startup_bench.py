#!/usr/bin/python3
"""Start-up as a user waits for it: from starting the process to the application's first paint.

The real program (a copy of build/app/pandrel with its files, its whole main()) and the reference,
bench's bare_webview (a bare WebKitGTK window, nothing else), load the same bundle, the console's
and the echo sample's, in alternating turns. The page reports its first contentful paint (a
timestamp on the wall clock). At that moment the proportional set size (PSS) of
every process of the run is read, by role: the UI process, the web process, the network process.
Prints per-turn ratios program / reference, min and median.

startup_bench.py BUILD_DIR [--rounds N]   (needs a display; bench/run-startup-bench.sh gives one)
"""
import argparse
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

# Appended to the bundle: the first contentful paint, as the page saw it, on the wall clock. The
# program's page console reaches its standard output through its debug log; the reference hears the
# line through a script message handler.
REPORTER = r"""
;(function () {
  new PerformanceObserver(function (list, observer) {
    list.getEntries().forEach(function (entry) {
      if (entry.name !== "first-contentful-paint") return;
      observer.disconnect();
      var line = "first-paint " + (performance.timeOrigin + entry.startTime).toFixed(2);
      var handlers = window.webkit && window.webkit.messageHandlers;
      if (handlers && handlers.firstPaint) handlers.firstPaint.postMessage(line);
      else console.log(line);
    });
  }).observe({ type: "paint", buffered: true });
})();
"""

# The page the program serves for its bundle, for the reference to load from a file.
PAGE = (
    '<!DOCTYPE html><html><head><meta charset="utf-8"><title>Pandrel</title>'
    "<style>html,body{height:100%;margin:0}#root{display:flex;flex-direction:column;"
    'height:100%}</style></head><body><div id="root"></div><script id="pandrel-bundle" '
    'src="index.windows.bundle"></script></body></html>'
)

ROLES = {"WebKitWebProces": "web", "WebKitNetworkPr": "network"}


def stage(source, target):
    """A copy of an application folder whose bundle reports its first paint."""
    shutil.copytree(source, target, symlinks=True)
    with open(os.path.join(target, "Bundle", "index.windows.bundle"), "a") as bundle:
        bundle.write(REPORTER)
    with open(os.path.join(target, "Bundle", "page.html"), "w") as page:
        page.write(PAGE)
    return target


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            pass
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            for line in rollup:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as name:
            return name.read().strip()
    except OSError:
        return "?"


def run_once(command, env, timeout=60.0):
    """Milliseconds from the start to the first paint, and PSS in KiB by role at that moment."""
    started = time.time()
    process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    buffer, painted = b"", None
    deadline = time.monotonic() + timeout
    while painted is None:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([process.stdout], [], [], left)[0]:
            break
        chunk = os.read(process.stdout.fileno(), 65536)
        if not chunk:
            break
        buffer += chunk
        at = buffer.find(b"first-paint ")
        if at >= 0 and b"\n" in buffer[at:]:
            painted = float(buffer[at + 12 :].split(b"\n", 1)[0].split()[0])
    family = descendants(process.pid)
    memory = {"UI": pss_kib(process.pid)}
    for pid in family:
        role = ROLES.get(comm(pid), "other")
        memory[role] = memory.get(role, 0) + pss_kib(pid)
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    for pid in family:  # the web processes end with their UI process; any left are ended here
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    process.stdout.close()
    if painted is None:
        raise RuntimeError(f"{command[0]} reported no first paint:\n{buffer.decode(errors='replace')}")
    return painted - started * 1000.0, memory


def ratios(pairs):
    values = sorted(program / reference for program, reference in pairs)
    return values[0], statistics.median(values)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    bare = os.path.join(build, "bench", "bare_webview")
    work = tempfile.mkdtemp(prefix="pandrel-startup-")
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"),
               XDG_CACHE_HOME=os.path.join(work, "cache"))
    program_env = dict(env, G_MESSAGES_DEBUG="Pandrel-Host")
    try:
        samples = {}
        for name, folder in (("console", "app"), ("echo sample", "echo-app")):
            app = stage(os.path.join(build, folder), os.path.join(work, folder))
            samples[name] = (
                ([os.path.join(app, "pandrel")], program_env),
                ([bare, "file://" + os.path.join(app, "Bundle", "page.html")], env),
            )
        load = os.getloadavg()
        print(f"machine: {os.cpu_count()} cores, load average {load[0]:.1f} {load[1]:.1f} "
              f"{load[2]:.1f} at the start")
        print("reference: bench/bare_webview, a bare WebKitGTK window (ephemeral context, document "
              "viewer cache) loading the same bundle and page from a file")
        for program, reference in samples.values():  # caches warm, the pixel font installed
            run_once(*program)
            run_once(*reference)
        results = {name: [] for name in samples}
        for turn in range(args.rounds):
            for name, (program, reference) in samples.items():
                first, second = (program, reference) if turn % 2 == 0 else (reference, program)
                a, b = run_once(*first), run_once(*second)
                results[name].append((a, b) if turn % 2 == 0 else (b, a))
        goal = True
        for name, runs in results.items():
            program_ms = statistics.median(p[0] for p, _ in runs)
            reference_ms = statistics.median(r[0] for _, r in runs)
            low, mid = ratios((p[0], r[0]) for p, r in runs)
            print(f"{name}: first paint, program {program_ms:.0f} ms, reference {reference_ms:.0f} "
                  f"ms (medians of {len(runs)}); ratio min {low:.2f} median {mid:.2f} "
                  f"(goal <= 1.05)")
            goal = goal and mid <= 1.05
            roles = sorted({role for p, r in runs for role in (*p[1], *r[1])})
            for role in roles:
                pairs = [(p[1].get(role, 0), r[1].get(role, 0)) for p, r in runs]
                program_kib = statistics.median(p for p, _ in pairs)
                reference_kib = statistics.median(r for _, r in pairs)
                line = (f"{name}: PSS of the {role} process(es), program {program_kib / 1024:.1f} "
                        f"MiB, reference {reference_kib / 1024:.1f} MiB")
                if all(r > 0 for _, r in pairs):
                    low, mid = ratios(pairs)
                    line += f"; ratio min {low:.2f} median {mid:.2f}"
                    if role == "UI":
                        line += " (goal <= 1.05)"
                        goal = goal and mid <= 1.05
                print(line)
        load = os.getloadavg()
        print(f"load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f} at the end")
        print(f"goal (first paint and UI process PSS at most 1.05 x the reference): "
              f"{'met' if goal else 'NOT met'}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
