"""In the real-stack guest: Pandrel (QuorloBle + the BlueZ implementation, module_bench) against
python3-bleak (bleak_bench.py, with its bare D-Bus reference) on the same peripheral, in one run.
Run: scripts/realstack/run-in-guest.sh -- /usr/bin/python3 bench/realstack/pandrel_vs_bleak.py \
       build/bench/realstack_module_bench build/sim/peripheral/pandrel-sim-peripheral"""
import os
import re
import subprocess
import sys

KINDS = ("writes without response", "writes with response", "notifications")


def run(command):
    done = subprocess.run(command, capture_output=True, text=True, timeout=600)
    sys.stdout.write(done.stdout)
    if done.returncode != 0:
        sys.exit(f"{command[0]} failed ({done.returncode}): {done.stderr}")
    return done.stdout


def main():
    bench, peripheral = sys.argv[1], sys.argv[2]
    ours = run([bench, peripheral]).splitlines()[-1].split()
    if ours[0] != "pandrel":
        sys.exit(f"unexpected module_bench output: {ours}")
    pandrel = dict(zip(KINDS, map(float, ours[1:4])))
    bleak_bench = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bleak_bench.py")
    others = {}
    for line in run([sys.executable, bleak_bench, "--peripheral", peripheral]).splitlines():
        match = re.match(r"(.+?)\s+bleak\s+([\d.]+)/s\s+bare D-Bus\s+([\d.]+)/s", line)
        if match:
            others[match.group(1).strip()] = (float(match.group(2)), float(match.group(3)))
    print(f"{'per second':24s} {'pandrel':>9s} {'bleak':>9s} {'bare':>9s} {'vs bleak':>9s} {'vs bare':>9s}")
    for kind in KINDS:
        bleak, bare = others[kind]
        print(f"{kind:24s} {pandrel[kind]:9.1f} {bleak:9.1f} {bare:9.1f} {pandrel[kind] / bleak:9.2f} "
              f"{pandrel[kind] / bare:9.2f}")


if __name__ == "__main__":
    main()
