#!/usr/bin/env bash
# The Debian package as scripts/dist builds it: its fields and files, the
# tool unpacked by dpkg-deb into a root of its own and run there on a picture
# and a video, and lintian, which must report nothing but the override the
# package ships.
#   check_deb.sh ROOT WORK VERSION
set -euo pipefail
root="$1" work="$2" version="$3"
source "$(dirname "$0")/installed_support.sh"
rm -rf "$work"
mkdir -p "$work"

deb="$(MORVANE_DIST_DIR="$work/out" MORVANE_DIST_BUILD="$work/build" "$root/scripts/dist" deb)"
arch="$(dpkg --print-architecture)"
[ "$(basename "$deb")" = "morvane_${version}-1_${arch}.deb" ] || fail "package named $(basename "$deb")"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = morvane ] && [ "$(field Version)" = "$version-1" ] && [ "$(field Architecture)" = "$arch" ] ||
  fail "fields: $(dpkg-deb -f "$deb")"
# dpkg-shlibdeps' work: a versioned package for each library the two files link
depends="$(field Depends | tr ',' '\n' | sed 's/^ *//')"
for lib in libc6 'libstdc\+\+6' libavcodec libavformat libswscale libspng0 libjpeg62-turbo zlib1g \
  libgegl-0.4-0 libbabl-0.1-0 libwebp libwebpmux libwebpdemux libheif libtiff libdav1d; do
  grep -qE "^$lib[0-9.]* \(>= [^)]+\)$" <<<"$depends" || fail "Depends lacks $lib: $(field Depends)"
done

multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
# the README's topics, each beside it as in the source tree
topics="$(cd "$root/docs" && ls -- *.md | sed 's|^|./usr/share/doc/morvane/docs/|')"
files="$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)"
want="./usr/bin/morvane-run
./usr/lib/frei0r-1/morvane.so
./usr/lib/$multiarch/frei0r-1/morvane.so
./usr/lib/$multiarch/gegl-0.4/morvane.so
./usr/lib/$multiarch/morvane/morvane.so
./usr/share/bash-completion/completions/morvane-run
./usr/share/doc/morvane/README.md
./usr/share/doc/morvane/changelog.Debian.gz
./usr/share/doc/morvane/copyright
$topics
./usr/share/lintian/overrides/morvane
./usr/share/man/man1/morvane-run.1.gz
./usr/share/zsh/vendor-completions/_morvane-run"
[ "$files" = "$want" ] || fail "the package holds:
$files"

unpacked="$work/root"
dpkg-deb -x "$deb" "$unpacked"
run="$unpacked/usr/bin/morvane-run"
plugin="$unpacked/usr/lib/$multiarch/morvane/morvane.so"
"$(dirname "$0")/check_so_exports.sh" "$plugin" >/dev/null || fail "$("$(dirname "$0")/check_so_exports.sh" "$plugin")"
[ "$("$run" --version | head -2)" = "morvane-run $version
plug-in: Morvane ver$version by Tazuro ($plugin)" ] || fail "--version of the unpacked tool: $("$run" --version)"
cd "$work"
make_inputs
"$run" --preset lapis in.png out.png
expect_tint out.png 64 48 42 92 170
"$run" --preset lapis in.mp4 out.mp4
expect_tint out.mp4 64 48 42 92 170
# the adapters as their hosts find them in the unpacked root, each finding the plug-in from its own folder
# (the frei0r filter a link in the frei0r folder, to the file beside the others)
[ "$(readlink "$unpacked/usr/lib/frei0r-1/morvane.so")" = "../$multiarch/frei0r-1/morvane.so" ] ||
  fail "/usr/lib/frei0r-1/morvane.so is not the link to the multiarch file: $(ls -l "$unpacked/usr/lib/frei0r-1")"
FREI0R_PATH="$unpacked/usr/lib/frei0r-1" ffmpeg -v error -i in.png -vf frei0r=morvane:lapis frei0r.png
expect_tint frei0r.png 64 48 42 92 170
GEGL_PATH="$(pkg-config --variable=pluginsdir gegl-0.4):$unpacked/usr/lib/$multiarch/gegl-0.4" \
  gegl in.png -o gegl.png -- morvane:tint preset=lapis
expect_tint gegl.png 64 48 42 92 170
LC_ALL=C man -l "$unpacked/usr/share/man/man1/morvane-run.1.gz" >page.txt 2>&1
grep -q '^EXIT STATUS' page.txt || fail "the packaged man page has no EXIT STATUS: $(head page.txt)"
# FILES names the package's own paths, each there
files_section="$(awk '/^[A-Z]/ { on = ($0 == "FILES") } on' page.txt)"
for f in "/usr/lib/$multiarch/morvane/morvane.so" /usr/share/doc/morvane/; do
  grep -qF -- "$f" <<<"$files_section" || fail "the packaged man page's FILES lack $f: $files_section"
  [ -e "$unpacked$f" ] || fail "the packaged man page names $f, which the package lacks"
done

# Every tag at every level, pedantic ones included, and the overridden ones
# (lintian's --fail-on counts those too), so that an override cannot hide a
# new tag, nor stay when it is no longer used (lintian names it then:
# unused-override).
lintian --display-info --pedantic --show-overrides "$deb" >lintian.txt 2>&1 || { cat lintian.txt; fail "lintian"; }
tags="$(grep -E '^[EWIPXO]: ' lintian.txt || true)"
[ "$tags" = "O: morvane: initial-upload-closes-no-bugs [usr/share/doc/morvane/changelog.Debian.gz:1]" ] ||
  fail "lintian reports:
$tags"
# What the development notes say lintian prints, as it prints it.
lintian --display-info --pedantic "$deb" >plain.txt 2>&1 || { cat plain.txt; fail "lintian"; }
[ -z "$(grep -E '^[EWIPXO]: ' plain.txt || true)" ] || fail "lintian, overrides hidden, reports: $(cat plain.txt)"
echo "ok: $(basename "$deb"), $(echo "$files" | wc -l) files, run unpacked on a picture and a video, the adapters in ffmpeg and gegl, lintian clean"
