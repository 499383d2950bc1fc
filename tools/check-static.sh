#!/usr/bin/env bash
# Static analysis of every C++ file that the build compiles: the programs,
# the harness and its probe, the tools, the tests and the benchmarks.
#
#   tools/check-static.sh [tidy|cppcheck|all] [BUILD_DIR]
#
# clang-tidy (checks in .clang-tidy) and cppcheck (suppressions in
# tools/cppcheck-suppressions.txt) read the compile database of BUILD_DIR
# (default build/clang, configured with the clang preset if need be). Any
# finding fails the check. Exit status: 0 clean, 1 findings, 2 usage or
# set-up error.
set -euo pipefail
cd -P "$(dirname "$0")/.."

what=${1:-all}
build_dir=${2:-build/clang}
case "$what" in
tidy | cppcheck | all) ;;
*)
    echo "usage: tools/check-static.sh [tidy|cppcheck|all] [BUILD_DIR]" >&2
    exit 2
    ;;
esac

pick() {
    local tool
    for tool in "$@"; do
        if command -v "$tool" >/dev/null; then
            echo "$tool"
            return
        fi
    done
    echo "check-static: none of $* is installed" >&2
    exit 2
}

# Configure again first, so that the database lists every source there is.
database=$build_dir/compile_commands.json
if [[ -f $build_dir/CMakeCache.txt ]]; then
    cmake -S . -B "$build_dir" >/dev/null
elif [[ $build_dir == build/clang ]]; then
    cmake --preset clang >/dev/null
else
    echo "check-static: $build_dir is not configured" >&2
    exit 2
fi

# The sources in the database, once each (the probe is built twice).
mapfile -t sources < <(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$database" | sort -u)
if ((${#sources[@]} == 0)); then
    echo "check-static: $database lists no sources" >&2
    exit 2
fi

# A C++ file that no target builds would escape both checkers.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t tracked < <(git ls-files -- '*.cpp' '*.cc')
    declare -A in_database=()
    for source in "${sources[@]}"; do
        in_database[$source]=1
    done
    unbuilt=()
    for file in "${tracked[@]}"; do
        if [[ -z ${in_database[$PWD/$file]:-} ]]; then
            unbuilt+=("$file")
        fi
    done
    if ((${#unbuilt[@]} > 0)); then
        echo "check-static: not in $database, so not checked: ${unbuilt[*]}" >&2
        echo "check-static: build them in a target, or reconfigure $build_dir" >&2
        exit 1
    fi
fi

jobs=$(nproc 2>/dev/null || echo 2)
status=0

if [[ $what == tidy || $what == all ]]; then
    tidy=$(pick clang-tidy-14 clang-tidy)
    echo "clang-tidy: ${#sources[@]} files"
    # Each file's report is printed whole, and only when it has findings.
    if ! printf '%s\0' "${sources[@]}" |
        xargs -0 -n 1 -P "$jobs" sh -c '
            if ! out=$("$0" -p "$1" --quiet "$2" 2>&1); then
                printf "%s\n" "$out" | grep -v "warnings\{0,1\} generated\.$"
                exit 1
            fi' "$tidy" "$build_dir"; then
        echo "clang-tidy: findings above" >&2
        status=1
    fi
fi

if [[ $what == cppcheck || $what == all ]]; then
    cppcheck=$(pick cppcheck)
    echo "cppcheck: ${#sources[@]} files"
    if ! "$cppcheck" --project="$database" --quiet -j "$jobs" \
        --enable=warning,style,performance,portability \
        --library=posix --library=gnu --library=googletest \
        --inline-suppr --suppressions-list=tools/cppcheck-suppressions.txt \
        --error-exitcode=1 \
        --template='{file}:{line}:{column}: {severity}: {message} [{id}]'; then
        echo "cppcheck: findings above" >&2
        status=1
    fi
fi

exit "$status"
