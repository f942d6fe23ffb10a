#pragma once

#include <string_view>

// Every fixed path, command line and message of the daemon procedures.
namespace quellmark {

inline constexpr std::string_view DaemonPlistPath = "/Library/LaunchDaemons/QuellmarkRS.plist";
inline constexpr std::string_view HelperToolsDir = "/Library/PrivilegedHelperTools";
inline constexpr std::string_view DaemonExecutablePath =
    "/Library/PrivilegedHelperTools/QuellmarkRS";
inline constexpr std::string_view DaemonProcessMarker = "QuellmarkRS -c";

// Installation.
inline constexpr std::string_view MakeHelperToolsDirCommand =
    "/bin/mkdir /Library/PrivilegedHelperTools";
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

}  // namespace quellmark
