#!/usr/bin/env bash
# Applies .clang-format to the tree's C and C++ sources, or with --check lists the
# files that differ from it and fails. Only files git tracks are touched.
set -euo pipefail
cd "$(dirname "$0")/.."
usage() {
  cat <<USAGE
usage: scripts/format.sh [--check] [path...]
  Formats the C and C++ files git tracks (under the given paths, default the
  whole tree) with clang-format and the root .clang-format.
  --check   change nothing; list the files that would change and exit 1 if any
USAGE
}
check=0
paths=()
for a in "$@"; do
  case "$a" in
    --check) check=1 ;;
    -h | --help) usage; exit 0 ;;
    -*) echo "unknown option: $a" >&2; usage >&2; exit 2 ;;
    *) paths+=("$a") ;;
  esac
done
FORMAT=${CLANG_FORMAT:-clang-format}
command -v "$FORMAT" >/dev/null || { echo "$FORMAT not found (apt-get install clang-format)" >&2; exit 2; }
mapfile -d '' files < <(git ls-files -z -- "${paths[@]}" | grep -zE '\.(c|cc|cpp|h|hpp)$' || true)
((${#files[@]})) || { echo "no C or C++ files"; exit 0; }
# Symbolic links and vanished files are left alone.
regular=()
for f in "${files[@]}"; do [ -f "$f" ] && [ ! -L "$f" ] && regular+=("$f"); done
((${#regular[@]})) || { echo "no C or C++ files"; exit 0; }
if ((check)); then
  # Many files per clang-format run, as many runs as cores: one run per file
  # spends most of its time starting up.
  rc=0
  out=$(printf '%s\0' "${regular[@]}" |
        xargs -0 -n 50 -P "$(nproc)" "$FORMAT" --style=file --dry-run --Werror 2>&1) || rc=$?
  if ((rc)); then
    bad=$(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' <<<"$out" | sort -u)
    if [ -n "$bad" ]; then
      echo "$bad"
      echo "these files differ from .clang-format (run scripts/format.sh)" >&2
    else
      echo "$out" | head -50 >&2
      echo "$FORMAT failed" >&2
    fi
    exit 1
  fi
  echo "${#regular[@]} files follow .clang-format"
else
  printf '%s\0' "${regular[@]}" | xargs -0 -n 50 -P "$(nproc)" "$FORMAT" --style=file -i
  echo "formatted ${#regular[@]} files"
fi
