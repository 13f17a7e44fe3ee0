/*
 * Checks that each literal text the QML sources pass to qsTr has a translation in every language
 * table. The scanner is a regular expression, tested on its own first; the main test then loads
 * the tables, walks the QML folder and reports for each text the languages that lack it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string contentsOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The source texts of qsTr("...") calls with a literal, escapes undone.
std::set<std::string> qsTrTexts(const std::string& qml) {
    // A backslash and the character after it are matched as a pair, so an escaped quote does not
    // end the text. An argument that does not open with a double quote, such as a variable, is not
    // matched.
    static const std::regex call(R"re(qsTr\s*\(\s*"((?:[^"\\]|\\.)*)")re");
    std::set<std::string> texts;
    for (auto it = std::sregex_iterator(qml.begin(), qml.end(), call); it != std::sregex_iterator(); ++it) {
        const std::string raw = (*it)[1];
        std::string text;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\\' && i + 1 < raw.size()) {
                const char next = raw[++i];
                // Turns \n and \t into the real characters; any other escaped character stands for
                // itself, so \" becomes a plain quote. The tables are searched for this unescaped
                // form.
                text += next == 'n' ? '\n' : next == 't' ? '\t' : next;
            } else {
                text += raw[i];
            }
        }
        texts.insert(text);
    }
    return texts;
}

TEST(L10nCheck, TheScannerFindsLiteralTextsOnly) {
    const auto texts = qsTrTexts(R"(Text { text: qsTr("返回") } Text { text: qsTr( "a \"b\"\n" ) }
        Text { text: qsTr(name) } Text { text: Texts.format(qsTr("剩余 %@"), [x]) })");
    EXPECT_EQ(texts, (std::set<std::string>{"返回", "a \"b\"\n", "剩余 %@"}));
}

TEST(L10nCheck, EveryFixedTextOfTheWindowIsInEveryTable) {
    std::map<std::string, nlohmann::json> tables;
    for (const auto& entry : fs::directory_iterator(ORVINTA_L10N_SOURCES)) {
        const auto file = entry.path() / "Localizable.json";
        if (entry.path().extension() != ".lproj" || !fs::exists(file)) continue;
        tables[entry.path().stem().string()] = nlohmann::json::parse(contentsOf(file));
    }
    // Guards against a wrong or half-filled folder: with no tables loaded, no text could ever be
    // missing.
    ASSERT_GE(tables.size(), 8U);

    std::size_t files = 0;
    std::size_t texts = 0;
    for (const auto& entry : fs::recursive_directory_iterator(ORVINTA_QML_SOURCES)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".qml") continue;
        ++files;
        for (const auto& text : qsTrTexts(contentsOf(entry.path()))) {
            ++texts;
            std::string missing;
            for (const auto& [language, table] : tables) {
                const auto found = table.find(text);
                // An entry that is empty or not a string counts as missing, just like an absent
                // key.
                if (found == table.end() || !found->is_string() || found->get<std::string>().empty()) {
                    missing += " " + language;
                }
            }
            EXPECT_TRUE(missing.empty()) << '"' << text << "\" of "
                                         << fs::relative(entry.path(), ORVINTA_QML_SOURCES).string()
                                         << " is missing from the tables:" << missing;
        }
    }
    // Without these two checks an empty folder, or a scanner that finds nothing, would pass.
    EXPECT_GT(files, 0U);
    EXPECT_GT(texts, 0U);
}

}  // namespace
