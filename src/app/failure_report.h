#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace quellmark {

inline constexpr int NormalExitStatus = 0;
inline constexpr int FailureExitStatus = 217;

// The report for a failure nothing caught:
//   An unhandled exception occurred at $XXXXXXXX:
//   <kind>: <message>
//     $XXXXXXXX          (one line per address, the raising one first)
//   <empty line>
// `addresses` holds at least the raising address.
std::string FormatFailureReport(std::string_view kind, std::string_view message,
                                const std::vector<std::uint32_t>& addresses);

// Raw code addresses as offsets from the executable's load address, so they
// are the same in every run. Addresses outside the executable (the C library's
// start-up frames, say) are left out.
std::vector<std::uint32_t> ExecutableOffsets(const std::vector<std::uintptr_t>& addresses);

// Writes the report for `failure` to standard error. Never throws: when the
// report itself cannot be built (no memory left), a fixed report of
// std::bad_alloc is written from the stack instead.
void ReportFailure(const std::exception_ptr& failure) noexcept;

}  // namespace quellmark
