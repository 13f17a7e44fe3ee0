#pragma once

// The packet interfaces a session talks to: the link to the server and the
// system's tunnel. Reads are delivered on the queue given to setReadHandler;
// write completions run once, never synchronously on the caller's queue.

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "CorvaneUtils/Data.hpp"

namespace corvane {

class IOInterface {
public:
    using ReadHandler = std::function<void(std::optional<std::vector<Data>> packets, std::exception_ptr error)>;
    using WriteCompletion = std::function<void(std::exception_ptr error)>;

    virtual ~IOInterface() = default;
    virtual void setReadHandler(boost::asio::any_io_executor queue, ReadHandler handler) = 0;
    virtual void writePacket(Data packet, WriteCompletion completion) = 0;
    virtual void writePackets(std::vector<Data> packets, WriteCompletion completion) = 0;
};

class LinkInterface : public IOInterface {
public:
    virtual bool isReliable() const = 0;
    virtual std::optional<std::string> remoteAddress() const = 0;
    virtual std::optional<std::string> remoteProtocol() const = 0;
    virtual int packetBufferSize() const = 0;
};

class TunnelInterface : public IOInterface {
public:
    virtual bool isPersistent() const = 0;
};

}  // namespace corvane
