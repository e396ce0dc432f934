#!/usr/bin/env bash
# `cmake --install` into a temporary prefix, the prefix moved elsewhere, and
# the installed morvane-run run there on a picture and a video, and the
# adapters in ffmpeg (frei0r) and gegl; then with its plug-in removed:
# --help and --version still work, a run says where it looked, and --plugin
# or MORVANE_PLUGIN point it elsewhere; the frei0r adapter says where it looked.
#   check_install.sh BUILD_DIR LIBDIR VERSION
set -euo pipefail
build="$1" libdir="$2" version="$3"
source "$(dirname "$0")/installed_support.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/first" >/dev/null
mv "$work/first" "$work/moved"
prefix="$work/moved"
run="$prefix/bin/morvane-run"
plugin="$prefix/$libdir/morvane/morvane.so"
for f in bin/morvane-run "$libdir/morvane/morvane.so" share/man/man1/morvane-run.1.gz \
  share/bash-completion/completions/morvane-run share/zsh/site-functions/_morvane-run \
  share/doc/morvane/README.md share/doc/morvane/LICENSE share/doc/morvane/docs/video.md \
  share/doc/morvane/docs/adapters.md lib/frei0r-1/morvane.so "$libdir/gegl-0.4/morvane.so"; do
  [ -f "$prefix/$f" ] || fail "not installed: $f (installed: $(cd "$prefix" && find . -type f | sort | tr '\n' ' '))"
done
for f in "$plugin" "$prefix/lib/frei0r-1/morvane.so" "$prefix/$libdir/gegl-0.4/morvane.so"; do
  [ "$(stat -c %a "$f")" = 644 ] || fail "$f is installed with mode $(stat -c %a "$f")"
done
cmp "$prefix/share/man/man1/morvane-run.1.gz" "$build/packaging/linux/morvane-run.1.gz"
cmp "$prefix/share/bash-completion/completions/morvane-run" "$build/packaging/linux/bash/morvane-run"
# The installed man page's FILES for the moved prefix: no path of the build's
# prefix (nor any other absolute one), and the paths it gives from the
# program's folder lead to the installed plug-in and documents.
LC_ALL=C MANWIDTH=1000 man -l "$prefix/share/man/man1/morvane-run.1.gz" 2>/dev/null |
  awk '/^[A-Z]/ { on = ($0 == "FILES") } on' >"$work/files.txt"
[ -s "$work/files.txt" ] || fail "the installed man page has no FILES"
if grep -qE '(^|[ (])/[a-z]' "$work/files.txt"; then fail "FILES names an absolute path: $(cat "$work/files.txt")"; fi
relative="$(sed -nE 's/.*found as ([^ ]+) from the (folder of the )?program.*/\1/p' "$work/files.txt")"
[ "$(wc -l <<<"$relative")" = 2 ] || fail "FILES gives no path from the program's folder: $(cat "$work/files.txt")"
[ -f "$prefix/bin/$(head -1 <<<"$relative")" ] || fail "FILES: $(head -1 <<<"$relative") from bin/ is not the plug-in"
[ -f "$prefix/bin/$(tail -1 <<<"$relative")/docs/video.md" ] || fail "FILES: $(tail -1 <<<"$relative") from bin/ holds no docs/"

cd "$work"
out="$("$run" --version | head -2)"
[ "$out" = "morvane-run $version
plug-in: Morvane ver$version by Tazuro ($plugin)" ] || fail "--version of the moved tree said: $out"

make_inputs
"$run" --preset lapis in.png out.png
expect_tint out.png 64 48 42 92 170
"$run" --preset lapis in.mp4 out.mp4
frames="$(ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames -of csv=p=0 out.mp4)"
[ "$frames" = 10 ] || fail "out.mp4 has $frames frames, not 10"
expect_tint out.mp4 64 48 42 92 170

# The adapters, found by their hosts in the moved tree, each finding the plug-in from its own folder.
unset MORVANE_PLUGIN
FREI0R_PATH="$prefix/lib/frei0r-1" ffmpeg -v error -i in.png -vf frei0r=morvane:lapis frei0r.png
expect_tint frei0r.png 64 48 42 92 170
GEGL_PATH="$(pkg-config --variable=pluginsdir gegl-0.4):$prefix/$libdir/gegl-0.4" \
  gegl in.png -o gegl.png -- morvane:tint preset=lapis
expect_tint gegl.png 64 48 42 92 170

# The plug-in removed, as a program copied away from its tree finds itself.
mv "$plugin" "$work/kept.so"
"$run" --help >help.txt || fail "--help without the plug-in: status $?"
grep -q '^Usage: morvane-run ' help.txt || fail "--help without the plug-in printed: $(head -3 help.txt)"
"$run" --version >version.txt || fail "--version without the plug-in: status $?"
grep -qx "morvane-run $version" version.txt || fail "--version without the plug-in: $(cat version.txt)"
grep -qx "plug-in: not found; looked for:" version.txt || fail "--version does not say the plug-in is missing: $(cat version.txt)"
status=0
"$run" in.png none.png 2>err.txt || status=$?
[ "$status" = 1 ] || fail "a run without the plug-in gave status $status"
want="morvane-run: no plug-in found; looked for:
  $plugin
  $prefix/bin/morvane.so
give its path with --plugin PATH or MORVANE_PLUGIN=PATH"
[ "$(cat err.txt)" = "$want" ] || fail "a run without the plug-in said: $(cat err.txt)"
[ ! -e none.png ] || fail "a run without the plug-in wrote none.png"

status=0
FREI0R_PATH="$prefix/lib/frei0r-1" ffmpeg -v error -i in.png -vf frei0r=morvane:lapis none-frei0r.png 2>err.txt || status=$?
[ "$status" = 1 ] || fail "ffmpeg's frei0r filter without the plug-in gave status $status"
grep -qxF "  $plugin" err.txt || fail "the frei0r adapter without the plug-in said: $(cat err.txt)"

"$run" --plugin "$work/kept.so" --preset lapis in.png by-option.png
expect_tint by-option.png 64 48 42 92 170
out="$(MORVANE_PLUGIN="$work/kept.so" "$run" --version)"
grep -qF "($work/kept.so)" <<<"$out" || fail "MORVANE_PLUGIN not taken: $out"
echo "ok: installed, moved, run on a picture and a video, the adapters in ffmpeg and gegl; without its plug-in --help, --version and the messages"
