#!/usr/bin/env bash
# Checks that every tracked C++ file is formatted as .clang-format says.
#
#   tools/check-format.sh          list the files that are not, and fail
#   tools/check-format.sh --fix    format them all in place
#
# Exit status: 0 all formatted (or formatted now), 1 some are not, 2 usage
# or set-up error.
set -euo pipefail
cd -P "$(dirname "$0")/.."

fix=false
case "${1:-}" in
"") ;;
--fix) fix=true ;;
*)
    echo "usage: tools/check-format.sh [--fix]" >&2
    exit 2
    ;;
esac

format=
for tool in clang-format-14 clang-format; do
    if command -v "$tool" >/dev/null; then
        format=$tool
        break
    fi
done
if [[ -z $format ]]; then
    echo "check-format: clang-format is not installed" >&2
    exit 2
fi

# The tracked files; outside a git work tree, every one outside build/.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files -- '*.cpp' '*.cc' '*.h' '*.hpp')
else
    mapfile -t files < <(find . \( -path ./build -o -path ./.git \) -prune -o -type f \
        \( -name '*.cpp' -o -name '*.cc' -o -name '*.h' -o -name '*.hpp' \) -print | sed 's|^\./||' | sort)
fi
if ((${#files[@]} == 0)); then
    echo "check-format: no tracked C++ files" >&2
    exit 2
fi

if $fix; then
    "$format" -i -- "${files[@]}"
    echo "clang-format: formatted ${#files[@]} files"
    exit 0
fi

unformatted=()
for file in "${files[@]}"; do
    if ! "$format" --dry-run --Werror -- "$file" >/dev/null 2>&1; then
        unformatted+=("$file")
    fi
done
if ((${#unformatted[@]} > 0)); then
    echo "clang-format: not formatted (tools/check-format.sh --fix formats them):" >&2
    printf '  %s\n' "${unformatted[@]}" >&2
    exit 1
fi
echo "clang-format: ${#files[@]} files formatted"
