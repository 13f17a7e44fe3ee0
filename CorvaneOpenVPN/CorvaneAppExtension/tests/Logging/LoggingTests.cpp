/*
 * Tests the log line format, the memory and file destinations, and the observer that reports Wi-Fi
 * changes. Most cases use a format of the message alone, so that whole buffers and files can be
 * compared exactly. The observer test feeds network names from a script and reads the results from
 * a notification count and a memory destination. The name source, the destinations and the masking
 * switch are shared beyond the test, so it puts back what it registered.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/asio/io_context.hpp>

#include "CorvaneAppExtension/InterfaceObserver.hpp"
#include "CorvaneAppExtension/LogDestinations.hpp"
#include "CorvaneCore/CoreConfiguration.hpp"
#include "TempFolder.hpp"
#include "platform/netext/NotificationCenter.hpp"

using namespace corvane;

namespace {

std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

LogEntry entry(std::string_view message, LogLevel level = LogLevel::info) {
    // The default format takes "Provider" from the path, without folder and extension, and joins
    // it to the function and line as "Provider.start:42".
    return LogEntry{level, "/src/Module/Provider.cpp", "start", 42, message};
}

TEST(LogFormat, TokensOfTheDefaultFormat) {
    const auto line = LogFormat().line(entry("hello", LogLevel::warning));
    // "yyyy-MM-dd HH:mm:ss.SSS WARNING Provider.start:42 - hello"
    ASSERT_EQ(line.size(), 23 + std::string(" WARNING Provider.start:42 - hello").size()) << line;
    // The time stamp changes from run to run but is always 23 characters: 10 for the date, a space
    // and 12 for the time. Only the text after it is compared, then a few separators.
    EXPECT_EQ(line.substr(23), " WARNING Provider.start:42 - hello");
    EXPECT_EQ(line[4], '-');
    EXPECT_EQ(line[10], ' ');
    EXPECT_EQ(line[19], '.');
    // A token the format does not know, here $x, stays in the line as written.
    EXPECT_EQ(LogFormat("$L|$M|$x").line(entry("m")), "INFO|m|$x");
}

TEST(MemoryDestination, BoundedBufferAndFlush) {
    MemoryDestination destination(LogLevel::verbose, LogFormat("$M"));
    for (const char* text : {"one", "two", "three"}) destination.write(entry(text));
    EXPECT_EQ(destination.description(), "one\ntwo\nthree");
    destination.setMaxLines(2);
    // The fourth line goes over the limit of 2, so the oldest ones are dropped and "three" and
    // "four" stay.
    destination.write(entry("four"));
    EXPECT_EQ(destination.buffer(), (std::vector<std::string>{"three", "four"}));

    orvinta::testing::TempFolder folder;
    destination.flush(folder / "log.txt");
    EXPECT_EQ(fileText(folder / "log.txt"), "three\nfour");
    // start replaces the buffer with the given lines. Flushing the empty buffer has to overwrite
    // the old file, not leave its text behind.
    destination.start({});
    destination.flush(folder / "log.txt");
    EXPECT_TRUE(std::filesystem::exists(folder / "log.txt"));
    EXPECT_EQ(fileText(folder / "log.txt"), "");
    // A folder that does not exist: ignored, the buffer stays.
    destination.start({"kept"});
    destination.flush(folder / "missing" / "log.txt");
    EXPECT_EQ(destination.buffer(), std::vector<std::string>{"kept"});
}

TEST(FileLogDestination, StartsOverAtItsLimitAndMakesItsFolder) {
    orvinta::testing::TempFolder folder;
    const auto file = folder / "Logs" / "debug.log";
    // The limit of 20 bytes counts line ends: 11 + 9 = 20 still fits, and "next" with its line end
    // would make 25, so the file starts over with it.
    FileLogDestination destination(file, LogLevel::info, LogFormat("$M"), 20);
    destination.write(entry("0123456789"));
    destination.write(entry("abcdefgh"));
    EXPECT_EQ(fileText(file), "0123456789\nabcdefgh\n");
    destination.write(entry("next"));
    EXPECT_EQ(fileText(file), "next\n");
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(InterfaceObserver, NotifiesOnlyWhenOneNetworkFollowsAnother) {
    // One entry for each check; nullopt stands for no network.
    std::vector<std::optional<std::string>> script = {"A", "A", "B", std::nullopt, "C"};
    std::size_t next = 0;
    InterfaceObserver::setSSIDSource([&]() -> std::optional<std::string> {
        return next < script.size() ? script[next++] : script.back();
    });
    int notified = 0;
    const auto token = orvinta::platform::NotificationCenter::defaultCenter().addObserver(
        InterfaceObserver::didDetectWifiChange, std::monostate{}, std::nullopt,
        [&](const orvinta::platform::Notification&) { ++notified; });
    auto memory = std::make_shared<MemoryDestination>(LogLevel::debug, LogFormat("$M"));
    log::addDestination(memory);
    CoreConfiguration::setMasksPrivateData(false);

    boost::asio::io_context io;
    InterfaceObserver observer;
    observer.start(io.get_executor());
    // Checks at once and every 2 s: five of them.
    io.run_for(std::chrono::milliseconds(8300));
    observer.stop();
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(next, 5u);
    // A then B: one; none then C: none.
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(observer.lastWifiName(), std::optional<std::string>("C"));
    // Five checks give four lines, as the second "A" is no change and logs nothing. Losing the
    // network is logged though it sends no notification.
    EXPECT_EQ(memory->buffer(), (std::vector<std::string>{"SSID is now 'A'", "SSID is now 'B'", "SSID is null", "SSID is now 'C'"}));

    memory->start({});
    CoreConfiguration::setMasksPrivateData(true);
    InterfaceObserver masked;
    script = {"secret-net"};
    next = 0;
    masked.start(io.get_executor());
    // The context may have stopped for lack of work, and would then run nothing.
    io.restart();
    io.run_for(std::chrono::milliseconds(100));
    masked.stop();
    EXPECT_EQ(memory->buffer(), std::vector<std::string>{"SSID is now '<masked>'"});

    std::optional<std::string> fetched;
    InterfaceObserver::fetchCurrentSSID([&](std::optional<std::string> ssid) { fetched = ssid; });
    EXPECT_EQ(fetched, std::optional<std::string>("secret-net"));
    log::removeDestination(memory);
    orvinta::platform::NotificationCenter::defaultCenter().removeObserver(token);
    // The source refers to script and next on this stack frame, so it must not stay set after the
    // test returns.
    InterfaceObserver::setSSIDSource(nullptr);
    // This machine's own answer: no Wi-Fi reads as none, and never fails.
    InterfaceObserver::fetchCurrentSSID([](std::optional<std::string>) {});
}

}  // namespace
