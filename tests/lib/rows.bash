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
