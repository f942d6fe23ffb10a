# shellcheck shell=bash
# Byte-exact assertions shared by the bats suites. On a mismatch they show both
# sides through od -c, so invisible bytes (CR, NUL, a trailing blank) show.

# assert_file_bytes EXPECTED_TEXT FILE
assert_file_bytes() {
  local expected=$1 file=$2
  if [[ "$(od -An -c -v <"$file")" != "$(printf '%s' "$expected" | od -An -c -v)" ]]; then
    echo "--- expected bytes of $file:"
    printf '%s' "$expected" | od -c -v
    echo "--- actual:"
    od -c -v <"$file"
    return 1
  fi
}

# assert_equal EXPECTED ACTUAL [WHAT]
assert_equal() {
  if [[ "$1" != "$2" ]]; then
    echo "${3:-value}: expected [$1], got [$2]"
    return 1
  fi
}

# The greeting line for argument 1.
greeting() {
  printf 'Configuring Quellmark Remote Service Daemon with parameter: %s\n' "$1"
}

# assert_same_bytes EXPECTED_FILE ACTUAL_FILE, for bytes a shell string cannot hold (NUL)
assert_same_bytes() {
  if ! cmp -s "$1" "$2"; then
    echo "--- expected bytes ($1):"
    od -c -v "$1"
    echo "--- actual ($2):"
    od -c -v "$2"
    return 1
  fi
}
