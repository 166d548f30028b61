#!/bin/bash
# pandrel-wallpaper-convert CONVERT: a named pipe that no writer opens is refused at once, with one
# line on stderr and status 1, instead of waiting for a writer for ever.
set -u
convert=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkfifo "$dir/pipe.png"
"$convert" "$dir/pipe.png" "$dir/out.rgba" 2>"$dir/err"
status=$?
if [ "$status" != 1 ] || ! grep -q "It is not a regular file" "$dir/err"; then
  echo "status $status, stderr: $(cat "$dir/err")"
  exit 1
fi
[ ! -e "$dir/out.rgba" ] || { echo "an output was written"; exit 1; }
