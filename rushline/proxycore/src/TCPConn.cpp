/*
 * Opens a proxied TCP stream and wraps it as a connection. The dial sends the request and normally
 * waits for the answer; with FastOpen and no positive timeout it returns early, and the first Read
 * consumes the answer instead. Established records whether that answer has already been taken off
 * the stream.
 */
#include "rushline/proxycore/TCPConn.hpp"

#include <exception>

#include "rushline/proxycore/Errors.hpp"
#include "rushline/proxycore/Protocol.hpp"

namespace orvinta::rushline::proxycore {

tcpConn::tcpConn(std::unique_ptr<QStream> stream, NetworkAddress local, NetworkAddress remote, bool established)
    : Orig(std::move(stream)), PseudoLocalAddr(local), PseudoRemoteAddr(remote), Established(established) {}

std::size_t tcpConn::Read(std::span<std::uint8_t> buffer) {
    if (refusal_) throw DialError(*refusal_);
    if (!Established) {
        TCPResponse response = ReadTCPResponse(*Orig);
        if (!response.ok) {
            // Kept so that later reads throw the same refusal instead of parsing the stream again.
            refusal_ = response.message;
            throw DialError(std::move(response.message));
        }
        Established = true;
    }
    return Orig->Read(buffer);
}

std::unique_ptr<tcpConn> dialTCP(const std::function<std::unique_ptr<quicStream>()>& openStream,
                                 std::string_view address, const tcpDialOptions& options) {
    std::unique_ptr<QStream> stream;
    TCPResponse response;
    try {
        stream = std::make_unique<QStream>(openStream());
        if (options.TCPRequestTimeout.count() > 0) {
            response = exchangeTCPRequest(*stream, address, options.TCPRequestTimeout);
        } else {
            WriteTCPRequest(*stream, address);
            if (options.FastOpen)
                return std::make_unique<tcpConn>(std::move(stream), options.LocalAddr, options.RemoteAddr, false);
            response = ReadTCPResponse(*stream);
        }
    } catch (const std::exception&) {
        auto error = std::current_exception();
        // The stream is null when opening itself failed. The original exception was captured
        // above, so a failing Close cannot replace it.
        if (stream) {
            try {
                stream->Close();
            } catch (const std::exception&) {
            }
        }
        std::rethrow_exception(wrapTCPError(error));
    }
    // Checked outside the try block, so a refusal reaches the caller as DialError and is not
    // wrapped by wrapTCPError.
    if (!response.ok) {
        try {
            stream->Close();
        } catch (const std::exception&) {
        }
        throw DialError(std::move(response.message));
    }
    return std::make_unique<tcpConn>(std::move(stream), options.LocalAddr, options.RemoteAddr, true);
}

}  // namespace orvinta::rushline::proxycore
