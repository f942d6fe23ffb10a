# shellcheck shell=bash
# The fixed paths of the tool and the kit, as the tests spell them: the one
# place the harness writes them (case-lib.sh inside the sandbox, lib.bash
# for the suites' own checks). tests/packaging/paths.bats checks each against
# the tool's (src/daemon/names.h) and the kit's (packaging/mac/status).
# shellcheck disable=SC2034 # for the files that source this one
PLIST=/Library/LaunchDaemons/QuellmarkRS.plist
# shellcheck disable=SC2034
HELPERS=/Library/PrivilegedHelperTools
# The vendor's folder, the kit's folder within it, and where the kit keeps
# the version an upgrade replaced, its journal and its failure record.
VENDOR="/Library/Application Support/Quellmark"
# shellcheck disable=SC2034
KIT=$VENDOR/DaemonSetup
# shellcheck disable=SC2034
UPGRADE=$VENDOR/Upgrade
