// The one lookup of installed data files that the core's routing resources
// and the engine's country policies share.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "OrvintaCoding/DataFiles.hpp"
#include "TempFolder.hpp"

namespace datafiles = orvinta::datafiles;

namespace {

// Overriding the data folder changes state outside the fixture, which later tests would also see,
// so each test hands it back when it ends.
class DataFolder : public ::testing::Test {
protected:
    // TearDown also runs after a failed ASSERT has left the test body early, so the override is
    // cleared on that path too.
    void TearDown() override { datafiles::setFolderForTesting(std::nullopt); }
    void write(const std::filesystem::path& file) {
        // An ofstream does not create missing folders. For "routing/trust.json/x.json" this step
        // also makes trust.json itself a folder, which is what the last case needs.
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << "{}";
    }
    orvinta::testing::TempFolder folder_;
};

}  // namespace

TEST_F(DataFolder, RoutingFolderFirstThenTheTop) {
    struct Case {
        const char* what;
        std::vector<std::string> files;  // relative to the data folder
        std::optional<std::string> found;
    };
    const std::vector<Case> cases{
        {"in routing/", {"routing/trust.json"}, "routing/trust.json"},
        {"at the top", {"trust.json"}, "trust.json"},
        {"both: routing/ wins", {"routing/trust.json", "trust.json"}, "routing/trust.json"},
        {"routing/ without it", {"routing/other.json", "trust.json"}, "trust.json"},
        {"neither", {"routing/other.json"}, std::nullopt},
        {"a folder of that name is no file", {"routing/trust.json/x.json"}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The case's index names its root, so files of an earlier case cannot satisfy a later one.
        // The pointer difference works only while c is a reference into cases; a copy would have
        // an unrelated address.
        const auto root = folder_.path() / std::to_string(&c - cases.data());
        std::filesystem::create_directories(root);
        for (const auto& file : c.files) write(root / file);
        datafiles::setFolderForTesting(root);
        EXPECT_EQ(datafiles::folders(), std::vector<std::filesystem::path>{root}) << c.what;
        const auto found = datafiles::locateRoutingFile("trust");
        if (c.found)
            EXPECT_EQ(found, root / *c.found) << c.what;
        else
            EXPECT_FALSE(found.has_value()) << c.what;
    }
}

TEST_F(DataFolder, AMissingFolderFindsNothingAndClearingRestoresTheInstalledOnes) {
    datafiles::setFolderForTesting(folder_.path() / "absent");
    EXPECT_FALSE(datafiles::locateRoutingFile("trust").has_value());
    datafiles::setFolderForTesting(std::nullopt);
    const auto installed = datafiles::folders();
    // This has to be an ASSERT, because back() on an empty vector is undefined.
    ASSERT_FALSE(installed.empty());
    // The configured folder comes last and is absolute.
    EXPECT_TRUE(installed.back().is_absolute());
    EXPECT_EQ(installed.back().filename(), "orvinta");
}
