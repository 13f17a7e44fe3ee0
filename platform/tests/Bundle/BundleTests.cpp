/*
 * Checks two kinds of lookup: values compiled into a program, together with the install prefix
 * worked out from its path, and translated texts read from JSON tables in language folders. The
 * first kind runs against this test binary itself, so its expected values come partly from build
 * macros; the second builds its folders in a temporary place. A lookup that finds nothing usable
 * is expected to answer empty, not to throw.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/MainBundle.hpp"
#include "platform/ResourceBundle.hpp"
#include "support/TempFolder.hpp"

using namespace orvinta::platform;
using orvinta::testing::TempFolder;

namespace {

// The stream is a temporary, so the file is flushed and closed before the function returns; a
// reader called next sees the whole text.
void writeFile(const std::filesystem::path& path, const std::string& contents) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << contents;
}

}  // namespace

// Where a program's shared files are looked up: the prefix of an installed
// program in bin, sbin or the providers folder, the folder above any other.
TEST(MainBundle, InstallPrefixOfProgram) {
    struct Case {
        const char* program;
        const char* prefix;
    };
    // A program in bin or sbin drops two path parts, one in lib/orvinta/providers drops four:
    // /opt/x/lib/orvinta/providers/p loses p, providers, orvinta and lib, leaving /opt/x. A near
    // miss, such as share in place of lib, drops two.
    const Case cases[] = {
        {"/usr/bin/orvinta", "/usr"},
        {"/usr/local/sbin/orvinta-tunneld", "/usr/local"},
        {"/tmp/root/usr/local/lib/orvinta/providers/com.orvinta.tunnel", "/tmp/root/usr/local"},
        {"/opt/x/lib/orvinta/providers/p", "/opt/x"},
        // Not the providers folder: only the folder above.
        {"/opt/x/lib/other/providers/p", "/opt/x/lib/other"},
        {"/opt/x/share/orvinta/providers/p", "/opt/x/share/orvinta"},
        {"/lib/orvinta/providers/p", "/"},
        // A build tree: <build>/<module>/<program>.
        {"/work/build/ci/OrvintaMacTunnel/orvinta-tunnel", "/work/build/ci"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mainbundle::installPrefixOf(c.program), std::filesystem::path(c.prefix)) << c.program;
    }
    // The running test program's own, by the same rule.
    const auto own = mainbundle::installPrefix();
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(*own, mainbundle::installPrefixOf(std::filesystem::read_symlink("/proc/self/exe")));
}

// This test program carries a compiled-in list (see platform/CMakeLists.txt).
TEST(MainBundle, CompiledInValues) {
    EXPECT_EQ(mainbundle::infoString("OrvintaAPIURL"), ORVINTA_TEST_API_URL);
    EXPECT_EQ(mainbundle::infoString("CFBundleShortVersionString"), ORVINTA_TEST_VERSION);
    EXPECT_EQ(mainbundle::infoString("CFBundleVersion"), ORVINTA_TEST_VERSION);
    EXPECT_EQ(mainbundle::infoString("OrvintaAppBundleID"), "com.orvinta.test");
    // A given pair wins over the build's value; texts pass through verbatim.
    EXPECT_EQ(mainbundle::infoString("OrvintaEnvironment"), "prod");
    EXPECT_EQ(mainbundle::infoString("OrvintaDistributionChannel"), "website");
    // Quotes, the backslash, ${d} and @e@ mean something to C++ or CMake, so this shows that
    // building the list neither expands nor unescapes them.
    EXPECT_EQ(mainbundle::infoString("Quoted"), "a \"b\" \\c ${d} @e@");
    EXPECT_EQ(mainbundle::infoString("Missing"), std::nullopt);
}

TEST(MainBundle, TestOverrideReplacesTheListUntilCleared) {
    // The override stands in for the whole list, not for one key: OrvintaEnvironment is absent
    // below although it was compiled in.
    mainbundle::setInfoDictionaryForTesting(PropertyValue::Dictionary{{"CFBundleShortVersionString", 7}});
    EXPECT_EQ(mainbundle::infoObject("CFBundleShortVersionString"), PropertyValue(7));
    EXPECT_EQ(mainbundle::infoString("CFBundleShortVersionString"), std::nullopt);  // not a text
    EXPECT_EQ(mainbundle::infoString("OrvintaEnvironment"), std::nullopt);
    // Without this reset, later tests in the same process would still read the override.
    mainbundle::setInfoDictionaryForTesting(std::nullopt);
    EXPECT_EQ(mainbundle::infoString("CFBundleShortVersionString"), ORVINTA_TEST_VERSION);
    EXPECT_EQ(mainbundle::infoString("CFBundleVersion"), ORVINTA_TEST_VERSION);
}

TEST(ResourceBundle, LooksUpTablesOfLanguageFolders) {
    TempFolder temp;
    writeFile(temp / "ja.lproj" / "Localizable.json", R"({"跟随系统":"システムに従う","number":3})");
    writeFile(temp / "ko.lproj" / "Localizable.json", "{damaged");
    std::filesystem::create_directories(temp / "de.lproj");
    writeFile(temp / "outside.json", R"({"key":"escaped"})");

    const auto bundle = ResourceBundle::firstExisting({temp / "missing", temp.path()});
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->folder(), temp.path());

    const auto ja = bundle->localization("ja");
    ASSERT_TRUE(ja);
    EXPECT_EQ(ja->localizedString("跟随系统", "Localizable"), "システムに従う");
    EXPECT_EQ(ja->localizedString("missing", "Localizable"), std::nullopt);
    EXPECT_EQ(ja->localizedString("number", "Localizable"), std::nullopt);  // not a text
    EXPECT_EQ(ja->localizedString("跟随系统", "Other"), std::nullopt);

    // ko has a table that does not parse and de has none at all; both still give a localization
    // that answers empty, whereas fr has no folder and gives no localization.
    EXPECT_EQ(bundle->localization("ko")->localizedString("x", "Localizable"), std::nullopt);
    EXPECT_EQ(bundle->localization("de")->localizedString("x", "Localizable"), std::nullopt);
    EXPECT_FALSE(bundle->localization("fr"));
    for (const char* unsafe : {"", "../x", "a/b", ".", ".."}) EXPECT_FALSE(bundle->localization(unsafe)) << unsafe;
    EXPECT_EQ(ja->localizedString("key", "../../outside"), std::nullopt);
    // A path that exists but is a plain file does not count as a bundle.
    EXPECT_FALSE(ResourceBundle::firstExisting({temp / "missing", temp / "outside.json"}));
}

TEST(ResourceBundle, ChangedTableIsReadAgain) {
    TempFolder temp;
    const auto file = temp / "en.lproj" / "Localizable.json";
    writeFile(file, R"({"k":"first"})");
    const auto en = ResourceBundle(temp.path()).localization("en");
    ASSERT_TRUE(en);
    EXPECT_EQ(en->localizedString("k", "Localizable"), "first");
    // The same localization object must notice the change. The new text also has another length,
    // so the file differs in size even if both writes fall within one tick of its timestamp.
    writeFile(file, R"({"k":"second, longer"})");
    EXPECT_EQ(en->localizedString("k", "Localizable"), "second, longer");
    std::filesystem::remove(file);
    EXPECT_EQ(en->localizedString("k", "Localizable"), std::nullopt);
}
