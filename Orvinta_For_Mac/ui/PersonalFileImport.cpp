/*
 * Reads a chosen VPN profile file into memory in one call and reports each failure as a text to
 * show. The extension is checked before the file is opened, the file type before it is read, and
 * size and encoding once the whole content is there. The result's text is set only after all these
 * checks, so its presence marks success.
 */
#include "PersonalFileImport.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "OrvintaCoding/Unicode.hpp"
#include "OrvintaCore/Tunnel/PersonalVPNError.hpp"

namespace orvinta::ui {
namespace {

// Changes only ASCII A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters and
// the length stay as they are.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return text;
}

// The first `count` code points of valid UTF-8 text.
std::string leadingCharacters(const std::string& value, std::size_t count) {
    // The position moves by whole code points, so the cut never splits one.
    std::size_t pos = 0;
    for (std::size_t taken = 0; taken < count && pos < value.size(); ++taken) text::decodeUTF8(value, pos);
    return value.substr(0, pos);
}

std::string systemText(int error) { return std::system_category().message(error); }

}  // namespace

PersonalFileRead readPersonalFile(const std::string& path) {
    PersonalFileRead result;
    const std::filesystem::path file(path);
    const std::string extension = lower(file.extension().string());
    if (extension != ".conf" && extension != ".ovpn") {
        result.error = PersonalVPNError::unsupported().errorDescription();
        return result;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        result.error = systemText(errno);
        return result;
    }
    struct stat status {};
    // Asks about the open descriptor, not the path, so the file checked is the file read even if
    // the path changes meanwhile.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        result.error = PersonalVPNError::invalid().errorDescription();
        return result;
    }
    std::string data(personalFileLimit + 1, '\0');
    std::size_t filled = 0;
    while (filled < data.size()) {
        const ssize_t got = ::read(fd, data.data() + filled, data.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // Saved first, since close may overwrite errno.
            const int error = errno;
            ::close(fd);
            result.error = systemText(error);
            return result;
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    data.resize(filled);
    // A file of exactly 262144 bytes passes; one more byte fills the buffer and is refused.
    if (data.empty() || data.size() > personalFileLimit || !text::isValidUTF8(data)) {
        result.error = PersonalVPNError::invalid().errorDescription();
        return result;
    }
    result.text = std::move(data);
    result.fileName = file.filename().string();
    // "Home.OVPN" has 9 bytes and its extension 5, which leaves "Home".
    std::string stem = result.fileName.substr(0, result.fileName.size() - extension.size());
    result.suggestedName = text::isValidUTF8(stem) ? leadingCharacters(stem, 80) : std::string();
    return result;
}

}  // namespace orvinta::ui
