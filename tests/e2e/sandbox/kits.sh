#!/usr/bin/env bash
# Lays the packaging/ folder of each kit of kits.table, from the clone's own
# history, into DEST/NAME:
#
#   sandbox/kits.sh CHECKOUT DEST
#
# A kit whose commit this clone does not have (a shallow clone) is left out
# and named on standard error; the cases that need it say so
# (case-lib.sh's make_package).
set -euo pipefail
checkout=$1 dest=$2
table=$(dirname "${BASH_SOURCE[0]}")/kits.table
mkdir -p "$dest"
while read -r name commit _; do
  [[ -n $name && $name != \#* ]] || continue
  if ! git -C "$checkout" cat-file -e "$commit^{commit}" 2>/dev/null; then
    echo "kits.sh: the kit $name (commit $commit) is not in this clone's history" >&2
    continue
  fi
  rm -rf "${dest:?}/$name"
  mkdir -p "$dest/$name"
  git -C "$checkout" archive "$commit" packaging | tar -x -C "$dest/$name" --strip-components=1
done <"$table"
