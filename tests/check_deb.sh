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
  libwebp libwebpmux libwebpdemux libheif libtiff libdav1d; do
  grep -qE "^$lib[0-9.]* \(>= [^)]+\)$" <<<"$depends" || fail "Depends lacks $lib: $(field Depends)"
done

multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
# the README's topics, each beside it as in the source tree
topics="$(cd "$root/docs" && ls -- *.md | sed 's|^|./usr/share/doc/morvane/docs/|')"
files="$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)"
want="./usr/bin/morvane-run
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
LC_ALL=C man -l "$unpacked/usr/share/man/man1/morvane-run.1.gz" >page.txt 2>&1
grep -q '^EXIT STATUS' page.txt || fail "the packaged man page has no EXIT STATUS: $(head page.txt)"

# Every tag at every level, pedantic ones included, and the overridden ones
# (lintian's --fail-on counts those too), so that an override cannot hide a
# new tag.
# The one exception: lintian's spelling check of the programs' bytes, which
# reads words in instructions' operands (a short string such as "Comment" is
# stored as two 4-byte immediates, one of them "ment"); the package
# overrides it, and its messages are checked in the source instead; which
# words such bytes happen to make changes with the code, so the override is
# as often unused.
lintian --display-info --pedantic --show-overrides "$deb" >lintian.txt 2>&1 || { cat lintian.txt; fail "lintian"; }
tags="$(grep -E '^[EWIPXO]: ' lintian.txt |
  grep -Ev '^O: morvane: spelling-error-in-binary .* \[usr/bin/morvane-run\]$' |
  grep -Ev '^I: morvane: unused-override spelling-error-in-binary \* \[usr/bin/morvane-run\]' || true)"
[ "$tags" = "O: morvane: initial-upload-closes-no-bugs [usr/share/doc/morvane/changelog.Debian.gz:1]" ] ||
  fail "lintian reports:
$tags"
echo "ok: $(basename "$deb"), $(echo "$files" | wc -l) files, run unpacked on a picture and a video, lintian clean"
