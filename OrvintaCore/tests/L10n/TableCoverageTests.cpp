/*
 * Scans the product sources for string literals that can reach the text lookup and checks the JSON
 * string tables against them and against each other. productTexts walks the source tree and hands
 * each file to sourceTexts, while loadTables reads one table per language. The source text itself
 * is the table key, so both sides compare directly. Sources and tables are read from disk while
 * the tests run, at paths the build must define as ORVINTA_SOURCE_ROOT and ORVINTA_L10N_SOURCES.
 * Two tests run the scanner and the conversion check on fixed samples, because helpers that find
 * too little would let the other tests pass.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

// The string tables against each other and against the texts the product
// code hands to the text lookup.

namespace {

namespace fs = std::filesystem;

std::string contentsOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Whether a UTF-8 text holds a Chinese, Japanese or Korean character
// (ideographs, kana, hangul, CJK and full-width punctuation).
bool hasCJK(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::uint32_t code = lead;
        std::size_t length = 1;
        // The lead byte gives the sequence length and the high bits. For 已, bytes E5 B7 B2: E5
        // gives 5 and length 3, B7 makes it 0x177, and B2 makes it 0x5DF2, inside the range from
        // 0x4E00 to 0x9FFF.
        if (lead >= 0xF0) {
            code = lead & 0x07U;
            length = 4;
        } else if (lead >= 0xE0) {
            code = lead & 0x0FU;
            length = 3;
        } else if (lead >= 0xC0) {
            code = lead & 0x1FU;
            length = 2;
        }
        // The size check keeps a sequence cut off at the end of the text from being read past it.
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
            code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3FU);
        }
        i += length;
        if ((code >= 0x3000 && code <= 0x30FF) || (code >= 0x3400 && code <= 0x4DBF) ||
            (code >= 0x4E00 && code <= 0x9FFF) || (code >= 0xAC00 && code <= 0xD7AF) ||
            (code >= 0xFF00 && code <= 0xFFEF)) {
            return true;
        }
    }
    return false;
}

// The texts of a C++ source that can reach the lookup: every string literal
// holding a CJK character, and every literal passed straight to
// L10n::text / L10n::format whatever its script. Comments are skipped,
// escapes undone, adjacent literals joined.
std::set<std::string> sourceTexts(const std::string& code) {
    std::set<std::string> texts;
    // Joined contents of the current run of adjacent literals. A separate flag marks a run as
    // open, since an empty literal leaves this string empty too.
    std::string pending;
    bool havePending = false;
    bool pendingIsCall = false;
    // Ends the run, keeps its text if it qualifies, and resets the state either way so that
    // nothing leaks into the next run.
    auto flush = [&] {
        if (havePending && (pendingIsCall || hasCJK(pending))) texts.insert(pending);
        pending.clear();
        havePending = false;
        pendingIsCall = false;
    };
    // Looks backwards from a literal for the opening parenthesis and the call name before it, so
    // only a literal at the start of the arguments matches. In L10n::format( "%d 天", {n}) it steps
    // over one space, then finds the parenthesis and the name.
    auto followsLookupCall = [&](std::size_t quote) {
        std::size_t j = quote;
        while (j > 0 && (code[j - 1] == ' ' || code[j - 1] == '\n' || code[j - 1] == '\t')) --j;
        if (j == 0 || code[j - 1] != '(') return false;
        --j;
        while (j > 0 && code[j - 1] == ' ') --j;
        for (std::string_view name : {"L10n::text", "L10n::format"}) {
            if (j >= name.size() && code.compare(j - name.size(), name.size(), name) == 0) return true;
        }
        return false;
    };

    std::size_t i = 0;
    const std::size_t n = code.size();
    while (i < n) {
        const char c = code[i];
        // Comment marks are seen only outside literals, because each literal is consumed whole
        // further down.
        if (code.compare(i, 2, "//") == 0) {
            flush();
            const auto end = code.find('\n', i);
            i = end == std::string::npos ? n : end;
            continue;
        }
        if (code.compare(i, 2, "/*") == 0) {
            const auto end = code.find("*/", i + 2);
            i = end == std::string::npos ? n : end + 2;
            continue;
        }
        // Character literals are skipped whole, or the quote in '"' would open a string and shift
        // all that follows. Stopping at the line end limits a lone apostrophe, as in 1'000, to its
        // own line.
        if (c == '\'') {
            flush();
            std::size_t j = i + 1;
            while (j < n && code[j] != '\'' && code[j] != '\n') j += code[j] == '\\' ? 2 : 1;
            i = j + 1;
            continue;
        }
        // An R that ends a longer name is no raw prefix; 8, L, u and U are let through for
        // prefixes such as u8R and LR.
        const bool raw = c == 'R' && i + 1 < n && code[i + 1] == '"' &&
                         (i == 0 || !(std::isalnum(static_cast<unsigned char>(code[i - 1])) || code[i - 1] == '_') ||
                          code[i - 1] == '8' || code[i - 1] == 'L' || code[i - 1] == 'u' || code[i - 1] == 'U');
        if (raw) {
            const auto open = code.find('(', i + 2);
            if (open == std::string::npos) break;
            // The delimiter belongs to the end mark: after R"x( the text runs up to )x", and a
            // plain )" inside does not end it. The contents are taken as written, escapes
            // included.
            const std::string closing = ")" + code.substr(i + 2, open - i - 2) + "\"";
            const auto end = code.find(closing, open + 1);
            if (!havePending) pendingIsCall = followsLookupCall(i);
            pending += code.substr(open + 1, (end == std::string::npos ? n : end) - open - 1);
            havePending = true;
            i = end == std::string::npos ? n : end + closing.size();
            continue;
        }
        if (c == '"') {
            // Only the first literal of a run is tested, since later pieces follow another literal
            // and not the parenthesis.
            if (!havePending) pendingIsCall = followsLookupCall(i);
            std::size_t j = i + 1;
            while (j < n && code[j] != '"' && code[j] != '\n') {
                if (code[j] == '\\' && j + 1 < n) {
                    const char next = code[++j];
                    // An escaped character other than n or t stands for itself, so \" adds a quote
                    // without ending the literal.
                    pending += next == 'n' ? '\n' : next == 't' ? '\t' : next;
                } else {
                    pending += code[j];
                }
                ++j;
            }
            havePending = true;
            i = j + 1;
            continue;
        }
        // White space keeps the run open, so pieces on separate lines are joined; another
        // character, such as a comma or semicolon, closes it.
        if (havePending && !std::isspace(static_cast<unsigned char>(c))) flush();
        ++i;
    }
    flush();
    return texts;
}

