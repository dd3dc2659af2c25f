#!/usr/bin/env bash
# The folders' include rule: includes run downwards only, and only the windows (ui/) use Qt Widgets.
#   ui/ over tools/ over app/ over backup/ over dump/ and imaging/ over platform/.
# Usage: include_rule.sh SOURCE_DIR QT_WIDGETS_INCLUDE_DIR
# Prints each include that breaks the rule (file:line: reason) and exits 1 when there is one.
set -euo pipefail
src="${1:?source folder}"
widgets="${2:?QtWidgets include folder}"
[ -d "$widgets" ] || { echo "include_rule: no QtWidgets headers in $widgets" >&2; exit 2; }

# The folders each folder may include besides itself.
declare -A allowed=(
  [platform]=""
  [dump]="platform"
  [imaging]="platform"
  [backup]="dump imaging platform"
  [app]="backup dump imaging platform"
  [tools]="app backup dump imaging platform"
)
# Folders whose code is plain C++: no Qt at all.
plain="platform/db dump imaging"

re='^[[:space:]]*#[[:space:]]*include[[:space:]]*([<"])([^>"]+)[>"]'
bad=0
say() { echo "$1: $2"; bad=1; }
cd "$src"
for dir in "${!allowed[@]}"; do
  [ -d "$dir" ] || continue
  while IFS= read -r -d '' file; do
    n=0
    while IFS= read -r line; do
      n=$((n + 1))
      [[ "$line" =~ $re ]] || continue
      kind="${BASH_REMATCH[1]}" inc="${BASH_REMATCH[2]}"
      if [ "$kind" = '"' ]; then
        top="${inc%%/*}"
        [ "$top" = "$inc" ] && continue  # a header beside the file
        [ "$top" = "$dir" ] && continue
        case " ${allowed[$dir]} " in
          *" $top "*) ;;
          *) if [ "$top" = ui ]; then say "$file:$n" "a window header ($inc) included outside ui/"
             elif [ -n "${allowed[$top]+x}" ]; then say "$file:$n" "$dir/ includes $inc from $top/, a folder above it"
             fi ;;
        esac
      else
        case "$inc" in
          QtWidgets/*) say "$file:$n" "Qt Widgets header <$inc> outside ui/"; continue ;;
        esac
        if [[ "$inc" == Q* && "$inc" != */* && -e "$widgets/$inc" ]]; then
          say "$file:$n" "Qt Widgets header <$inc> outside ui/"
          continue
        fi
        if [[ "$inc" == Q* ]]; then
          for p in $plain; do
            case "$file" in "$p"/*) say "$file:$n" "Qt header <$inc> in plain C++ code ($p/)" ;; esac
          done
        fi
      fi
    done < "$file"
  done < <(find "$dir" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.c' \) -print0)
done
if [ "$bad" = 0 ]; then echo "include rule: kept"; fi
exit "$bad"
