// A cheap look at property-list bytes before libplist parses them.
//
// libplist builds whatever tree the bytes describe and frees it recursively,
// and its binary reader recurses once per reference (a value referred to
// twice is parsed twice, and every level searches the levels above it). A
// list nested deep enough therefore overflows the stack, and a binary list of
// shared references can expand without end. This scan follows the bytes the
// way libplist's readers do, only counting, and says when that must not be
// handed over.
#pragma once

#include <cstddef>
#include <string>

namespace cathedrix::cf {

// Empty when libplist may parse the bytes (it may still find them broken);
// otherwise why not, beginning "nested too deeply" (a value deeper than
// kCFPropertyListMaxDepth, or a binary value that holds itself), "too many
// values" (more than kCFPropertyListMaxValues, a binary list's shared values
// counted each time they are referred to), "damaged binary property list" or
// "a string holds a zero character" (libplist aborts on those when read).
// Any thread.
std::string ScanPropertyList(const char* bytes, std::size_t length, bool binary);

}  // namespace cathedrix::cf
