#!/usr/bin/env bash
# Fails when a C++ file of the project is not laid out as .clang-format says; lists the files and
# shows the first differences. Run from anywhere; `clang-format -i FILE` mends a file.
set -euo pipefail
cd "$(dirname "$0")/.."
formatter=${CLANG_FORMAT:-clang-format}
version=$("$formatter" --version | sed -n 's/.*version \([0-9]*\)\..*/\1/p')
if [ "$version" != 14 ]; then
  # Each release lays some constructs out differently; the project's files follow clang-format 14.
  echo "note: $formatter is version ${version:-unknown}; the project is formatted with clang-format 14" >&2
fi
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h' | sort -u)
else
  mapfile -t files < <(find . -path ./build -prune -o \( -name '*.cpp' -o -name '*.h' \) -print | sort)
fi
unformatted=()
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  if ! "$formatter" --style=file --dry-run --Werror "$f" >/dev/null 2>&1; then unformatted+=("$f"); fi
done
if [ ${#unformatted[@]} -gt 0 ]; then
  echo "not formatted as .clang-format says (clang-format -i FILE mends it):" >&2
  for f in "${unformatted[@]}"; do
    echo "  $f" >&2
    "$formatter" --style=file "$f" | diff -u "$f" - | head -n 20 >&2 || true
  done
  exit 1
fi
echo "all ${#files[@]} C++ files are formatted"
