#!/usr/bin/env bash
# The host side and every front end on it are folders that are layers: a file
# includes files of its own folder or of layers below it, never above nor
# beside, and names every project file by its folder. Fails naming each
# include that runs the wrong way.
#   check_layers.sh PROJECT_DIR
#
# The layers, bottom to top. Folders of one rank stand side by side and use
# nothing of each other: morvane-run's picture and video formats, and each
# adapter (a front end of its own, on the host side alone).
set -euo pipefail
root="$1"
layers=(
  "0 host/threads"
  "1 host/plugin"
  "2 host/colour"
  "3 host/filter"
  "4 tools/morvane-run/system"
  "4 adapters/*"
  "5 tools/morvane-run/formats/pictures"
  "5 tools/morvane-run/formats/video"
  "6 tools/morvane-run/formats"
  "7 tools/morvane-run/imaging"
  "8 tools/morvane-run/jobs"
  "9 tools/morvane-run/cli"
  "10 tools/morvane-run"
)
# Where a front end's own includes are found, besides the project's root.
include_root() {
  case "$1" in
    tools/morvane-run/*) echo tools/morvane-run ;;
    *) echo . ;;
  esac
}

# "RANK FOLDER" of the layer that is folder $1; nothing when none is. A
# layer is its folder alone: a new folder is a new layer, to be ranked here.
layer_of() {
  local folder="$1" entry pattern
  for entry in "${layers[@]}"; do
    pattern="${entry#* }"
    if [[ "$pattern" == *'/*' && "$folder" == "${pattern%/\*}"/* ]]; then
      [ "$(dirname "$folder")" = "${pattern%/\*}" ] && { echo "${entry%% *} $folder"; return; }
    elif [ "$folder" = "$pattern" ]; then
      echo "$entry"
      return
    fi
  done
}

bad=0
checked=0
cd "$root"
while IFS= read -r file; do
  own=$(layer_of "$(dirname "$file")")
  if [ -z "$own" ]; then
    echo "$file: not in a layer's folder"
    bad=1
    continue
  fi
  own_rank="${own%% *}"
  own_folder="${own#* }"
  inc_root=$(include_root "$file")
  while IFS= read -r included; do
    checked=$((checked + 1))
    target=""
    for candidate in "$inc_root/$included" "$included"; do
      [ -f "$candidate" ] && { target="${candidate#./}"; break; }
    done
    if [ -z "$target" ]; then
      # the host's records and the fill kernels' table are the plug-in's own headers
      case "$included" in host.h | fill.h) continue ;; esac
      if [ -n "$(find host tools adapters -name "$(basename "$included")" -print -quit 2>/dev/null)" ]; then
        echo "$file: includes \"$included\" without its folder"
      else
        echo "$file: includes \"$included\", which is in no layer"
      fi
      bad=1
      continue
    fi
    theirs=$(layer_of "$(dirname "$target")")
    if [ -z "$theirs" ]; then
      echo "$file: includes \"$included\", which is in no layer"
      bad=1
    elif [ "${theirs#* }" = "$own_folder" ]; then
      :
    elif [ "${theirs%% *}" -gt "$own_rank" ]; then
      echo "$file: includes \"$included\", a layer above its own"
      bad=1
    elif [ "${theirs%% *}" -eq "$own_rank" ]; then
      echo "$file: includes \"$included\", a layer beside its own"
      bad=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find host tools adapters \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) 2>/dev/null | sort)
[ "$checked" -gt 0 ] || { echo "no includes found under $root"; exit 1; }
[ "$bad" -eq 0 ] && echo "layers hold: $checked includes checked"
exit "$bad"
