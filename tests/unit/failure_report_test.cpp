/*
 * Checks the text of a failure report and the conversion of raw code addresses to offsets within
 * the running executable.
 */
#include "app/failure_report.h"

#include <gtest/gtest.h>

#include "app/executable_image.h"

namespace quellmark {
namespace {

TEST(FailureReportTest, RaisingAddressFirstThenTheChainThenAnEmptyLine) {
  // The first address appears twice, in the heading and at the top of the chain, padded to eight
  // uppercase hex digits.
  EXPECT_EQ(FormatFailureReport("Exception", "No temp file name can be generated",
                                {0x1A2B, 0xFFFFFFFF, 0}),
            "An unhandled exception occurred at $00001A2B:\n"
            "Exception: No temp file name can be generated\n"
            "  $00001A2B\n"
            "  $FFFFFFFF\n"
            "  $00000000\n"
            "\n");
  EXPECT_EQ(FormatFailureReport("std::bad_alloc", "std::bad_alloc", {0xABC}),
            "An unhandled exception occurred at $00000ABC:\n"
            "std::bad_alloc: std::bad_alloc\n"
            "  $00000ABC\n"
            "\n");
}

TEST(FailureReportTest, OffsetsAreRelativeToTheImageAndSkipForeignCode) {
  const ExecutableImage image = CurrentExecutableImage();
  ASSERT_LT(image.start, image.end);
  const auto inside = reinterpret_cast<std::uintptr_t>(&FormatFailureReport);
  ASSERT_GE(inside, image.start);
  ASSERT_LT(inside, image.end);
  // The range is half-open: image.end and image.start - 1 are dropped, while image.start itself
  // stays as offset 0. Order is kept, so the function's offset comes first.
  EXPECT_EQ(ExecutableOffsets({inside, image.end, image.start - 1, image.start}),
            (std::vector<std::uint32_t>{static_cast<std::uint32_t>(inside - image.start), 0}));
}

}  // namespace
}  // namespace quellmark
