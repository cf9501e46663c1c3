// The registry calls (plain and class-library shapes) on an in-memory store: names without case, rights per
// key, sub-key order, creation and deletion, and names made from outside text.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "win/registry.h"

using namespace win;

namespace {

// The free registry calls and TRegistry act on what is put into store here. Each test shows this
// by writing through store and reading through the calls, and each test gets its own fixture and
// store.
class RegistryCalls : public ::testing::Test {
  protected:
    RegistryStore store;

    // Opens path for reading and collects sub-key names by index until RegEnumKeyEx stops
    // succeeding. Each name is taken as length characters, so the copy does not depend on a
    // terminator.
    std::vector<std::string> Enumerate(HKEY root, std::string_view path) {
        ScopedKey key;
        EXPECT_EQ(RegOpenKeyEx(root, path, 0, KEY_READ, key.put()), ERROR_SUCCESS);
        std::vector<std::string> names;
        std::array<char, 256> name{};
        DWORD length = 0;
        for (DWORD i = 0; RegEnumKeyEx(key.get(), i, name, &length) == ERROR_SUCCESS; ++i) {
            names.emplace_back(name.data(), length);
        }
        return names;
    }
};

TEST_F(RegistryCalls, NamesCompareWithoutCaseAndKeepTheirFirstSpelling) {
    // The key and value are made with one spelling, then opened and queried under other spellings.
    ASSERT_TRUE(store.SetString(HKEY_CURRENT_USER, "Software\\Quillon", "Language", "English"));
    ScopedKey key;
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "SOFTWARE\\quillon", 0, KEY_ALL_ACCESS, key.put()),
              ERROR_SUCCESS);
    std::array<BYTE, 16> data{};
    DWORD size = 0;
    DWORD type = REG_NONE;
    // The query succeeds though size starts at 0, so the room for data comes from the array itself
    // and size only receives the result.
    ASSERT_EQ(RegQueryValueEx(key.get(), "LANGUAGE", &type, data, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.data())), "English");

    // Writing under another spelling replaces the value instead of adding a second one.
    ASSERT_EQ(RegSetValueEx(key.get(), "language", 0, REG_SZ, StringData("Deutsch")), ERROR_SUCCESS);
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("Software\\Quillon", false));
    // Only one value name remains, and it keeps the spelling it was first written with while
    // holding the new data. Sub-key names also keep their first spelling when looked up as
    // software.
    EXPECT_EQ(reg.GetValueNames(), std::vector<std::string>{"Language"});
    EXPECT_EQ(reg.ReadString("Language"), "Deutsch");
    EXPECT_EQ(store.SubKeyNames(HKEY_CURRENT_USER, "software"), std::vector<std::string>{"Quillon"});
}

TEST_F(RegistryCalls, SubKeysEnumerateInNameOrderWhateverTheOrderOfCreation) {
    // The keys are created in mixed order, and enumeration sorts them without regard to case. 0
    // comes before the letters, b before B2 because b is its prefix, and B2 before C.
    for (const char* name : {"b", "C", "a", "B2", "0"}) {
        ASSERT_TRUE(store.CreateKey(HKEY_LOCAL_MACHINE, std::string("Enum\\") + name));
    }
    EXPECT_EQ(Enumerate(HKEY_LOCAL_MACHINE, "Enum"), (std::vector<std::string>{"0", "a", "b", "B2", "C"}));

    ScopedKey key;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Enum", 0, KEY_READ, key.put()), ERROR_SUCCESS);
    std::array<char, 256> name{};
    // Index 5 equals the count of five sub-keys, so it is past the end. A one-character buffer
    // cannot hold even 0 with its terminator, so index 0 gives ERROR_MORE_DATA. The length pointer
    // may be nullptr.
    EXPECT_EQ(RegEnumKeyEx(key.get(), 5, name, nullptr), ERROR_NO_MORE_ITEMS);
    std::array<char, 1> tiny{};
    EXPECT_EQ(RegEnumKeyEx(key.get(), 0, tiny, nullptr), ERROR_MORE_DATA);
}

