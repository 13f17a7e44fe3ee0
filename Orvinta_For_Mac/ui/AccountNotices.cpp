/*
 * Finds the folder with the licence notices and loads their texts. folder picks the first existing
 * candidate directory, and read goes through the fixed list from names, skipping what it cannot
 * use. No folder gives an empty result, not an error.
 */
#include "AccountNotices.hpp"

#include <QByteArray>
#include <QStringDecoder>
#include <fstream>
#include <iterator>

#include "platform/MainBundle.hpp"

namespace orvinta::ui::accountnotices {

const std::vector<std::string>& names() {
    static const std::vector<std::string> list{
        "Corvane-GPL",
        "Corvane-Permission",
        "OpenSSL-License",
        "Spdlog-License",
        "Rushline-Licenses",
        "Country-Routing-Notice",
        "Qt-License",
        "QtWebEngine-License",
        "Boost-License",
        "JSON-for-Modern-CPP-License",
        "Noto-CJK-Fonts-License",
        "Noto-Color-Emoji-License",
        "Quicksand-Font-License",
        "DejaVu-Fonts-License",
        "Adwaita-Icons-License",
    };
    return list;
}

std::optional<std::filesystem::path> folder() {
    std::vector<std::filesystem::path> candidates;
    std::error_code error;
    if (const auto prefix = platform::mainbundle::installPrefix()) {
        candidates.push_back(*prefix / "share" / "orvinta" / "notices");
    }
    candidates.emplace_back(ORVINTA_NOTICES_INSTALL_DIR);
    candidates.emplace_back(ORVINTA_NOTICES_BUILD_DIR);
    for (const auto& candidate : candidates) {
        // The error_code overload returns false for a missing or inaccessible path instead of
        // throwing, so the search moves on to the next candidate.
        if (std::filesystem::is_directory(candidate, error)) return candidate;
    }
    return std::nullopt;
}

std::vector<Notice> read(const std::optional<std::filesystem::path>& folder) {
    std::vector<Notice> notices;
    if (!folder) return notices;
    for (const std::string& name : names()) {
        std::ifstream in(*folder / (name + ".txt"), std::ios::binary);
        if (!in) continue;
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) continue;
        // The decoder is used only as a check; the original bytes are kept. Decoding is lazy, so
        // the conversion to QString is what makes hasError meaningful. Stateless makes a sequence
        // cut off at the end of the file an error too.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        (void)QString(decoder(QByteArrayView(text.data(), qsizetype(text.size()))));
        if (decoder.hasError()) continue;
        notices.push_back({name, std::move(text)});
    }
    return notices;
}

}  // namespace orvinta::ui::accountnotices
