/*
 * Checks text as a URI reference before making a URL of it, and builds file URLs from paths.
 */
#include "CorvaneCore/URL.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace corvane {

std::optional<URL> URL::string(std::string_view text) {
    // Tested separately because an empty string is a valid URI reference.
    if (text.empty()) return std::nullopt;
    if (!boost::urls::parse_uri_reference(text)) return std::nullopt;
    return URL(std::string(text));
}

URL URL::fileURL(const std::filesystem::path& path) {
    boost::urls::url url;
    url.set_scheme("file");
    url.set_encoded_host("");
    url.set_path(std::filesystem::absolute(path).lexically_normal().string());
    return URL(std::string(url.buffer()));
}

URL URL::decodeJSON(const orvinta::JSONReader& reader) {
    if (auto url = string(reader.string())) return *url;
    reader.fail(orvinta::DecodingError::Kind::dataCorrupted, "Invalid URL string.");
}

}  // namespace corvane
