/*
 * Stores private keys and certificates per uid in memory, mirrored in one JSON file that the
 * constructor loads. An identity has two halves, each with its own label, and an empty text marks
 * a half that is gone. add and the two delete calls clear halves by label, prune drops identities
 * with neither half left, and save rewrites the whole file. find hands out an identity only while
 * both halves are there.
 */
#include "tunneld/IKEv2Identities.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "platform/Files.hpp"
#include "tunneld/Log.hpp"
#include "OrvintaCoding/Base64.hpp"
#include "OrvintaCoding/JSONLimits.hpp"

namespace orvinta::tunneld {

using nlohmann::json;

namespace {

// Looks for marker text and parses nothing. As kind may stand anywhere, "PRIVATE KEY" also accepts
// headers such as BEGIN RSA PRIVATE KEY or BEGIN EC PRIVATE KEY.
bool looksLikePEM(const std::string& text, const char* kind) {
    return text.find("-----BEGIN ") != std::string::npos && text.find(kind) != std::string::npos &&
           text.find("-----END ") != std::string::npos;
}

}  // namespace

IKEv2Identities::IKEv2Identities(std::filesystem::path file) : file_(std::move(file)) { load(); }

void IKEv2Identities::load() {
    std::string contents;
    // A file that cannot be read, as before the first save, leaves the store empty without a log
    // line.
    if (platform::files::readFile(file_, contents) != platform::files::ReadStatus::ok) return;
    const json document = jsonlimits::parse<json>(contents);
    if (document.is_discarded() || !document.is_object()) {
        log(LogLevel::warning, "the IKEv2 identity file does not parse; starting afresh");
        return;
    }
    for (const auto& [uidText, list] : document.items()) {
        if (!list.is_array()) continue;
        uid_t uid = 0;
        try {
            // JSON object keys are text, so the uid is read back from the decimal form save gave
            // it; a key that yields no number skips that user's whole list.
            uid = static_cast<uid_t>(std::stoul(uidText));
        } catch (const std::exception&) {
            continue;
        }
        for (const auto& entry : list) {
            if (!entry.is_object()) continue;
            Identity identity;
            // An absent field reads as empty; one that is not text spoils the entry.
            bool damaged = false;
            const auto text = [&](const char* name, std::string& into) {
                if (!entry.contains(name)) return;
                if (entry[name].is_string()) into = entry[name].get<std::string>();
                else damaged = true;
            };
            text("reference", identity.reference);
            text("identityLabel", identity.identityLabel);
            text("keyLabel", identity.keyLabel);
            text("privateKey", identity.privateKeyPEM);
            text("certificate", identity.certificatePEM);
            if (damaged) {
                log(LogLevel::warning, "a damaged IKEv2 identity of uid " + uidText + " is skipped");
                continue;
            }
            // An identity without a reference is dropped, because find goes by it.
            if (!identity.reference.empty()) users_[uid].push_back(std::move(identity));
        }
    }
}

void IKEv2Identities::save() const {
    json document = json::object();
    for (const auto& [uid, list] : users_) {
        json entries = json::array();
        for (const auto& identity : list) {
            entries.push_back({{"reference", identity.reference},
                               {"identityLabel", identity.identityLabel},
                               {"keyLabel", identity.keyLabel},
                               {"privateKey", identity.privateKeyPEM},
                               {"certificate", identity.certificatePEM}});
        }
        if (!entries.empty()) document[std::to_string(uid)] = std::move(entries);
    }
    platform::files::writeAtomically(file_, document.dump());
}

// Indexing users_ creates an empty list for an unknown uid, and the last line removes it again, so
// add and erase can index first and call this afterwards.
void IKEv2Identities::prune(uid_t uid) {
    auto& list = users_[uid];
    list.erase(std::remove_if(list.begin(), list.end(),
                              [](const Identity& identity) {
                                  return identity.privateKeyPEM.empty() && identity.certificatePEM.empty();
                              }),
               list.end());
    if (list.empty()) users_.erase(uid);
}

std::string IKEv2Identities::add(uid_t uid, const std::string& privateKeyPEM, const std::string& certificatePEM,
                                 const std::string& identityLabel, const std::string& keyLabel) {
    if (!looksLikePEM(privateKeyPEM, "PRIVATE KEY")) throw std::invalid_argument("the private key is no PEM text");
    if (!looksLikePEM(certificatePEM, "CERTIFICATE")) throw std::invalid_argument("the certificate is no PEM text");
    if (identityLabel.empty()) throw std::invalid_argument("an identity needs a label");
    // Clears the same halves as deleteItems would for this label. If an old identity is labelled
    // office for both halves, adding office again empties both and prune removes it; had its key
    // label been office-key, the key would stay behind as a half identity.
    for (auto& identity : users_[uid]) {
        if (identity.identityLabel == identityLabel) identity.certificatePEM.clear();
        if (identity.keyLabel == identityLabel) identity.privateKeyPEM.clear();
    }
    prune(uid);
    std::vector<std::uint8_t> bytes(20);
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::runtime_error("no random bytes");
    // Without a key label both halves answer to identityLabel, so one deleteItems call removes
    // them together.
    Identity identity{base64::encode(bytes), identityLabel, keyLabel.empty() ? identityLabel : keyLabel, privateKeyPEM,
                      certificatePEM};
    users_[uid].push_back(identity);
    save();
    return identity.reference;
}

std::optional<IKEv2Identities::Identity> IKEv2Identities::find(uid_t uid, const std::string& reference) const {
    const auto user = users_.find(uid);
    if (user == users_.end()) return std::nullopt;
    for (const auto& identity : user->second) {
        if (identity.reference != reference) continue;
        // A half identity stays stored but is reported like an unknown reference.
        if (identity.privateKeyPEM.empty() || identity.certificatePEM.empty()) return std::nullopt;
        return identity;
    }
    return std::nullopt;
}

// Counts halves, not identities: for one labelled vpn on both halves, deleteItems returns 2 and
// the identity goes, while deleteKey returns 1 and keeps the certificate. Halves already empty are
// not counted, so a repeated call returns 0 and does not write the file.
int IKEv2Identities::erase(uid_t uid, const std::string& label, bool certificates) {
    int removed = 0;
    for (auto& identity : users_[uid]) {
        if (certificates && identity.identityLabel == label && !identity.certificatePEM.empty()) {
            identity.certificatePEM.clear();
            ++removed;
        }
        if (identity.keyLabel == label && !identity.privateKeyPEM.empty()) {
            identity.privateKeyPEM.clear();
            ++removed;
        }
    }
    prune(uid);
    if (removed > 0) save();
    return removed;
}

int IKEv2Identities::deleteItems(uid_t uid, const std::string& label) { return erase(uid, label, true); }

int IKEv2Identities::deleteKey(uid_t uid, const std::string& label) { return erase(uid, label, false); }

}  // namespace orvinta::tunneld
