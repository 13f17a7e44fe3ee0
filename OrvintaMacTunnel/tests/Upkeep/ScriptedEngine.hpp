/*
 * Stands in for the engine through a table of plain function pointers, which cannot carry an
 * object, so replies and records are static and shared by the test's thread and the runtime's. One
 * mutex guards them. A test calls reset(), sets replies before the loop starts, and looks at the
 * records through read().
 */
#pragma once

// A tunnel engine whose answers the test sets and which records what the
// runtime asked of it.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "OrvintaMacTunnel/EngineInterface.hpp"

namespace orvinta::tunnel::testing {

struct ScriptedEngine {
    static inline std::mutex mutex;
    // Reply texts; an empty text answers null.
    static inline std::string statsReply;
    static inline std::string leaseReply;
    static inline std::string rebindReply;
    // The JSON of each lease update in the order received, including those the scripted reply
    // refuses.
    static inline std::vector<std::string> leaseUpdates;
    static inline int statsCalls = 0;
    static inline int rebinds = 0;
    static inline std::vector<std::int32_t> counterReads;
    static inline std::uint64_t counterValue = 0;

    // Statics outlive a test, so without this call counts and replies would leak into the next
    // case.
    static void reset() {
        std::lock_guard guard(mutex);
        statsReply = R"({"ok":true,"state":"running","rx_bytes":"10","tx_bytes":"20"})";
        leaseReply = R"({"ok":true})";
        rebindReply = R"({"ok":true})";
        leaseUpdates.clear();
        statsCalls = 0;
        rebinds = 0;
        counterReads.clear();
        counterValue = 0;
    }

    // Returns a malloc copy with its terminating null, which the caller owns; later changes to the
    // reply do not reach it.
    static char* text(const std::string& value) {
        if (value.empty()) return nullptr;
        char* copy = static_cast<char*>(std::malloc(value.size() + 1));
        std::memcpy(copy, value.c_str(), value.size() + 1);
        return copy;
    }

    static char* stats(std::uint64_t) {
        std::lock_guard guard(mutex);
        ++statsCalls;
        return text(statsReply);
    }
    static char* updateLease(std::uint64_t, const char* json, std::size_t length) {
        std::lock_guard guard(mutex);
        // Takes the text by its length and does not rely on a terminator.
        leaseUpdates.emplace_back(json, length);
        return text(leaseReply);
    }
    static char* rebind(std::uint64_t) {
        std::lock_guard guard(mutex);
        ++rebinds;
        return text(rebindReply);
    }
    static char* stop(std::uint64_t) { return text(R"({"ok":true})"); }
    static std::uint64_t counter(std::uintptr_t, std::int32_t index) {
        std::lock_guard guard(mutex);
        counterReads.push_back(index);
        return counterValue;
    }
    static void rushStop(std::uintptr_t) {}

    // Starts from the linked engine's table, so entries not replaced below still call the real
    // functions. It is built once and the reference stays valid.
    static const EngineFunctions& functions() {
        static const EngineFunctions scripted = [] {
            EngineFunctions f = EngineFunctions::linked();
            f.stats = &ScriptedEngine::stats;
            f.updateLease = &ScriptedEngine::updateLease;
            f.rebind = &ScriptedEngine::rebind;
            f.stop = &ScriptedEngine::stop;
            f.rushCounter = &ScriptedEngine::counter;
            f.rushStop = &ScriptedEngine::rushStop;
            return f;
        }();
        return scripted;
    }

    // Returns a copy made under the lock, so the caller can inspect it while the runtime goes on
    // recording.
    template <class T>
    static T read(const T& field) {
        std::lock_guard guard(mutex);
        return field;
    }
};

}  // namespace orvinta::tunnel::testing
