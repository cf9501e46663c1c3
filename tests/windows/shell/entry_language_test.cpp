// The entry's check of the language setting: the user's value is kept when it is one of the 26 names, else
// it becomes "English", and then the machine-wide value is repaired when it is not one of the first 24.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/lang_strings.h"
#include "shell/win_main.h"
#include "vcl/ui_script.h"
#include "win/registry.h"

using namespace win;

namespace {

const std::string kKey(kRegProgramKey);

// One stored Language value; the default {} means the value is absent.
struct Value {
    const char* text = nullptr;  // nullptr: absent
    bool asDword = false;        // stored as a number instead of a text
};

struct Case {
    const char* what;
    Value user;
    Value machine;
    // When false, the machine-wide key is made only if a value goes into it, and it is never given
    // KEY_ALL_ACCESS.
    bool machineWritable;
    const char* language;                     // CurrentLanguage afterwards
    const char* userAfter;                    // the user's value afterwards
    std::optional<std::string> machineAfter;  // the machine-wide value afterwards (nullopt: absent)
};

// Absent values write nothing; asDword always stores the number 0, so the text "0" in those rows
// only marks the value as present.
void Put(RegistryStore& store, HKEY root, const Value& v) {
    if (v.text == nullptr) {
        return;
    }
    if (v.asDword) {
        // An ASSERT failure inside this void helper returns only from Put, not from the test, so
        // the loop goes on to the next case.
        ASSERT_TRUE(store.SetDword(root, kKey, "Language", 0));
    } else {
        ASSERT_TRUE(store.SetString(root, kKey, "Language", v.text));
    }
}

TEST(EntryLanguage, TheSettingIsKeptOrRepairedAsTheTablesSay) {
    // In these rows the machine-wide value changes only when the user's value was replaced: it
    // then becomes English when absent or not among the first 24, as Turkish does on a first
    // start, but stays untouched when the user's Turkish or Japanese is kept.
    const Case cases[] = {
        {"first start, nothing stored", {}, {}, true, "English", "English", "English"},
        {"first start, machine-wide German stays and is not taken",
         {},
         {"German"},
         true,
         "English",
         "English",
         "German"},
        {"first start, machine-wide Turkish is not one of the 24",
         {},
         {"Turkish"},
         true,
         "English",
         "English",
         "English"},
        {"first start, machine-wide in other capitals",
         {},
         {"german"},
         true,
         "English",
         "English",
         "English"},
        {"first start, machine-wide not writable: repaired silently only for the user",
         {},
         {"Klingon"},
         false,
         "English",
         "English",
         "Klingon"},
        {"first start, no machine-wide key to create", {}, {}, false, "English", "English", std::nullopt},
        {"Turkish kept, machine-wide Turkish untouched",
         {"Turkish"},
         {"Turkish"},
         true,
         "Turkish",
         "Turkish",
         "Turkish"},
        {"Portuguese (Brazilian) kept",
         {"Portuguese (Brazilian)"},
         {},
         true,
         "Portuguese (Brazilian)",
         "Portuguese (Brazilian)",
         std::nullopt},
        {"Japanese kept, no machine-wide value written",
         {"Japanese"},
         {},
         true,
         "Japanese",
         "Japanese",
         std::nullopt},
        {"lower case is not a name", {"english"}, {"Japanese"}, true, "English", "English", "Japanese"},
        {"a trailing blank is not a name", {"English "}, {"English "}, true, "English", "English", "English"},
        {"an empty text", {""}, {"Arabic"}, true, "English", "English", "Arabic"},
        {"a number instead of a text", {"0", true}, {"0", true}, true, "English", "English", "English"},
    };
    for (const Case& c : cases) {
        RegistryStore store;
        vcl::testing::UiScript script;  // no message box is expected on any path
        // The user's key always exists, so the user's value can always be written back.
        ASSERT_TRUE(store.CreateKey(HKEY_CURRENT_USER, kKey));
        if (c.machineWritable) {
            ASSERT_TRUE(store.CreateKey(HKEY_LOCAL_MACHINE, kKey));
            ASSERT_TRUE(store.SetRights(HKEY_LOCAL_MACHINE, kKey, KEY_ALL_ACCESS));
        } else if (c.machine.text != nullptr) {
            ASSERT_TRUE(store.CreateKey(HKEY_LOCAL_MACHINE, kKey));
        }
        Put(store, HKEY_CURRENT_USER, c.user);
        Put(store, HKEY_LOCAL_MACHINE, c.machine);
        // "unset" is no language name, so a matching result proves CheckLanguageSetting set
        // CurrentLanguage itself.
        CurrentLanguage.Set("unset");

        CheckLanguageSetting();

        EXPECT_EQ(CurrentLanguage.Get(), c.language) << c.what;
        EXPECT_EQ(store.GetString(HKEY_CURRENT_USER, kKey, "Language"), c.userAfter) << c.what;
        // GetValue reports presence whatever the value's type, so an absent value can be told
        // apart from a number.
        const auto machine = store.GetValue(HKEY_LOCAL_MACHINE, kKey, "Language");
        if (c.machineAfter) {
            ASSERT_TRUE(machine.has_value()) << c.what;
            // A machine-wide number that is expected to stay cannot be read as text, so it is
            // compared only when it must have been rewritten as "English".
            if (!c.machine.asDword || *c.machineAfter == "English") {
                EXPECT_EQ(store.GetString(HKEY_LOCAL_MACHINE, kKey, "Language"), *c.machineAfter) << c.what;
            }
        } else {
            EXPECT_FALSE(machine.has_value()) << c.what;
        }
        EXPECT_TRUE(script.Shown().empty()) << c.what;
    }
}

// Every name in kLanguageNames passes the user check, but the machine check accepts only indexes 0
// to 23; the last three checks show that matching is exact, so a dropped blank, capitals or an
// empty text fail.
TEST(EntryLanguage, TheTwoListsDifferOnlyInTheirLastTwoNames) {
    for (std::size_t i = 0; i < kLanguageNames.size(); ++i) {
        EXPECT_TRUE(IsUserLanguage(kLanguageNames[i])) << kLanguageNames[i];
        EXPECT_EQ(IsMachineLanguage(kLanguageNames[i]), i < 24) << kLanguageNames[i];
    }
    EXPECT_FALSE(IsUserLanguage("Portuguese(Brazilian)"));
    EXPECT_FALSE(IsUserLanguage("ENGLISH"));
    EXPECT_FALSE(IsUserLanguage(""));
}

}  // namespace