TEST(L10nTables, TheScannerFindsTheTextsOfTheCode) {
    struct Case {
        const char* code;
        std::set<std::string> texts;
    };
    // The sets must match exactly, so a text found in excess fails as well as a missed one.
    // "Plain", "Skip" and "tunnel up" stay out: they hold no CJK character and do not go to the
    // lookup.
    const Case cases[] = {
        {R"(return "已连接";)", {"已连接"}},
        {R"(// "注释" is not a text
            auto a = "Plain"; /* "块注释" */ auto b = "한국어";)",
         {"한국어"}},
        {R"(L10n::text("Install it") + L10n::format( "%d 天", {n}) + other("Skip"))", {"Install it", "%d 天"}},
        {R"(auto q = '"'; auto t = "引号\"内\"\n";)", {"引号\"内\"\n"}},
        {R"(constexpr std::string_view m = "第一段"
                                            "第二段";)",
         {"第一段第二段"}},
        {"auto r = R\"x(原样\\n)x\"; auto s = \"ok\";", {"原样\\n"}},
        {R"(log("tunnel up"); auto k = "カタカナ"; auto f = "（全角）";)", {"カタカナ", "（全角）"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sourceTexts(c.code), c.texts) << c.code;
    }
}

using Table = std::map<std::string, std::string>;

std::map<std::string, nlohmann::json> loadTables() {
    std::map<std::string, nlohmann::json> tables;
    // A folder zh-Hant.lproj gives the table zh-Hant. One without Localizable.json is skipped here
    // and then reported by EveryLanguageHasItsTable; malformed JSON throws and fails the calling
    // test.
    for (const auto& entry : fs::directory_iterator(ORVINTA_L10N_SOURCES)) {
        const auto file = entry.path() / "Localizable.json";
        if (entry.path().extension() != ".lproj" || !fs::exists(file)) continue;
        tables[entry.path().stem().string()] = nlohmann::json::parse(contentsOf(file));
    }
    return tables;
}

// The conversions of a format text (%@, %d, %1$@, %lld ...) as a sorted
// list of their kinds, so reordered positional forms compare equal.
std::vector<std::string> conversions(std::string_view text) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        // A doubled percent sign takes no argument, and skipping both keeps the second from
        // starting a conversion.
        if (i + 1 < text.size() && text[i + 1] == '%') {
            ++i;
            continue;
        }
        // Position and length letters are passed over and i counts as d, so %2$lld and %d both
        // give d, and %1$@ gives @.
        std::size_t j = i + 1;
        while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
        if (j < text.size() && text[j] == '$') ++j;
        while (j < text.size() && (text[j] == 'l' || text[j] == 'h' || text[j] == 'q')) ++j;
        if (j < text.size()) out.push_back(std::string(1, text[j] == 'i' ? 'd' : text[j]));
        i = j;
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(L10nTables, EveryLanguageHasItsTable) {
    const auto tables = loadTables();
    std::set<std::string> languages;
    for (const auto& [language, table] : tables) languages.insert(language);
    // Whole sets are compared, so a new language must be added here too.
    EXPECT_EQ(languages, (std::set<std::string>{"de", "en", "es", "fr", "ja", "ko", "pt", "zh-Hant"}));
}

