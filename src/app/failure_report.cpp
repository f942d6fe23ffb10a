/*
 * Turns a caught failure into text on standard error, in two tiers. ReportOrThrow rethrows the
 * failure to learn its kind, message and call chain, reduces the chain to offsets within the
 * executable and passes them through FormatFailureReport to WriteError. That path builds strings
 * and vectors, so it can itself fail for want of memory; ReportFailure then catches what escapes
 * and turns to ReportWithoutMemory, which formats in a stack buffer.
 */
#include "app/failure_report.h"

#include <cxxabi.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include "app/executable_image.h"
#include "exec/error.h"
#include "process/console.h"

namespace quellmark {
namespace {

std::string AddressText(std::uint32_t address) {
  // A dollar sign, eight digits and the NUL take 10 bytes, so 16 hold any 32-bit value: 0x1A2B
  // becomes $00001A2B.
  std::array<char, 16> text{};
  static_cast<void>(
      std::snprintf(text.data(), text.size(), "$%08X", static_cast<unsigned>(address)));
  return text.data();
}

std::string ReadableTypeName(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, hence std::free as the deleter. When it fails, the
  // mangled name is reported instead.
  const std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

// A failure from outside the tool carries no call chain; the address of the
// handler's caller is the closest stable one.
[[gnu::noinline]] std::uintptr_t HandlerAddress() {
  // Were this function inlined, level 0 would give the return address of the function around the
  // call, not a place inside it.
  return reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
}

}  // namespace

std::string FormatFailureReport(std::string_view kind, std::string_view message,
                                const std::vector<std::uint32_t>& addresses) {
  // With no addresses the header shows $00000000, and the same zero is repeated below, so a report
  // has at least one address line.
  const std::uint32_t raised_at = addresses.empty() ? 0 : addresses.front();
  std::string report = "An unhandled exception occurred at " + AddressText(raised_at) + ":\n";
  report.append(kind).append(": ").append(message).append("\n");
  for (const std::uint32_t address : addresses) report += "  " + AddressText(address) + "\n";
  if (addresses.empty()) report += "  " + AddressText(raised_at) + "\n";
  report += "\n";
  return report;
}

std::vector<std::uint32_t> ExecutableOffsets(const std::vector<std::uintptr_t>& addresses) {
  const ExecutableImage image = CurrentExecutableImage();
  std::vector<std::uint32_t> offsets;
  for (const std::uintptr_t address : addresses) {
    // The end is exclusive: with an image from 0x1000 to 0x5000, address 0x1234 gives 0x234 and
    // 0x5000 is dropped.
    if (address >= image.start && address < image.end) {
      offsets.push_back(static_cast<std::uint32_t>(address - image.start));
    }
  }
  return offsets;
}

namespace {

// The report of a failure whose own report could not be built, most likely
// for want of memory: formatted on the stack and written straight out, after
// what the console held.
void ReportWithoutMemory(std::uintptr_t raised_at) noexcept {
  const ExecutableImage image = CurrentExecutableImage();
  const auto offset = static_cast<unsigned>(
      raised_at >= image.start && raised_at < image.end ? raised_at - image.start : 0);
  std::array<char, 160> report{};
  const int length = std::snprintf(report.data(), report.size(),
                                   "An unhandled exception occurred at $%08X:\n"
                                   "std::bad_alloc: std::bad_alloc\n  $%08X\n\n",
                                   offset, offset);
  FlushConsole();
  // A negative length means formatting failed and would become a huge size in the cast. The
  // finished text is 90 bytes, well within the buffer.
  if (length > 0) {
    WriteUnbuffered(2, std::string_view(report.data(), static_cast<std::size_t>(length)));
  }
}

void ReportOrThrow(const std::exception_ptr& failure) {
  std::string kind = "Exception";
  std::string message;
  std::vector<std::uintptr_t> chain;
  try {
    // An exception_ptr gives no direct access to its object, so it is thrown again and sorted by
    // type. Only Exception supplies a chain; the other two handlers leave it empty.
    std::rethrow_exception(failure);
  } catch (const Exception& own) {
    message = own.what();
    chain = own.CallChain();
  } catch (const std::exception& other) {
    kind = ReadableTypeName(typeid(other));
    message = other.what();
  } catch (...) {
    kind = "unknown failure";
  }
  std::vector<std::uint32_t> offsets = ExecutableOffsets(chain);
  // Also reached when a chain exists but lies wholly outside the executable.
  if (offsets.empty()) offsets = ExecutableOffsets({HandlerAddress()});
  WriteError(FormatFailureReport(kind, message, offsets));
}

}  // namespace

void ReportFailure(const std::exception_ptr& failure) noexcept {
  try {
    ReportOrThrow(failure);
  } catch (...) {
    ReportWithoutMemory(HandlerAddress());
  }
}

}  // namespace quellmark
