# shellcheck shell=bash
# Tables of cases in bats: a test per row.

# row_label ROW: a table row as a test's name: its fields, " | " between
# them, its first line, only the characters a name may hold as written
# (bats reads the name through eval).
row_label() {
  local label=${1%%$'\n'*}
  label=${label//|/ | }
  label=${label:0:70}
  printf '%s' "${label//[^A-Za-z0-9 .,:\/=+_@%|-]/?}"
}

# A bats before 1.11 takes bats_test_function's --description for a test's
# name and registers no row at all: the suite would pass on its other tests
# with every table left out. Such a bats fails the suite instead.
qm_bats_minor=${BATS_VERSION#*.}
if [[ ${BATS_VERSION%%.*} -lt 1 || (${BATS_VERSION%%.*} -eq 1 && ${qm_bats_minor%%.*} -lt 11) ]]; then
  echo "tests/lib/rows.bash: tables of cases need bats 1.11 or later, not $BATS_VERSION (scripts/install-deps.sh lays one)" >&2
  exit 1
fi

# test_per_row TITLE FUNCTION ROW...: a test for each ROW of a table, named
# TITLE and the row, that runs FUNCTION ROW; each can run alone
# (tests/e2e/run SUITE 'its name'), and one failing row hides no other.
test_per_row() {
  local title=$1 function=$2 row
  shift 2
  for row in "$@"; do
    bats_test_function --description "$title: $(row_label "$row")" -- "$function" "$row"
  done
}