TEST(L10nTables, EveryTableHasExactlyTheKeysOfEnglishWithTheSameConversions) {
    const auto tables = loadTables();
    // These stop the test early: at() would throw without an English table, and an empty one would
    // leave the key loop nothing to check.
    ASSERT_TRUE(tables.count("en"));
    const auto& english = tables.at("en");
    ASSERT_TRUE(english.is_object());
    ASSERT_GT(english.size(), 0U);
    for (const auto& [language, table] : tables) {
        SCOPED_TRACE(language);
        ASSERT_TRUE(table.is_object());
        for (const auto& [key, value] : english.items()) {
            const auto found = table.find(key);
            if (found == table.end()) {
                ADD_FAILURE() << '"' << key << "\" is missing";
                continue;
            }
            if (!found->is_string() || found->get<std::string>().empty()) {
                ADD_FAILURE() << '"' << key << "\" has no text";
                continue;
            }
            // Compared with the key, not the English value, because the key is the text the code
            // passes along with its arguments. The English table is checked this way too.
            EXPECT_EQ(conversions(found->get<std::string>()), conversions(key))
                << '"' << key << "\" -> \"" << found->get<std::string>() << '"';
        }
        // The reverse direction finds keys that English lacks; together the two loops make the key
        // sets equal.
        for (const auto& [key, value] : table.items()) {
            EXPECT_TRUE(english.contains(key)) << '"' << key << "\" is not in the English table";
        }
    }
}

TEST(L10nTables, TheConversionCheckSeesAChangedPlaceholder) {
    EXPECT_EQ(conversions("剩余 %1$@，共 %2$lld 天"), conversions("%2$d days of %1$@ left"));
    EXPECT_NE(conversions("%@ 折"), conversions("%d off"));
    EXPECT_NE(conversions("%d 天 %@"), conversions("%d days"));
    EXPECT_EQ(conversions("100%% 完成"), conversions("100%% done"));
}

// CJK literals of the product code that are not looked up, each with why.
const std::map<std::string, std::string>& notLookedUp() {
    static const std::map<std::string, std::string> list{
        // A language's own name is shown in that language whatever the choice.
        {"简体中文", "native language name"},
        {"繁體中文", "native language name"},
        {"日本語", "native language name"},
        {"한국어", "native language name"},
        // The connect screen titles these states with texts of its own and
        // shows connectionstates::title only for the other states.
        {"尚未连接", "state title the connect screen never shows"},
        {"检查账户权益", "state title the connect screen never shows"},
        {"申请节点授权", "state title the connect screen never shows"},
        {"等待节点确认", "state title the connect screen never shows"},
        {"验证隧道与数据", "state title the connect screen never shows"},
        {"已验证连接", "state title the connect screen never shows"},
    };
    return list;
}

bool isProductFolder(const fs::path& folder) {
    // Names are matched at each level of the tree. Leaving out tests keeps the sample literals of
    // this very file from counting as product texts.
    static const std::set<std::string> skipped{"tests", "bench", "tools", "fuzz", "lab", "scripts", "cmake", "gallery"};
    const std::string name = folder.filename().string();
    return !skipped.count(name) && name.rfind("build", 0) != 0 && name.rfind('.', 0) != 0;
}

// Every product text with the files it is in.
std::map<std::string, std::set<std::string>> productTexts() {
    std::map<std::string, std::set<std::string>> out;
    const fs::path root = ORVINTA_SOURCE_ROOT;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory()) {
            // Keeps the walk out of this folder. The call needs the iterator itself, hence no
            // range-based loop.
            if (!isProductFolder(it->path())) it.disable_recursion_pending();
            continue;
        }
        const auto name = it->path().filename().string();
        // Name endings are compared because extension() would give only .in for a .hpp.in file.
        const auto endsWith = [&](std::string_view tail) {
            return name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
        };
        if (!endsWith(".cpp") && !endsWith(".hpp") && !endsWith(".h") && !endsWith(".hpp.in")) continue;
        for (const auto& text : sourceTexts(contentsOf(it->path()))) {
            out[text].insert(fs::relative(it->path(), root).string());
        }
    }
    return out;
}

TEST(L10nTables, EveryTextOfTheProductCodeIsInEveryTable) {
    const auto tables = loadTables();
    // Without tables the loop over languages would find nothing missing and each text would pass.
    ASSERT_GE(tables.size(), 8U);
    const auto texts = productTexts();
    // The scan reaches the core library and the window's code.
    for (const char* known : {"已连接", "当前密码不正确。", "%d 分钟"}) {
        EXPECT_TRUE(texts.count(known)) << "the scan did not find \"" << known << '"';
    }
    // An exception must still occur in the code; a stale one would silently excuse the text if it
    // came back.
    for (const auto& [text, reason] : notLookedUp()) {
        EXPECT_TRUE(texts.count(text)) << "\"" << text << "\" (" << reason << ") is no longer in the code";
    }
    for (const auto& [text, files] : texts) {
        if (notLookedUp().count(text)) continue;
        // Gathers the languages so that a text gives one failure naming them all; an empty
        // translation counts as missing.
        std::string missing;
        for (const auto& [language, table] : tables) {
            const auto found = table.find(text);
            if (found == table.end() || !found->is_string() || found->get<std::string>().empty()) {
                missing += " " + language;
            }
        }
        EXPECT_TRUE(missing.empty()) << '"' << text << "\" of " << *files.begin() << " is missing from:" << missing;
    }
}

}  // namespace
