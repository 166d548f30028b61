#!/usr/bin/env bash
# wine.sh ARGS...: wine with the process's address space laid out without randomisation, as every
# Windows program of the tests runs. Randomised, the kernel now and then maps something where Wine
# needs its shared user data: that launch ends at once with status 1, silently under
# WINEDEBUG=-all ("failed to map the shared user data: c0000018" with err+all), about one launch
# in 3,000.
exec setarch "$(uname -m)" --addr-no-randomize wine "$@"
