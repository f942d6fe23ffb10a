/*
 * Holds the texts that the install, remove and probe procedures run, search for or print, and
 * checks at compile time that they agree with one another. The command lines are whole literals,
 * so a path stands in several of them; the assertions in names_check split each into program and
 * operand and compare the operand with the path constant. Changing a path alone therefore stops
 * the build until its commands follow.
 */
#pragma once

#include <string_view>

// Every fixed path, command line and message of the daemon procedures.
namespace quellmark {

inline constexpr std::string_view DaemonPlistPath = "/Library/LaunchDaemons/QuellmarkRS.plist";
// Written without a trailing slash: CopyDestination adds its own, and an assertion below expects
// one at exactly this length.
inline constexpr std::string_view HelperToolsDir = "/Library/PrivilegedHelperTools";
// Removal looks for exactly this file, whereas the installing copy keeps the last component of its
// source, so the two meet only when argument 2 ends in QuellmarkRS.
inline constexpr std::string_view DaemonExecutablePath =
    "/Library/PrivilegedHelperTools/QuellmarkRS";
// The probe looks for this in the process listing, so a daemon running without -c as its first
// argument does not count as running.
inline constexpr std::string_view DaemonProcessMarker = "QuellmarkRS -c";

// Installation.
inline constexpr std::string_view MakeHelperToolsDirCommand =
    "/bin/mkdir /Library/PrivilegedHelperTools";
// Only the program is fixed here; CopyCommandLine adds the operands, since the sources come from
// the arguments.
inline constexpr std::string_view CopyProgram = "/bin/cp";
inline constexpr std::string_view ChownPlistCommand =
    "/usr/sbin/chown root:wheel /Library/LaunchDaemons/QuellmarkRS.plist";
inline constexpr std::string_view ChmodPlistCommand =
    "/bin/chmod 644 /Library/LaunchDaemons/QuellmarkRS.plist";
inline constexpr std::string_view BootstrapCommand =
    "/bin/launchctl bootstrap system /Library/LaunchDaemons/QuellmarkRS.plist";
inline constexpr std::string_view LoadCommand =
    "/bin/launchctl load /Library/LaunchDaemons/QuellmarkRS.plist";
// Old launchd knows no bootstrap and answers with one of these.
inline constexpr std::string_view UnknownSubcommandText = "unknown";
inline constexpr std::string_view LaunchctlUsageText = "usage: launchctl";
inline constexpr std::string_view WaitingMessage =
    "Waiting to see if we need to explicitly launch it";
inline constexpr std::string_view DaemonRunningMessage = "Daemon is running!";

// Removal and stop.
inline constexpr std::string_view UnloadCommand =
    "/bin/launchctl unload /Library/LaunchDaemons/QuellmarkRS.plist";
inline constexpr std::string_view KillCommand = "/usr/bin/killall QuellmarkRS";
inline constexpr std::string_view RemoveExecutableCommand =
    "/bin/rm /Library/PrivilegedHelperTools/QuellmarkRS";
inline constexpr std::string_view RemovePlistCommand =
    "/bin/rm /Library/LaunchDaemons/QuellmarkRS.plist";

// Each command names its path through the constant above, checked here, so a
// changed path cannot leave a stale command behind.
namespace names_check {

// Whether `command` is exactly `program`, one blank and `operand`.
constexpr bool IsCommandOn(std::string_view command, std::string_view program,
                           std::string_view operand) {
  // Equal sizes rule out extra text or an overlap between the two parts, and keep the index in
  // range. For the kill command that is 16 + 1 + 11 = 28 characters.
  return command.size() == program.size() + 1 + operand.size() && command.starts_with(program) &&
         command[program.size()] == ' ' && command.ends_with(operand);
}

constexpr std::string_view FileName(std::string_view path) {
  return path.substr(path.rfind('/') + 1);
}

// The prefix alone would also accept a sibling folder whose name merely begins the same way, so
// the character after it must be a slash.
static_assert(DaemonExecutablePath.size() > HelperToolsDir.size() &&
              DaemonExecutablePath.starts_with(HelperToolsDir) &&
              DaemonExecutablePath[HelperToolsDir.size()] == '/');
// Renaming the executable without the marker would leave the probe searching for the old name.
static_assert(DaemonProcessMarker.starts_with(FileName(DaemonExecutablePath)));
static_assert(IsCommandOn(MakeHelperToolsDirCommand, "/bin/mkdir", HelperToolsDir));
// The fixed arguments count as part of the program here, leaving the path as the sole operand.
static_assert(IsCommandOn(ChownPlistCommand, "/usr/sbin/chown root:wheel", DaemonPlistPath));
static_assert(IsCommandOn(ChmodPlistCommand, "/bin/chmod 644", DaemonPlistPath));
static_assert(IsCommandOn(BootstrapCommand, "/bin/launchctl bootstrap system", DaemonPlistPath));
static_assert(IsCommandOn(LoadCommand, "/bin/launchctl load", DaemonPlistPath));
static_assert(IsCommandOn(UnloadCommand, "/bin/launchctl unload", DaemonPlistPath));
static_assert(IsCommandOn(KillCommand, "/usr/bin/killall", FileName(DaemonExecutablePath)));
static_assert(IsCommandOn(RemoveExecutableCommand, "/bin/rm", DaemonExecutablePath));
static_assert(IsCommandOn(RemovePlistCommand, "/bin/rm", DaemonPlistPath));

}  // namespace names_check

}  // namespace quellmark