// The rights the user has decide which opens succeed, as for a user without administrator rights.
TEST_F(RegistryCalls, RightsPerKeyDecideOpensCreatesAndWrites) {
    // As the table's rows show, a HKEY_LOCAL_MACHINE key without rights of its own can only be
    // read. HKEY_CURRENT_USER\Software allows all access.
    ASSERT_TRUE(store.SetString(HKEY_LOCAL_MACHINE, "Software\\Quillon", "Product Version", "1.0"));
    ASSERT_TRUE(store.CreateKey(HKEY_CURRENT_USER, "Software\\Locked"));
    ASSERT_TRUE(store.SetRights(HKEY_CURRENT_USER, "Software\\Locked", 0));
    ASSERT_TRUE(store.CreateKey(HKEY_CURRENT_USER, "Software\\Shared"));
    ASSERT_TRUE(store.SetRights(HKEY_CURRENT_USER, "Software\\Shared", KEY_READ | KEY_WRITE));

    struct Case {
        HKEY root;
        const char* path;
        REGSAM sam;
        LONG expected;
    };
    // In these rows an open succeeds only when the key grants every right asked for. Shared grants
    // read and write, so KEY_ALL_ACCESS asks for more and is refused. Rights of 0 refuse even a
    // value query, and a missing key reports not found rather than access denied.
    const Case cases[] = {
        {HKEY_LOCAL_MACHINE, "Software\\Quillon", KEY_ALL_ACCESS, ERROR_ACCESS_DENIED},
        {HKEY_LOCAL_MACHINE, "Software\\Quillon", KEY_READ, ERROR_SUCCESS},
        {HKEY_LOCAL_MACHINE, "Software\\Quillon", KEY_WRITE, ERROR_ACCESS_DENIED},
        {HKEY_LOCAL_MACHINE, "Software\\Missing", KEY_READ, ERROR_FILE_NOT_FOUND},
        {HKEY_CURRENT_USER, "Software\\Locked", KEY_QUERY_VALUE, ERROR_ACCESS_DENIED},
        {HKEY_CURRENT_USER, "Software\\Shared", KEY_ALL_ACCESS, ERROR_ACCESS_DENIED},
        {HKEY_CURRENT_USER, "Software\\Shared", KEY_WRITE, ERROR_SUCCESS},
        {HKEY_CURRENT_USER, "Software", KEY_ALL_ACCESS, ERROR_SUCCESS},
    };
    for (const auto& c : cases) {
        ScopedKey key;
        EXPECT_EQ(RegOpenKeyEx(c.root, c.path, 0, c.sam, key.put()), c.expected) << c.path << " " << c.sam;
    }

    ScopedKey created;
    // The refused create leaves no key behind.
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\New", 0, KEY_READ, created.put(), nullptr),
              ERROR_ACCESS_DENIED);
    EXPECT_FALSE(store.KeyExists(HKEY_LOCAL_MACHINE, "Software\\New"));
    // A key made below a key inherits its rights.
    ASSERT_EQ(
        RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Shared\\Child", 0, KEY_WRITE, created.put(), nullptr),
        ERROR_SUCCESS);
    EXPECT_EQ(store.RightsOf(HKEY_CURRENT_USER, "Software\\Shared\\Child"), KEY_READ | KEY_WRITE);

    // A handle can do only what it was opened for.
    ScopedKey readOnly;
    // The key itself allows all access, but this handle was opened for reading only. So the write
    // is refused and no value appears.
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Software", 0, KEY_READ, readOnly.put()), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueEx(readOnly.get(), "x", 0, REG_SZ, StringData("1")), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(store.GetValue(HKEY_CURRENT_USER, "Software", "x"));
}

