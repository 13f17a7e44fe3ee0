/*
 * Runs one HTTP/3 request and reads its response headers through nghttp3, leaving the network to
 * the caller. The constructor sets up a client session on the given stream IDs and submits the
 * request; TakeWrites then yields the bytes to send on each stream, and FeedResponse takes what
 * arrives on the request stream. Callbacks fired during that read store the result in State, which
 * is complete once FeedResponse has returned true.
 */
#include "rushline/proxycore/HTTP3Auth.hpp"

#include <nghttp3/nghttp3.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include "rushline/proxycore/Errors.hpp"
#include "rushline/proxycore/Protocol.hpp"

namespace orvinta::rushline::proxycore {
namespace {

// nghttp3 reports errors as negative values; zero and positive ones, such as the vector count of a
// write, pass.
void check(long rv, const char* what) {
    if (rv < 0) throw ProtocolError(std::string(what) + ": " + nghttp3_strerror(static_cast<int>(rv)));
}

struct h3ConnDeleter {
    void operator()(nghttp3_conn* conn) const { nghttp3_conn_del(conn); }
};

}  // namespace

// nghttp3 holds a raw pointer to this object as the user data of its callbacks, so it must keep
// its address for as long as conn exists.
struct http3AuthExchange::State {
    std::unique_ptr<nghttp3_conn, h3ConnDeleter> conn;
    std::int64_t requestID = -1;
    std::int64_t status = 0;
    HeaderMap header;
    bool headersDone = false;
};

namespace {

int onHeader(nghttp3_conn*, std::int64_t streamID, std::int32_t token, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
             std::uint8_t, void* user, void*) {
    auto* state = static_cast<http3AuthExchange::State*>(user);
    if (streamID != state->requestID || state->headersDone) return 0;
    const nghttp3_vec n = nghttp3_rcbuf_get_buf(name);
    const nghttp3_vec v = nghttp3_rcbuf_get_buf(value);
    const std::string_view valueText(reinterpret_cast<const char*>(v.base), v.len);
    if (token == NGHTTP3_QPACK_TOKEN__STATUS) {
        // Exactly three digits are accepted, so "200" builds up as 2, 20, 200. Anything else fails
        // the callback, which surfaces as a ProtocolError from FeedResponse.
        if (valueText.size() != 3) return NGHTTP3_ERR_CALLBACK_FAILURE;
        std::int64_t status = 0;
        for (char c : valueText) {
            if (c < '0' || c > '9') return NGHTTP3_ERR_CALLBACK_FAILURE;
            status = status * 10 + (c - '0');
        }
        state->status = status;
        return 0;
    }
    state->header.Add(std::string_view(reinterpret_cast<const char*>(n.base), n.len), valueText);
    return 0;
}

int onEndHeaders(nghttp3_conn*, std::int64_t streamID, int, void* user, void*) {
    auto* state = static_cast<http3AuthExchange::State*>(user);
    if (streamID != state->requestID || state->headersDone) return 0;
    // Informational answers come before the final one.
    if (state->status >= 100 && state->status < 200) {
        // Status and fields start afresh, or those of the interim answer would mix with the final
        // ones.
        state->status = 0;
        state->header = {};
        return 0;
    }
    state->headersDone = true;
    return 0;
}

}  // namespace

http3AuthExchange::http3AuthExchange(std::int64_t controlID, std::int64_t encoderID, std::int64_t decoderID,
                                     std::int64_t requestID, std::string_view auth, std::uint64_t rx)
    : state_(std::make_unique<State>()) {
    state_->requestID = requestID;
    nghttp3_callbacks callbacks{};
    callbacks.recv_header = onHeader;
    callbacks.end_headers = onEndHeaders;
    nghttp3_settings settings;
    nghttp3_settings_default(&settings);
    nghttp3_conn* raw = nullptr;
    check(nghttp3_conn_client_new(&raw, &callbacks, &settings, nullptr, state_.get()), "nghttp3_conn_client_new");
    // State owns the session from here on, so it is freed if one of the later checks throws.
    state_->conn.reset(raw);
    check(nghttp3_conn_bind_control_stream(raw, controlID), "nghttp3_conn_bind_control_stream");
    check(nghttp3_conn_bind_qpack_streams(raw, encoderID, decoderID), "nghttp3_conn_bind_qpack_streams");

    HeaderMap header;
    AuthRequestToHeader(header, auth, rx);
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", std::string(authrequest::method)},
        {":scheme", std::string(authrequest::scheme)},
        {":authority", std::string(authrequest::authority)},
        {":path", std::string(authrequest::path)}};
    for (const auto& field : header.Fields()) {
        std::string lower = field.first;
        // HTTP/3 requires field names in lowercase. The lambda takes unsigned char because tolower
        // is undefined for negative values.
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        fields.emplace_back(std::move(lower), field.second);
    }
    std::vector<nghttp3_nv> nva;
    // The entries of nva point into the strings of fields, so fields must stay unchanged until the
    // request is submitted. With no flags set, nghttp3 makes its own copies then.
    for (auto& field : fields) {
        nghttp3_nv nv{};
        nv.name = reinterpret_cast<std::uint8_t*>(field.first.data());
        nv.value = reinterpret_cast<std::uint8_t*>(field.second.data());
        nv.namelen = field.first.size();
        nv.valuelen = field.second.size();
        nv.flags = NGHTTP3_NV_FLAG_NONE;
        nva.push_back(nv);
    }
    // No data reader is given, so the request has no body and its stream ends after the headers.
    check(nghttp3_conn_submit_request(raw, requestID, nva.data(), nva.size(), nullptr, nullptr),
          "nghttp3_conn_submit_request");
}

http3AuthExchange::~http3AuthExchange() = default;

std::vector<http3AuthExchange::Write> http3AuthExchange::TakeWrites() {
    std::vector<Write> writes;
    for (;;) {
        Write write;
        int fin = 0;
        nghttp3_vec vec[16];
        const nghttp3_ssize count = nghttp3_conn_writev_stream(state_->conn.get(), &write.streamID, &fin, vec, 16);
        check(count, "nghttp3_conn_writev_stream");
        // A negative stream ID means that nothing is left to send.
        if (write.streamID < 0) return writes;
        for (nghttp3_ssize i = 0; i < count; ++i)
            write.bytes.insert(write.bytes.end(), vec[i].base, vec[i].base + vec[i].len);
        write.fin = fin != 0;
        // Without this nghttp3 would offer the same bytes again. It is needed for zero bytes too,
        // when only the end of the stream is reported.
        check(nghttp3_conn_add_write_offset(state_->conn.get(), write.streamID, write.bytes.size()),
              "nghttp3_conn_add_write_offset");
        writes.push_back(std::move(write));
    }
}

bool http3AuthExchange::FeedResponse(std::span<const std::uint8_t> bytes, bool fin) {
    // Once the headers are complete, further bytes don't reach nghttp3.
    if (state_->headersDone) return true;
    check(nghttp3_conn_read_stream(state_->conn.get(), state_->requestID, bytes.data(), bytes.size(), fin ? 1 : 0),
          "nghttp3_conn_read_stream");
    if (fin && !state_->headersDone) throw ProtocolError("the authentication response has no headers");
    return state_->headersDone;
}

std::int64_t http3AuthExchange::Status() const { return state_->status; }
const HeaderMap& http3AuthExchange::Header() const { return state_->header; }

}  // namespace orvinta::rushline::proxycore
