#!/usr/bin/env bash
# The DLL's export table: named morvane.auf, one entry under GetFilterTable
# (ordinal 1) and GetFilterTable@0 (ordinal 2), imports from system DLLs only.
set -euo pipefail
dll="$1"
objdump=i686-w64-mingw32-objdump
command -v $objdump >/dev/null || { echo "missing $objdump (Debian package binutils-mingw-w64-i686)"; exit 1; }
dump=$($objdump -p "$dll")
fail() { echo "FAIL $dll: $*"; echo "$dump" | sed -n '/Export Address Table --/,/^PE File/p'; exit 1; }

grep -q 'file format pei-i386' <<<"$dump" || fail "not a PE32 i386 image"
grep -Eq '^Name[[:space:]]+[0-9a-f]+ morvane\.auf$' <<<"$dump" || fail "export table does not name morvane.auf"

rvas=$(sed -n '/Export Address Table -- Ordinal Base 1/,/^$/p' <<<"$dump" | grep -E 'Export RVA' )
[ "$(wc -l <<<"$rvas")" -eq 2 ] || fail "want exactly two export ordinals"
grep -Eq '\+base\[ *1\] ([0-9a-f]+) Export RVA' <<<"$rvas" || fail "no ordinal 1"
grep -Eq '\+base\[ *2\] ([0-9a-f]+) Export RVA' <<<"$rvas" || fail "no ordinal 2"
[ "$(grep -oE '[0-9a-f]+ Export RVA' <<<"$rvas" | sort -u | wc -l)" -eq 1 ] || fail "the two ordinals lead to different addresses"

names=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" | grep -E '^\s+\[')
grep -Eq '^\s+\[ *0\] GetFilterTable$' <<<"$names" || fail "ordinal 1 is not GetFilterTable"
grep -Eq '^\s+\[ *1\] GetFilterTable@0$' <<<"$names" || fail "ordinal 2 is not GetFilterTable@0"
[ "$(wc -l <<<"$names")" -eq 2 ] || fail "more names than the two"

imports=$(grep 'DLL Name:' <<<"$dump" | awk '{print $3}')
for d in $imports; do
  case "${d,,}" in
    kernel32.dll|msvcrt.dll|user32.dll|ntdll.dll|advapi32.dll) ;;
    *) fail "imports $d, which a user would have to copy too" ;;
  esac
done
echo "ok $dll: ordinals 1 and 2 at one address, named morvane.auf, imports: $(echo $imports)"