TEST_F(RegistryCalls, QueryGivesTheSizeAndRefusesASmallBuffer) {
    // abcdef is six characters, and the reported size of 7 counts the terminating zero.
    ASSERT_TRUE(store.SetString(HKEY_CURRENT_USER, "K", "v", "abcdef"));
    ScopedKey key;
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "K", 0, KEY_READ, key.put()), ERROR_SUCCESS);
    DWORD size = 0;
    // An empty data buffer asks only for the size.
    EXPECT_EQ(RegQueryValueEx(key.get(), "v", nullptr, {}, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 7u);
    std::array<BYTE, 6> small{};
    // Six bytes are one short, so the call reports ERROR_MORE_DATA and writes nothing, leaving the
    // array all zero. A missing value is not found whatever the buffer.
    EXPECT_EQ(RegQueryValueEx(key.get(), "v", nullptr, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(small, (std::array<BYTE, 6>{}));
    EXPECT_EQ(RegQueryValueEx(key.get(), "absent", nullptr, small, &size), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryCalls, PathsSkipEmptyComponentsAndRefuseALeadingBackslash) {
    ASSERT_TRUE(store.CreateKey(HKEY_LOCAL_MACHINE, "SYSTEM\\Enum\\USB\\Vid_04b8&Pid_0005"));
    ScopedKey key;
    // Empty components, trailing or doubled, are skipped. A path that starts with a backslash is
    // refused as a bad path name. A newline in a name, or a single name of 256 characters, is an
    // invalid parameter.
    EXPECT_EQ(
        RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\Enum\\USB\\Vid_04b8&Pid_0005\\\\", 0, KEY_READ, key.put()),
        ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\\\Enum\\USB", 0, KEY_READ, key.put()), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "\\SYSTEM\\Enum", 0, KEY_READ, key.put()), ERROR_BAD_PATHNAME);
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, std::string("SYSTEM\\a\nb"), 0, KEY_READ, key.put()),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, std::string(256, 'x'), 0, KEY_READ, key.put()),
              ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryCalls, DeletionRemovesKeysAndLeavesHandlesOfThemDead) {
    ASSERT_TRUE(store.SetString(HKEY_CURRENT_USER, "A\\B\\C", "v", "1"));
    ScopedKey inner;
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "A\\B\\C", 0, KEY_ALL_ACCESS, inner.put()), ERROR_SUCCESS);
    // Like Windows, the plain call refuses a key that has sub-keys.
    EXPECT_EQ(RegDeleteKey(HKEY_CURRENT_USER, "A\\B"), ERROR_ACCESS_DENIED);

    TRegistry reg;
    // The class call deletes A together with B and C, where RegDeleteKey refused a key with
    // sub-keys. A handle still open on C then reports ERROR_KEY_DELETED, and deleting A again
    // reports false.
    EXPECT_TRUE(reg.DeleteKey("A"));
    EXPECT_FALSE(store.KeyExists(HKEY_CURRENT_USER, "A"));
    std::array<BYTE, 4> data{};
    EXPECT_EQ(RegQueryValueEx(inner.get(), "v", nullptr, data, nullptr), ERROR_KEY_DELETED);
    EXPECT_FALSE(reg.DeleteKey("A"));

    ASSERT_TRUE(store.SetString(HKEY_CURRENT_USER, "D", "v", "1"));
    ASSERT_TRUE(reg.OpenKey("D", false));
    // Deleting the value a second time reports false because nothing is left.
    EXPECT_TRUE(reg.DeleteValue("v"));
    EXPECT_FALSE(reg.ValueExists("v"));
    EXPECT_FALSE(reg.DeleteValue("v"));
}

TEST_F(RegistryCalls, ClassShapeReadsStringsAndRaisesOnOtherTypes) {
    ASSERT_TRUE(store.SetDword(HKEY_CURRENT_USER, "Software\\Quillon", "Count", 7));
    // This is a REG_DWORD value with no data at all.
    ASSERT_TRUE(store.SetValue(HKEY_CURRENT_USER, "Software\\Quillon", "Empty", REG_DWORD, {}));
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("Software", false));
    ASSERT_TRUE(reg.OpenKey("Quillon", false));  // relative to the open key
    EXPECT_EQ(reg.CurrentPath(), "Software\\Quillon");
    // ReadString gives an empty string for a missing value but throws for a DWORD value.
    // ReadInteger instead throws for a missing value.
    EXPECT_EQ(reg.ReadString("Absent"), "");
    EXPECT_EQ(reg.ReadString("Empty"), "");  // nothing to read: no type check
    EXPECT_THROW(reg.ReadString("Count"), ERegistryException);
    EXPECT_EQ(reg.ReadInteger("Count"), 7);
    EXPECT_THROW(reg.ReadInteger("Absent"), ERegistryException);
    // The value is stored as REG_EXPAND_SZ and read back with %WINDIR% left unexpanded.
    reg.WriteExpandString("Path", "%WINDIR%");
    EXPECT_EQ(store.GetValue(HKEY_CURRENT_USER, "Software\\Quillon", "Path")->type, REG_EXPAND_SZ);
    EXPECT_EQ(reg.ReadString("Path"), "%WINDIR%");

    TRegistry readOnly;
    // HKEY_LOCAL_MACHINE keys are read-only by default, and OpenKey is refused here with or
    // without creation while OpenKeyReadOnly succeeds. TRegistry accepts the leading backslash
    // that RegOpenKeyEx refuses, and a write through the read-only key throws.
    readOnly.SetRootKey(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(store.CreateKey(HKEY_LOCAL_MACHINE, "SYSTEM"));
    EXPECT_FALSE(readOnly.OpenKey("SYSTEM", false));
    EXPECT_FALSE(readOnly.OpenKey("SYSTEM\\New", true));
    EXPECT_TRUE(readOnly.OpenKeyReadOnly("\\SYSTEM"));
    EXPECT_THROW(readOnly.WriteString("x", "y"), ERegistryException);
    EXPECT_TRUE(readOnly.KeyExists("\\SYSTEM"));
}

