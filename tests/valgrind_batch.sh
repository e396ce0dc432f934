#!/usr/bin/env bash
# morvane-run under valgrind's memcheck on a small batch: pictures, a stream,
# a bad file. Any memcheck error or definite leak fails the run.
set -euo pipefail
run="$1" plugin="$2"
command -v valgrind >/dev/null || { echo "missing valgrind (Debian package valgrind)"; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
memcheck() {
  valgrind --quiet --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect \
    --show-leak-kinds=definite,indirect "$run" --plugin "$plugin" --threads 2 "$@"
}
"$run" --plugin "$plugin" --demo --quiet               # the demo sheet: a real PNG to start from
cp out/contact-sheet.png a.png
{
  printf 'YUV4MPEG2 W6 H4 F25:1 C420jpeg\n'
  for frame in 1 2; do printf 'FRAME\n'; head -c 36 /dev/zero | tr '\0' '\200'; done
} >clip.y4m
printf 'not a picture' >bad.png
memcheck -o batch a.png
memcheck a.png b.jpg
memcheck clip.y4m clip-out.y4m
mkdir -p tree/sub && cp a.png tree/ && cp clip.y4m tree/sub/
memcheck --strength 40 -o half -r tree                 # a folder, and the host's mix after the fill
status=0
memcheck bad.png bad-out.png 2>err.txt || status=$?
[ "$status" -eq 1 ] || { cat err.txt; echo "FAIL: bad input gave status $status under memcheck"; exit 1; }
echo "ok: memcheck found no error in 5 runs of morvane-run"
[ -n "${MORVANE_FIGURES:-}" ] && echo "valgrind_runs 4" >>"$MORVANE_FIGURES"
exit 0
