#!/usr/bin/env bash
# morvane-run's folders are layers: a file includes files of its own folder
# or of folders below it, never above, and names every file of morvane-run by
# its folder. Fails naming each include that runs the wrong way.
#   check_layers.sh TOOL_DIR
set -euo pipefail
dir="$1"
layers=(system formats colour hosting jobs cli)
rank_of() {
  local i
  for i in "${!layers[@]}"; do [ "${layers[$i]}" = "$1" ] && { echo "$i"; return; }; done
  echo -1
}
bad=0
checked=0
while IFS= read -r file; do
  rel="${file#"$dir"/}"
  folder="${rel%%/*}"
  [ "$rel" = main.cpp ] && own=${#layers[@]} || own=$(rank_of "$folder")
  if [ "$own" -lt 0 ]; then
    echo "$rel: not in a layer's folder (${layers[*]})"
    bad=1
    continue
  fi
  while IFS= read -r included; do
    checked=$((checked + 1))
    if [[ "$included" == */* ]]; then
      rank=$(rank_of "${included%%/*}")
      if [ "$rank" -lt 0 ]; then
        echo "$rel: includes \"$included\", which is in no layer"
        bad=1
      elif [ "$rank" -gt "$own" ]; then
        echo "$rel: includes \"$included\", a layer above its own"
        bad=1
      fi
    elif [ -n "$(find "$dir" -name "$included" -print -quit)" ]; then
      echo "$rel: includes \"$included\" without its folder"
      bad=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find "$dir" -name '*.cpp' -o -name '*.h' | sort)
[ "$checked" -gt 0 ] || { echo "no includes found under $dir"; exit 1; }
[ "$bad" -eq 0 ] && echo "layers hold: $checked includes checked"
exit "$bad"