TEST(KeyNames, OnlySingleNamesAreSafe) {
    struct Case {
        std::string name;
        bool safe;
    };
    // Per these rows, a safe name is one non-empty component of at most 255 characters, with no
    // backslash, tab or zero byte. .. is only a name because registry paths have no parent
    // references.
    const Case cases[] = {
        {"ABC123", true},
        {"MAC_00:11:22:33:44:55&Vid_04B8&Pid_0005&SNo_X", true},
        {"..", true},  // no parent references in the registry: just a name
        {"", false},
        {"a\\b", false},
        {"\\", false},
        {"tab\there", false},
        {std::string("nul\0x", 5), false},
        {std::string(255, 'n'), true},
        {std::string(256, 'n'), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsSafeKeyName(c.name), c.safe) << c.name;
    }
}

TEST_F(RegistryCalls, AnEscapedNameFromOutsideTextMakesExactlyOneKeyBelowItsParent) {
    // The serials hold backslashes, parent references, a percent escape and a newline. Each is
    // escaped into one name under Auto-Connect.
    const std::string serials[] = {"..\\..\\Software\\Evil", "a\\b", "a%5Cb", std::string("x\ny"), "plain"};
    std::vector<std::string> names;
    for (const auto& serial : serials) {
        const std::string name = EscapeKeyName("SNo_" + serial);
        ASSERT_TRUE(IsSafeKeyName(name)) << name;
        names.push_back(name);
        ScopedKey key;
        ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Quillon\\Auto-Connect\\" + name, 0,
                                 KEY_ALL_ACCESS, key.put(), nullptr),
                  ERROR_SUCCESS);
    }
    // The backslash became %5C and the percent sign became %25. So the raw text a%5Cb cannot
    // collide with the escaped a\b.
    EXPECT_EQ(names[1], "SNo_a%5Cb");
    EXPECT_EQ(names[2], "SNo_a%255Cb");  // different texts stay different names
    // There are five distinct children, none with sub-keys, and Software still has its single
    // child. No serial made a nested key or climbed out with ..
    const auto children = store.SubKeyNames(HKEY_CURRENT_USER, "Software\\Quillon\\Auto-Connect");
    EXPECT_EQ(children.size(), 5u);
    for (const auto& child : children) {
        EXPECT_TRUE(
            store.SubKeyNames(HKEY_CURRENT_USER, "Software\\Quillon\\Auto-Connect\\" + child).empty());
    }
    EXPECT_EQ(store.SubKeyNames(HKEY_CURRENT_USER, "Software"), std::vector<std::string>{"Quillon"});

    // Too long for one name: still one name, and two texts that differ only at their end stay apart.
    const std::string longA = EscapeKeyName(std::string(200, '\\') + "A");
    const std::string longB = EscapeKeyName(std::string(200, '\\') + "B");
    // 200 backslashes escape to 600 characters, well over the 255 limit. The result is still one
    // safe name, and the endings A and B still differ.
    EXPECT_TRUE(IsSafeKeyName(longA));
    EXPECT_TRUE(IsSafeKeyName(longB));
    EXPECT_NE(longA, longB);
}

}  // namespace
