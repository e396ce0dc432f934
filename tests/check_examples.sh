#!/usr/bin/env bash
# The example commands of README.md and docs/*.md as written, so that an
# example that stops working fails the build. A document marks a block of
# commands as runnable with a comment on the line before it (blank lines may
# come between), which a reader of the rendered page does not see:
#
#   <!-- runnable: tests/check_examples.sh runs these lines as written -->
#
# The code block that follows (indented by four spaces, or fenced by ```)
# is run line by line by bash (pipefail set, standard input empty) in a
# folder of its own holding these fixtures, with morvane-run on the PATH;
# each line must end with status 0. A marked example may name:
#   photo.jpg, photo.png           small pictures (64x48)
#   IMG_0042.HEIC                  the same as a phone's HEIC, made by heif-enc
#   photos/                        a folder: a.jpg, b.png, 2023/c.jpg
#   in.mp4                         H.264 video with AAC sound, 10 frames
#   in.mkv                         FFV1 video, 10 frames
#   in.y4m                         a YUV4MPEG2 stream, 10 frames
#   check_examples.sh ROOT PROGRAM
set -euo pipefail
root="$1" program="$2"
fail() { echo "FAIL: $*"; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The build tree's bin holds morvane-run and, beside it, the plug-in it finds.
PATH="$(cd "$(dirname "$program")" && pwd):$PATH"
export PATH
[ "$(command -v morvane-run)" -ef "$program" ] || fail "morvane-run on the PATH is not $program"

fixtures="$work/fixtures"
mkdir -p "$fixtures/photos/2023"
(
  cd "$fixtures"
  make() { ffmpeg -v error -y "$@"; }
  make -f lavfi -i testsrc2=size=64x48 -frames:v 1 photo.png
  make -f lavfi -i testsrc2=size=64x48 -frames:v 1 photo.jpg
  heif-enc -q 60 photo.png -o IMG_0042.HEIC >/dev/null
  cp photo.jpg photos/a.jpg
  cp photo.png photos/b.png
  make -f lavfi -i testsrc2=size=48x32 -frames:v 1 photos/2023/c.jpg
  make -f lavfi -i testsrc2=size=64x48:rate=25 -f lavfi -i sine=sample_rate=48000 -frames:v 10 -t 0.4 \
    -pix_fmt yuv420p -c:v libx264 -c:a aac in.mp4
  make -f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 10 -c:v ffv1 in.mkv
  make -f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 10 -pix_fmt yuv420p -strict -1 in.y4m
)

# The marked blocks: "FILE:LINE<TAB>command" for each command line.
extract() {
  awk -v file="$1" '
    /^<!-- runnable/ { marked = 1; block = 0; next }
    marked && !block && /^[ \t]*$/ { next }
    marked && !block && /^```/ { block = "fenced"; marked = 0; count++; next }
    marked && !block && /^    / { block = "indented"; marked = 0; count++ }
    marked && !block { printf "%s:%d: a runnable mark with no code block after it\n", file, NR > "/dev/stderr"; exit 1 }
    block == "fenced" && /^```/ { block = 0; next }
    block == "indented" && !/^    / && !/^[ \t]*$/ { block = 0 }
    block == "indented" && /^[ \t]*$/ { next }
    block { line = $0; if (block == "indented") sub(/^    /, "", line); printf "%d\t%s:%d\t%s\n", count, file, NR, line }
  ' "$1"
}

ran=0 from_readme=0
for doc in "$root/README.md" "$root"/docs/*.md; do
  name="${doc#"$root"/}"
  blocks="$(extract "$doc")" || fail "$name: a runnable mark with no code block after it"
  [ -n "$blocks" ] || continue
  current=""
  while IFS=$'\t' read -r block where command; do
    if [ "$block" != "$current" ]; then
      current="$block"
      folder="$work/${name//\//-}-$block"
      cp -a "$fixtures" "$folder"
    fi
    (cd "$folder" && bash -c "set -o pipefail; $command" </dev/null >"$work/out.txt" 2>"$work/err.txt") ||
      fail "$where: the example '$command' ended with status $?:
$(tail -20 "$work/err.txt")"
    ran=$((ran + 1))
    [ "$name" != README.md ] || from_readme=$((from_readme + 1))
  done <<<"$blocks"
done
[ "$from_readme" -ge 5 ] || fail "README.md marks $from_readme example commands as runnable, not its five"
echo "ok: $ran example commands of README.md and docs/ ran as written ($from_readme of the README's)"
