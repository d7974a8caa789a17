#!/usr/bin/env bash
# Compares the functions a built library exports with the documented list.
# Usage: check-exports.sh LIBRARY LIST
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
    echo "usage: check-exports.sh LIBRARY LIST"; exit 0
fi
if [ $# -ne 2 ]; then
    echo "usage: check-exports.sh LIBRARY LIST" >&2; exit 2
fi
set -euo pipefail
lib=$1
list=$2
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWw]$/ {print $3}' | sort)
expected=$(grep -v '^#' "$list" | sed '/^$/d' | sort)
if [ "$actual" != "$expected" ]; then
  echo "exported functions of $lib differ from $list:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "exports of $(basename "$lib") match $(basename "$list") ($(echo "$actual" | wc -l) functions)"
