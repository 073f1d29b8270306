#!/usr/bin/env bash
# Fails, naming the files, when a C++ file of the tree is not formatted as
# .clang-format says; with --fix, formats them in place. Another major
# version of clang-format than the one .clang-format was tuned for formats
# some constructs differently, so the check is skipped (exit 77) there.
# Usage: scripts/check-format.sh [--fix]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
want=14
if ! command -v clang-format >/dev/null; then
  echo "clang-format is missing: install the Debian package clang-format"
  exit 77
fi
have=$(clang-format --version | sed -n 's/.*version \([0-9]*\).*/\1/p')
if [[ $have != "$want" ]]; then
  echo "clang-format $have is not $want, which .clang-format is tuned for: not checked"
  exit 77
fi
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -d '' files < <(git ls-files -z -- '*.h' '*.cpp')
else
  mapfile -d '' files < <(find . -path './build*' -prune -o \( -name '*.h' -o -name '*.cpp' \) -print0)
fi
if [[ ${1:-} == --fix ]]; then
  clang-format -i "${files[@]}"
  exit 0
fi
unformatted=()
for f in "${files[@]}"; do
  clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || unformatted+=("$f")
done
if (( ${#unformatted[@]} )); then
  printf 'not formatted (scripts/check-format.sh --fix formats them):\n'
  printf '  %s\n' "${unformatted[@]}"
  exit 1
fi
echo "${#files[@]} files formatted as .clang-format says"
