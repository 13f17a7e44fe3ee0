// orvinta-tunneld: the root tunnel service. See the README's section on it.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "tunneld/Log.hpp"
#include "tunneld/RunNetwork.hpp"
#include "tunneld/ServiceOptions.hpp"
#include "tunneld/SleepMonitor.hpp"
#include "tunneld/TunnelService.hpp"

using namespace orvinta::tunneld;

// Control runs in a fixed order: options, process-wide settings, the socket handed over, the
// service, then the event loop, which ends once the signal handler's shutdown is done. The exit
// status is 2 for a bad command line, 1 for a failed start, and 0 for help or an orderly stop.
int main(int argc, char** argv) {
    const auto parsed = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (const auto* help = std::get_if<CommandLineHelp>(&parsed)) {
        std::fputs(help->text.c_str(), stdout);
        return 0;
    }
    if (const auto* error = std::get_if<CommandLineError>(&parsed)) {
        std::fprintf(stderr, "orvinta-tunneld: %s\n", error->message.c_str());
        return 2;
    }
    ServiceOptions options = std::get<ServiceOptions>(parsed);
    setLogLevel(options.logLevel);
    ::umask(0077);
    ::signal(SIGPIPE, SIG_IGN);

    // Socket activation: systemd hands over the listening socket.
    const int handed = sd_listen_fds(1);
    // Zero is a start without socket activation: it passes all three checks, and listeningSocket
    // keeps its -1.
    if (handed < 0) {
        log(LogLevel::error, "cannot read the sockets systemd passed");
        return 1;
    }
    if (handed > 1) {
        log(LogLevel::error, "systemd passed more than one socket");
        return 1;
    }
    if (handed == 1) {
        const int fd = SD_LISTEN_FDS_START;
        // The answer is 0 for a socket of another kind and negative for an error; both are
        // refused.
        if (sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) <= 0) {
            log(LogLevel::error, "the socket systemd passed is not a listening Unix stream socket");
            return 1;
        }
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        options.listeningSocket = fd;
    }

    boost::asio::io_context io(1);
    TunnelService service(io, options, systemNetworkBackend());
    try {
        service.start();
    } catch (const std::exception& e) {
        log(LogLevel::error, std::string("cannot start: ") + e.what());
        return 1;
    }

    // Declared after the service, so it is destroyed first: its callback holds a reference to the
    // service.
    SleepMonitor sleep(io.get_executor(), [&service](bool sleeping) { service.prepareForSleep(sleeping); });
    sleep.start();

    boost::asio::signal_set signals(io, SIGTERM, SIGINT);
    signals.async_wait([&](const boost::system::error_code& error, int) {
        if (error) return;
        log(LogLevel::info, "stopping on a signal");
        sd_notify(0, "STOPPING=1");
        sleep.stop();
        // io.stop() waits for shutdown's callback, because stopping earlier would cut off the
        // provider's grace period.
        service.shutdown([&io] { io.stop(); });
    });

    // Sent only after start() returned, so units ordered after this one find the socket served.
    sd_notify(0, "READY=1");
    io.run();
    return 0;
}
