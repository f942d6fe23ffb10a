#!/usr/bin/env bats
# The fixed paths that the tool, the kit and the sandbox each spell: the
# tool's (src/daemon/names.h) are the reference.

bats_require_minimum_version 1.5.0
load ../lib/assert

TOP="$BATS_TEST_DIRNAME/../.."

# tool_path NAME: the string constant NAME of names.h (its definition may
# span lines).
tool_path() {
  tr '\n' ' ' <"$TOP/src/daemon/names.h" |
    sed -n "s/.*inline constexpr std::string_view $1 *= *\"\([^\"]*\)\";.*/\1/p"
}
# shell_value FILE NAME: the value a shell file assigns to NAME at the top.
shell_value() { sed -n "s/^$2=\"\{0,1\}\([^\"]*\)\"\{0,1\}$/\1/p" "$1" | head -n 1; }
# harness_value NAME: the value of NAME, as the harness's kit-paths.sh sets it.
harness_value() {
  # shellcheck disable=SC2016 # expanded by the inner shell
  bash -c '. "$1" && eval "printf %s \"\$$2\""' bash "$TOP/tests/e2e/sandbox/kit-paths.sh" "$1"
}
# kit_value NAME: the value of the kit's variable NAME, as status defines it.
kit_value() {
  # shellcheck disable=SC2016 # expanded by the inner shell
  QM_STATUS_LIBRARY=1 sh -c '. "$1" && eval "printf %s \"\$$2\""' sh "$TOP/packaging/mac/status" "$1"
}

@test "the kit's and the sandbox's daemon paths are the tool's" {
  local plist executable helpers
  plist=$(tool_path DaemonPlistPath)
  executable=$(tool_path DaemonExecutablePath)
  helpers=$(tool_path HelperToolsDir)
  [[ -n $plist && -n $executable && -n $helpers ]] || { echo "names.h: paths not found"; return 1; }
  assert_equal "$plist" "$(shell_value "$TOP/packaging/mac/status" QM_PLIST)" "status's QM_PLIST"
  assert_equal "$executable" "$(shell_value "$TOP/packaging/mac/status" QM_EXECUTABLE)" "status's QM_EXECUTABLE"
  assert_equal "$plist" "$(harness_value PLIST)" "kit-paths.sh's PLIST"
  assert_equal "$helpers" "$(harness_value HELPERS)" "kit-paths.sh's HELPERS"
  assert_equal "$executable" "$(/usr/libexec/PlistBuddy -c 'Print :ProgramArguments:0' \
    "$TOP/packaging/QuellmarkRS.plist.example" 2>/dev/null ||
    sed -n 's|^[[:space:]]*<string>\(/Library/PrivilegedHelperTools/[^<]*\)</string>$|\1|p' \
      "$TOP/packaging/QuellmarkRS.plist.example" | head -n 1)" "the example property list's program"
}

@test "the vendor's and the kit's folders are spelt alike by the kit and the sandbox" {
  local kit
  kit=$(kit_value QM_KIT)
  [[ -n $kit ]] || { echo "status: QM_KIT not found"; return 1; }
  assert_equal "$(kit_value QM_VENDOR)" "$(harness_value VENDOR)" "kit-paths.sh's VENDOR"
  assert_equal "$kit" "$(harness_value KIT)" "kit-paths.sh's KIT"
  assert_equal "$kit" "$(shell_value "$TOP/packaging/mac/uninstall" kit)" "uninstall's kit"
  assert_equal "$kit" "$(shell_value "$TOP/packaging/mac/rollback" kit)" "rollback's kit"
  # The life script stands alone on a real Mac.
  assert_equal "$kit" "$(shell_value "$TOP/tests/host/life.sh" KIT)" "life.sh's KIT"
}

@test "the kept versions' folder is spelt alike by the kit and the sandbox" {
  local upgrade
  upgrade=$(kit_value QM_UPGRADE)
  [[ -n $upgrade ]] || { echo "status: QM_UPGRADE not found"; return 1; }
  assert_equal "$upgrade" "$(harness_value UPGRADE)" "kit-paths.sh's UPGRADE"
}

@test "the README's table of settings gives each setting's default and bounds as the kit's table does" {
  local entry name rest default least most row
  # grouped N: N as the README writes it, 31,536,000.
  grouped() { printf '%s' "$1" | rev | sed 's/\([0-9]\{3\}\)/\1,/g' | rev | sed 's/^,//'; }
  # shellcheck disable=SC2016 # expanded by the inner shell
  for entry in $(sh -c '. "$1" && printf "%s\n" $QM_SETTINGS' sh "$TOP/packaging/mac/libkit.sh"); do
    name=${entry%%=*} rest=${entry#*=}
    default=${rest%%:*} rest=${rest#*:}
    least=${rest%%:*} most=${rest#*:}
    row=$(grep "^| .*\`$name\`" "$TOP/README.md") || { echo "README: no row for $name"; return 1; }
    [[ $row == *"$(grouped "$least") to $(grouped "$most")"* ]] ||
      { echo "README: $name's bounds are not $least to $most: $row"; return 1; }
    [[ -z $default || $row == *" $(grouped "$default")"* ]] ||
      { echo "README: $name's default is not $default: $row"; return 1; }
  done
}

@test "status stands alone: it calls none of the engine's functions, and the engine redefines none of its readers" {
  local status_functions engine_functions name
  functions_of() { sed -n 's/^\(qm_[a-z_]*\)() {$/\1/p' "$1" | sort -u; }
  status_functions=$(functions_of "$TOP/packaging/mac/status")
  engine_functions=$(functions_of "$TOP/packaging/mac/libkit.sh")
  [[ -n $status_functions && -n $engine_functions ]] || { echo "no functions found"; return 1; }
  for name in $engine_functions; do
    if grep -v '^[[:space:]]*#' "$TOP/packaging/mac/status" | grep -qw -- "$name"; then
      echo "status uses libkit.sh's $name"
      return 1
    fi
    if grep -qx -- "$name" <<<"$status_functions"; then
      echo "$name is defined twice"
      return 1
    fi
  done
}
