#include <gtest/gtest.h>

#include "tunneld/ServiceOptions.hpp"

namespace {

using orvinta::tunneld::CommandLineError;
using orvinta::tunneld::CommandLineHelp;
using orvinta::tunneld::LogLevel;
using orvinta::tunneld::parseCommandLine;
using orvinta::tunneld::ServiceOptions;

TEST(CommandLineTests, DefaultsAndEveryFlag) {
    const auto defaults = std::get<ServiceOptions>(parseCommandLine({}));
    EXPECT_EQ(defaults.socketPath, "/run/orvinta/tunneld.sock");
    EXPECT_EQ(defaults.stateFolder, "/var/lib/orvinta");
    EXPECT_EQ(defaults.providersFolder, "/usr/lib/orvinta/providers");
    EXPECT_EQ(defaults.fwmark, 0x4f52u);
    EXPECT_EQ(defaults.table, 20522u);
    EXPECT_EQ(defaults.stopGrace.count(), 10'000);
    EXPECT_EQ(defaults.controlGroup, "orvinta");
    EXPECT_EQ(defaults.clientTimeout.count(), 10'000);

    const auto given = std::get<ServiceOptions>(parseCommandLine({"--socket", "/tmp/s.sock", "--state-dir", "/tmp/state",
                                                                  "--providers", "/tmp/p", "--fwmark", "0x10", "--table",
                                                                  "300", "--log-level", "debug", "--group", "vpnusers",
                                                                  "--client-timeout", "2"}));
    EXPECT_EQ(given.socketPath, "/tmp/s.sock");
    EXPECT_EQ(given.stateFolder, "/tmp/state");
    EXPECT_EQ(given.providersFolder, "/tmp/p");
    EXPECT_EQ(given.fwmark, 16u);
    EXPECT_EQ(given.table, 300u);
    EXPECT_EQ(given.logLevel, LogLevel::debug);
    EXPECT_EQ(given.controlGroup, "vpnusers");
    EXPECT_EQ(given.clientTimeout.count(), 2'000);
    EXPECT_TRUE(std::holds_alternative<CommandLineHelp>(parseCommandLine({"--help"})));
}

TEST(CommandLineTests, RefusesBadFlags) {
    const std::vector<std::vector<std::string>> cases = {
        {"--socket"},                 // no value
        {"--socket", "relative"},     // not absolute
        {"--fwmark", "0"},            // zero
        {"--fwmark", "12x"},          // not a number
        {"--table", "254"},           // the main table
        {"--table", "4294967296"},    // too large
        {"--log-level", "loud"},
        {"--group", ""},
        {"--client-timeout", "0"},
        {"--verbose", "1"},
    };
    for (const auto& arguments : cases) {
        EXPECT_TRUE(std::holds_alternative<CommandLineError>(parseCommandLine(arguments))) << arguments.front() << " "
                                                                                           << arguments.back();
    }
}

}  // namespace
