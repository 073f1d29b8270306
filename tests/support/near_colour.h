/*
 * Leaves the verdict to colours::near() and builds the message only when that fails, so the text
 * can't affect the result.
 */
#ifndef PELORIN_TESTS_SUPPORT_NEAR_COLOUR_H
#define PELORIN_TESTS_SUPPORT_NEAR_COLOUR_H

// colours::near() as a GoogleTest assertion, which names both colours
// when they are apart: EXPECT_TRUE(nearColour(got, want, 6, Alpha::Ignored)).

#include "support/colours.h"

#include <QColor>
#include <QRgb>

#include <gtest/gtest.h>

inline ::testing::AssertionResult nearColour(QRgb actual, QRgb expected, int tolerance, colours::Alpha alpha)
{
    if (colours::near(actual, expected, tolerance, alpha))
        return ::testing::AssertionSuccess();
    const char *const alphaRule = alpha == colours::Alpha::Ignored           ? " (alpha aside)"
                                  : alpha == colours::Alpha::WithinTolerance ? ""
                                                                             : " (and opaque)";
    // Both fromRgba() and HexArgb are needed to keep alpha: 0x80FF0000 prints as #80ff0000, while
    // QColor(QRgb) would make it opaque and plain name() would drop it, so colours differing only
    // in alpha would look the same.
    return ::testing::AssertionFailure() << "colour " << qPrintable(QColor::fromRgba(actual).name(QColor::HexArgb))
                                         << " is not within " << tolerance << " of "
                                         << qPrintable(QColor::fromRgba(expected).name(QColor::HexArgb)) << alphaRule;
}

#endif
