/*
 * Checks that UTF-16 text becomes the same UTF-8 on each platform, with each unpaired surrogate
 * replaced by U+FFFD (EF BF BD).
 */
#include <gtest/gtest.h>

#include "platform/wide_text.h"

namespace crashreporter {
namespace {

TEST(WideToUtf8, SameOnEveryPlatform) {
    EXPECT_EQ(wideToUtf8(u""), "");
    EXPECT_EQ(wideToUtf8(u"C:\\Reverb.dll"), "C:\\Reverb.dll");
    EXPECT_EQ(wideToUtf8(u"\u00e9\u30c0"), "\xC3\xA9\xE3\x83\x80");
    EXPECT_EQ(wideToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    EXPECT_EQ(wideToUtf8(lone), "a\xEF\xBF\xBD" "b");
    // A low surrogate before a high one pairs with nothing, so each becomes its own replacement.
    const char16_t lowFirst[] = {0xDC00, 0xD800, 0};
    EXPECT_EQ(wideToUtf8(lowFirst), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

} // namespace
} // namespace crashreporter
