// The driver's version against the minimum, part by part as numbers, and the locale picked for a language.
#include <gtest/gtest.h>

#include "shell/main_form.h"

namespace {

// Cases show the minimum is 1.0.35. "1.0.4" is below because 4 < 35 as a number, though "4" sorts
// after "35" as text. A missing third part, an empty part, a non-digit, a sign or a trailing space
// all count as below; a fourth part after 1.0.35 does not.
TEST(DriverVersionCompare, PartsCompareAsNumbers) {
    struct Case {
        const char* version;
        bool below;
    };
    const Case cases[] = {
        {"1.0.35", false}, {"1.0.36", false},   {"1.0.100", false}, {"1.1.0", false},
        {"2.0.0", false},  {"1.0.34", true},    {"1.0.4", true},    {"0.9.99", true},
        {"1.0", true},     {"1.0.35.1", false}, {"", true},         {"1..35", true},
        {"1.0.x", true},   {"a.b.c", true},     {"-1.0.35", true},  {"1.0.35 ", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DriverVersionBelow(c.version), c.below) << '"' << c.version << '"';
    }
}

// Names match exactly and case-sensitively, so "german" falls back to the same value as English,
// as do any languages not in the list.
TEST(DriverVersionCompare, LocaleByLanguage) {
    struct Case {
        const char* language;
        int locale;
    };
    const Case cases[] = {
        {"Japanese", 1041},
        {"Chinese Traditional", 1028},
        {"Chinese Simplified", 2052},
        {"German", 1031},
        {"French", 1036},
        {"Dutch", 1043},
        {"Italian", 1040},
        {"Spanish", 1034},
        {"English", 1033},
        {"Korean", 1033},
        {"Russian", 1033},
        {"german", 1033},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LocaleForLanguage(c.language), c.locale) << c.language;
    }
}

}  // namespace
