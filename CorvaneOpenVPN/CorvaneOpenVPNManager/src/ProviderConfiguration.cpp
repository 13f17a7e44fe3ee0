/*
 * Turns the provider's settings record into a tunnel-protocol object and back, and passes run-time
 * state through the preference suite of an app group. Free functions each read or write one suite
 * key; the record's methods open the suite by group name on every call and hand over to them, so
 * no suite is kept. Readers treat a missing value, or one of another type, as nothing. Setting
 * none removes the key for the data count, the last error and the log path, but not for the server
 * configuration.
 */
#include "CorvaneOpenVPNManager/ProviderConfiguration.hpp"

#include "CorvaneCore/Log.hpp"
#include "CorvaneOpenVPNCore/ConfigurationError.hpp"
#include "CorvaneUtils/Dictionary.hpp"

namespace corvane {
namespace {

// A path that stays inside the folder it is appended to: relative, no "." or
// ".." component, no NUL.
std::optional<std::filesystem::path> containedPath(const std::filesystem::path& folder, std::string_view relative) {
    // A view can hold a NUL in its middle, while system calls stop at it, so the name checked and
    // the name opened would differ.
    if (relative.empty() || relative.find('\0') != std::string_view::npos) return std::nullopt;
    const std::filesystem::path path(relative);
    // Joining with an absolute right-hand side drops the folder: "/group" / "/tmp/x" gives
    // "/tmp/x". Such a path must be refused before the join.
    if (path.is_absolute() || path.has_root_name() || path.has_root_directory()) return std::nullopt;
    // Only whole components count: "logs/../x" fails at its second one, while a file called
    // "..log" passes.
    for (const auto& component : path) {
        if (component == "." || component == "..") return std::nullopt;
    }
    return folder / path;
}

// Accepts either integer type as long as the value fits. A stored -1 gives nothing; a plain cast
// would turn it into 18446744073709551615.
std::optional<std::uint64_t> unsignedElement(const PropertyValue& value) {
    if (const auto* v = value.get<std::uint64_t>()) return *v;
    if (const auto* v = value.get<std::int64_t>(); v && *v >= 0) return static_cast<std::uint64_t>(*v);
    return std::nullopt;
}

}  // namespace

// --- Suite accessors -----------------------------------------------------------

std::optional<OpenVPN::Configuration> openVPNServerConfiguration(const UserDefaults& suite) {
    const auto stored = suite.object(OpenVPNServerConfigurationKey);
    if (!stored) return std::nullopt;
    const auto* data = stored->get<PropertyValue::Data>();
    if (data == nullptr) return std::nullopt;
    // Damaged JSON is logged and then looks the same to the caller as an absent configuration, so
    // no exception leaves this reader.
    try {
        const std::string_view json(reinterpret_cast<const char*>(data->data()), data->size());
        return orvinta::JSON::decoder().decode<OpenVPN::Configuration>(json);
    } catch (const std::exception& error) {
        CORVANE_LOG(LogLevel::error, std::string("Unable to decode server configuration: ") + error.what());
        return std::nullopt;
    }
}

void setOpenVPNServerConfiguration(UserDefaults& suite, const std::optional<OpenVPN::Configuration>& configuration) {
    if (!configuration) return;
    // The auth token is a credential: it stays in the provider's process.
    auto builder = configuration->builder(false);
    // The reset acts on the builder, so the caller's configuration keeps its token.
    builder.authToken.reset();
    // Encoding is complete before the suite is touched; if it throws, the previously stored
    // configuration stays.
    try {
        const std::string json = orvinta::JSON::encoder().encode(builder.build());
        // Stored as raw bytes because the reader takes only Data; the same JSON saved as a string
        // would read back as absent.
        suite.set(OpenVPNServerConfigurationKey, PropertyValue(PropertyValue::Data(json.begin(), json.end())));
    } catch (const std::exception& error) {
        CORVANE_LOG(LogLevel::error, std::string("Unable to encode server configuration: ") + error.what());
    }
}

std::optional<PropertyValue::Array> openVPNDataCountArray(const UserDefaults& suite) {
    const auto stored = suite.object(OpenVPNDataCountKey);
    if (!stored) return std::nullopt;
    if (const auto* array = stored->get<PropertyValue::Array>()) return *array;
    return std::nullopt;
}

std::optional<DataCount> openVPNDataCount(const UserDefaults& suite) {
    const auto array = openVPNDataCountArray(suite);
    if (!array || array->size() != 2) return std::nullopt;
    const auto received = unsignedElement((*array)[0]);
    const auto sent = unsignedElement((*array)[1]);
    // Tests presence, not value: a stored pair of zeros is a valid count of 0 and 0. One
    // unreadable element discards both.
    if (!received || !sent) return std::nullopt;
    return DataCount(*received, *sent);
}

void setOpenVPNDataCount(UserDefaults& suite, const std::optional<DataCount>& count) {
    if (!count) {
        suite.removeObject(OpenVPNDataCountKey);
        return;
    }
    // The order is the format, since the reader goes by position: 1500 received and 300 sent are
    // stored as [1500, 300].
    suite.set(OpenVPNDataCountKey, PropertyValue(PropertyValue::Array{PropertyValue(count->received), PropertyValue(count->sent)}));
}

std::optional<CorvaneOpenVPNError> openVPNLastError(const UserDefaults& suite) {
    const auto stored = suite.object(OpenVPNLastErrorKey);
    if (!stored) return std::nullopt;
    const auto* text = stored->get<std::string>();
    if (text == nullptr) return std::nullopt;
    return orvinta::fromRawValue<CorvaneOpenVPNError>(*text);
}

void setOpenVPNLastError(UserDefaults& suite, const std::optional<CorvaneOpenVPNError>& error) {
    if (!error) {
        suite.removeObject(OpenVPNLastErrorKey);
        return;
    }
    suite.set(OpenVPNLastErrorKey, PropertyValue(std::string(orvinta::rawValue(*error))));
}

std::optional<std::filesystem::path> openVPNURLForDebugLog(const UserDefaults& suite, std::string_view appGroup) {
    const auto stored = suite.object(OpenVPNLogPathKey);
    if (!stored) return std::nullopt;
    const auto* path = stored->get<std::string>();
    if (path == nullptr) return std::nullopt;
    const auto container = appGroupContainer(appGroup);
    if (!container) return std::nullopt;
    // The stored text is checked again on every read, because it comes from the shared suite and
    // not from this process's own record.
    return containedPath(*container, *path);
}

namespace OpenVPN {

ProviderConfiguration::ProviderConfiguration(std::string title, std::string appGroup, Configuration configuration)
    : title_(std::move(title)), appGroup_(std::move(appGroup)), configuration_(std::move(configuration)) {}

void ProviderConfiguration::print() const {
    if (versionIdentifier) CORVANE_LOG_FROM(LogLevel::info, "print()", "Tunnel version: " + *versionIdentifier);
    CORVANE_LOG_FROM(LogLevel::info, "print()", std::string("Debug: ") + (shouldDebug ? "true" : "false"));
    CORVANE_LOG_FROM(LogLevel::info, "print()", std::string("Masks private data: ") + (masksPrivateData ? "true" : "false"));
    CORVANE_LOG_FROM(LogLevel::info, "print()", "Local options:");
    configuration_.print(true);
}

orvinta::platform::NETunnelProviderProtocol ProviderConfiguration::asTunnelProtocol(
    std::string_view bundleIdentifier, const std::optional<NetworkExtensionExtra>& extra) const {
    const auto& remotes = configuration_.remotes();
    // Covers both an absent list and an empty one; front() on an empty list would be undefined.
    if (!remotes || remotes->empty()) throw ConfigurationError::missingConfiguration("remotes");
    const Endpoint& first = remotes->front();

    orvinta::platform::NETunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = std::string(bundleIdentifier);
    // Shows the first remote only, such as "host:1194"; the whole list travels inside the provider
    // configuration below.
    protocol.serverAddress = first.address + ":" + std::to_string(first.proto.port);
    // The password reference depends on the user name: without one, a reference in the extra is
    // not passed on.
    if (username) {
        protocol.username = username;
        protocol.passwordReference = extra ? extra->passwordReference : std::nullopt;
    }
    protocol.disconnectOnSleep = extra ? extra->disconnectsOnSleep : false;
    // This is the only member that fromTunnelProtocol reads back. The password reference and the
    // sleep and kill-switch flags come from the extra and are not part of the record.
    protocol.providerConfiguration = asDictionary(*this);
    protocol.includeAllNetworks = extra ? extra->killSwitch : false;
    return protocol;
}

ProviderConfiguration ProviderConfiguration::fromTunnelProtocol(const orvinta::platform::NETunnelProviderProtocol& protocol) {
    if (!protocol.providerConfiguration) throw ConfigurationError::missingConfiguration("providerConfiguration");
    return fromDictionary<ProviderConfiguration>(*protocol.providerConfiguration);
}

void ProviderConfiguration::_appexSetServerConfiguration(const std::optional<Configuration>& configuration) const {
    if (auto suite = appGroupSuite(appGroup_)) setOpenVPNServerConfiguration(*suite, configuration);
}

void ProviderConfiguration::_appexSetDataCount(const std::optional<DataCount>& count) const {
    if (auto suite = appGroupSuite(appGroup_)) setOpenVPNDataCount(*suite, count);
}

// Passing none clears the stored error, so readers no longer see a failure from earlier.
void ProviderConfiguration::_appexSetLastError(const std::optional<CorvaneOpenVPNError>& error) const {
    if (auto suite = appGroupSuite(appGroup_)) setOpenVPNLastError(*suite, error);
}

// Publishes the relative text and not a full path; openVPNURLForDebugLog joins it to the container
// when it is read.
void ProviderConfiguration::_appexSetDebugLogPath() const {
    auto suite = appGroupSuite(appGroup_);
    if (!suite) return;
    if (debugLogPath) {
        suite->set(OpenVPNLogPathKey, PropertyValue(*debugLogPath));
    } else {
        suite->removeObject(OpenVPNLogPathKey);
    }
}

// Works from this record's own field, so it gives a path even when nothing has been published to
// the suite.
std::optional<std::filesystem::path> ProviderConfiguration::_appexDebugLogURL() const {
    if (!debugLogPath) return std::nullopt;
    const auto container = appGroupContainer(appGroup_);
    if (!container) return std::nullopt;
    return containedPath(*container, *debugLogPath);
}

std::optional<Configuration> ProviderConfiguration::serverConfiguration() const {
    auto suite = appGroupSuite(appGroup_);
    return suite ? openVPNServerConfiguration(*suite) : std::nullopt;
}

std::optional<DataCount> ProviderConfiguration::dataCount() const {
    auto suite = appGroupSuite(appGroup_);
    return suite ? openVPNDataCount(*suite) : std::nullopt;
}

std::optional<CorvaneOpenVPNError> ProviderConfiguration::lastError() const {
    auto suite = appGroupSuite(appGroup_);
    return suite ? openVPNLastError(*suite) : std::nullopt;
}

// Follows the path in the suite, which may differ from this record's debugLogPath if another
// record published it.
std::optional<std::filesystem::path> ProviderConfiguration::urlForDebugLog() const {
    auto suite = appGroupSuite(appGroup_);
    return suite ? openVPNURLForDebugLog(*suite, appGroup_) : std::nullopt;
}

bool ProviderConfiguration::operator==(const ProviderConfiguration& other) const {
    // A field added to the class must also be added here, in encodeJSON and in decodeJSON; nothing
    // links the lists, and a field left out here would let differing records compare equal.
    return versionIdentifier == other.versionIdentifier && title_ == other.title_ && appGroup_ == other.appGroup_ &&
           configuration_ == other.configuration_ && username == other.username && shouldDebug == other.shouldDebug &&
           debugLogPath == other.debugLogPath && debugLogFormat == other.debugLogFormat &&
           masksPrivateData == other.masksPrivateData;
}

void ProviderConfiguration::encodeJSON(orvinta::JSONWriter& writer) const {
    writer.emptyObject();
    // Absent optional texts are left out instead of being written as null; the decoder accepts
    // both forms.
    if (versionIdentifier) writer.member("versionIdentifier").string(*versionIdentifier);
    writer.member("title").string(title_);
    writer.member("appGroup").string(appGroup_);
    // The configuration writes itself into this member's slot, so it becomes a nested object.
    orvinta::JSONWriter slot = writer.member("configuration");
    configuration_.encodeJSON(slot);
    if (username) writer.member("username").string(*username);
    writer.member("shouldDebug").boolean(shouldDebug);
    if (debugLogPath) writer.member("debugLogPath").string(*debugLogPath);
    if (debugLogFormat) writer.member("debugLogFormat").string(*debugLogFormat);
    writer.member("masksPrivateData").boolean(masksPrivateData);
}

ProviderConfiguration ProviderConfiguration::decodeJSON(const orvinta::JSONReader& reader) {
    if (reader.type() != orvinta::JSONReader::Type::object) reader.typeMismatch("an object");
    // A missing member and a null one both give nothing. Any other value goes to string(), so an
    // empty text stays present and is not taken for absent.
    const auto optionalText = [&](std::string_view key) -> std::optional<std::string> {
        auto slot = reader.member(key);
        if (!slot || slot->isNull()) return std::nullopt;
        return slot->string();
    };
    auto versionIdentifier = optionalText("versionIdentifier");
    // These three have no setters and must go through the constructor. The order in which
    // arguments are evaluated is not fixed, so with several bad members the error reported first
    // may vary.
    ProviderConfiguration record(reader.required("title").string(), reader.required("appGroup").string(),
                                 Configuration::decodeJSON(reader.required("configuration")));
    record.versionIdentifier = std::move(versionIdentifier);
    record.username = optionalText("username");
    // Both switches are required, although the class has defaults for them: a record without one
    // is refused, not filled in.
    record.shouldDebug = reader.required("shouldDebug").boolean();
    record.debugLogPath = optionalText("debugLogPath");
    record.debugLogFormat = optionalText("debugLogFormat");
    record.masksPrivateData = reader.required("masksPrivateData").boolean();
    return record;
}

}  // namespace OpenVPN
}  // namespace corvane
