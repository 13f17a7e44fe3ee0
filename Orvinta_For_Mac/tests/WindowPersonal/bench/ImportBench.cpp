// Benchmark: a 256 KiB OpenVPN file from the chooser's answer to the editor
// shown in the real window (offscreen), beside the read and parse alone.
// Prints medians of 10; asserts no timing.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "PersonalFileImport.hpp"
#include "PersonalWindow.hpp"

namespace orvinta::testing {
namespace {

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
}

// The sample profile padded with comment lines to just under the limit.
std::string bigOpenVPN() {
    std::ifstream file(ORVINTA_OPENVPN_SAMPLE);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::string line = "# " + std::string(76, 'x') + "\n";
    while (text.size() + line.size() <= ui::personalFileLimit) text += line;
    return text;
}

class PersonalImportBench : public PersonalWindow {};

TEST_F(PersonalImportBench, FileToEditor) {
    openPage();
    const std::string path = file("big.ovpn", bigOpenVPN());
    std::vector<double> window, runtime;
    for (int round = 0; round < 10; ++round) {
        QElapsedTimer timer;
        timer.start();
        choose(path);
        click("personal-parse");
        ASSERT_TRUE(waitFor([&] { return shows("personal-editor"); }, 10000)) << shown();
        window.push_back(timer.nsecsElapsed() / 1e6);
        click("mac-sheet-close");
        ASSERT_TRUE(waitFor([&] { return !shows("personal-editor"); }));

        timer.restart();
        const ui::PersonalFileRead read = ui::readPersonalFile(path);
        ASSERT_TRUE(read.text) << read.error;
        const PersonalProfile profile(read.suggestedName, *read.text);
        (void)profile.openVPN();
        runtime.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::printf("import of a %zu-byte OpenVPN file, median of 10:\n", bigOpenVPN().size());
    std::printf("  chooser answer to editor shown (window): %8.2f ms\n", median(window));
    std::printf("  read + parse alone (runtime only):       %8.2f ms\n", median(runtime));
    std::printf("  ratio window / runtime:                  %8.2f\n", median(window) / median(runtime));
}

}  // namespace
}  // namespace orvinta::testing
