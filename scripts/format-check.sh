#!/usr/bin/env bash
# Checks that C++ sources follow .clang-format, without changing them.
#   scripts/format-check.sh          the sources changed since $TOLVANE_FORMAT_BASE
#                                    (default: the commit before HEAD)
#   scripts/format-check.sh --all    every tracked source
# Fix what it reports with clang-format -i on the files it names.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if [ "${1:-}" = "--all" ]; then
    mapfile -t files < <(git ls-files '*.cpp' '*.h')
else
    base=${TOLVANE_FORMAT_BASE:-HEAD~1}
    if ! git rev-parse --verify --quiet "$base^{commit}" >/dev/null; then
        echo "format check: no commit $base to compare with, nothing checked"
        exit 0
    fi
    mapfile -t files < <(git diff --name-only --diff-filter=ACMR "$base" -- '*.cpp' '*.h')
fi

if [ ${#files[@]} -eq 0 ]; then
    echo "format check: no C++ sources to check"
    exit 0
fi
if clang-format --dry-run --Werror "${files[@]}"; then
    echo "format check: ${#files[@]} files follow .clang-format"
else
    echo "format check failed: run clang-format -i on the files above"
    exit 1
fi
