#!/usr/bin/env bash
# The release package as a user gets it: built twice by scripts/dist (the same
# bytes), unpacked, its DLL the one the wine tests ran, its checksums right,
# its texts with CRLF line ends, its readme in Shift-JIS naming every control
# as the descriptor labels it and giving PowerShell the DLL's own SHA-256.
#   check_dist.sh ROOT TESTED_DLL WORK LABEL_PRINTER...
set -euo pipefail
root="$1" tested="$2" work="$3"
shift 3
rm -rf "$work"
mkdir -p "$work"
fail() { echo "FAIL: $*"; exit 1; }

zip1="$(MORVANE_DIST_DIR="$work/out1" MORVANE_DIST_BUILD="$work/build1" "$root/scripts/dist")"
zip2="$(MORVANE_DIST_DIR="$work/out2" MORVANE_DIST_BUILD="$work/build2" "$root/scripts/dist")"
cmp "$zip1" "$zip2" || fail "two runs of scripts/dist gave different zips"
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$work/build1/CMakeCache.txt")"
[ "$(basename "$zip1")" = "morvane-$version.zip" ] || fail "zip named $(basename "$zip1"), version $version"

mkdir "$work/unpacked"
(cd "$work/unpacked" && unzip -q "$zip1")
pkg="$work/unpacked/morvane-$version"
[ "$(cd "$pkg" && ls | sort | tr '\n' ' ')" = "LICENSE.txt SHA256SUMS.txt morvane.auf readme.txt " ] ||
  fail "package holds: $(ls "$pkg")"
cmp "$pkg/morvane.auf" "$tested" || fail "the packaged morvane.auf is not the one the wine tests ran"
(cd "$pkg" && tr -d '\r' <SHA256SUMS.txt | sha256sum --quiet --strict -c -) || fail "SHA256SUMS.txt does not verify"
[ "$(grep -c . "$pkg/SHA256SUMS.txt")" = 3 ] || fail "SHA256SUMS.txt: $(cat "$pkg/SHA256SUMS.txt")"
objdump_out="$(i686-w64-mingw32-objdump -h "$pkg/morvane.auf")"
! grep -q '\.debug' <<<"$objdump_out" || fail "morvane.auf carries debug sections"
! grep -q '\.symtab\|\.stab' <<<"$objdump_out" || fail "morvane.auf carries symbols"

for text in readme.txt LICENSE.txt SHA256SUMS.txt; do
  lf=$(tr -cd '\n' <"$pkg/$text" | wc -c)
  crlf=$(grep -c $'\r$' "$pkg/$text" || true)
  [ "$lf" -gt 0 ] && [ "$lf" -eq "$crlf" ] || fail "$text: $crlf of $lf lines end in CRLF"
done
iconv -f CP932 -t UTF-8 "$pkg/readme.txt" >/dev/null || fail "readme.txt is not Shift-JIS"
grep -qF "Morvane $version" "$pkg/readme.txt" || fail "readme.txt does not name version $version"
# PowerShell's -eq compares strings whatever their case: Get-FileHash's upper case
# against the lower case here.
check_line="(Get-FileHash morvane.auf).Hash -eq '$(sha256sum "$tested" | cut -d' ' -f1)'"
[ "$(grep -cF "  $check_line"$'\r' "$pkg/readme.txt")" = 2 ] ||
  fail "readme.txt does not give $check_line in both languages"

# Where to report a fault, and the advice for a report, in both languages.
report="$(sed -n 's/^MORVANE_REPORT_TO:STRING=//p' "$work/build1/CMakeCache.txt")"
[ -n "$report" ] && [ "$(grep -cF "$report" "$pkg/readme.txt")" = 2 ] ||
  fail "readme.txt does not name where to report a fault ('$report') in both languages"
[ "$(grep -cF "  set MORVANE_KERNEL=plain"$'\r' "$pkg/readme.txt")" = 2 ] ||
  fail "readme.txt does not give 'set MORVANE_KERNEL=plain' in both languages"
! grep -q '@[A-Z0-9]*@' "$pkg/readme.txt" || fail "readme.txt keeps a placeholder: $(grep '@[A-Z0-9]*@' "$pkg/readme.txt")"

"$@" "$tested" | tr -d '\r' >"$work/labels"
[ "$(wc -l <"$work/labels")" -eq 11 ] || fail "the label printer gave $(wc -l <"$work/labels") lines"
while IFS= read -r label; do
  LC_ALL=C grep -qF -- "$label" "$pkg/readme.txt" || fail "readme.txt lacks the label $(printf '%s' "$label" | iconv -f CP932 -t UTF-8)"
done <"$work/labels"
echo "ok: $(basename "$zip1"), reproducible, $(stat -c %s "$pkg/morvane.auf")-byte DLL as tested, 11 labels named"
