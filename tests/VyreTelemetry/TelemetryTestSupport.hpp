#pragma once

// Shared pieces of the telemetry tests: a private folder that stands in for
// the user's configuration and data folders, and a way to await a task from
// the test thread.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/WorkerPool.hpp"
#include "Platform/JSON/JSONValue.hpp"
#include "VyreMCPProtocol/Preferences/VyrePreferences.hpp"

namespace vyre::testing {

// A fresh folder under /tmp that is the user's configuration folder (the
// shared preferences), the administrator's and the data folder while it lives.
class TelemetryFolder {
public:
    TelemetryFolder() {
        std::string pattern = "/tmp/vyre-telemetry-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        ::setenv("XDG_CONFIG_HOME", (path_ / "config").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (path_ / "admin").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (path_ / "data").c_str(), 1);
    }
    ~TelemetryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TelemetryFolder(const TelemetryFolder&) = delete;
    TelemetryFolder& operator=(const TelemetryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path file(const std::string& name) const { return path_ / name; }

    static void setPreference(std::string_view key, std::optional<JSONValue> value) {
        VyrePreferences::domain().setValue(key, std::move(value));
    }
    static std::optional<JSONValue> preference(std::string_view key) { return VyrePreferences::domain().value(key); }

private:
    std::filesystem::path path_;
};

// Runs a task on the worker pool and waits for it on the test thread.
template <class T>
T await(Task<T> task) {
    return asio::co_spawn(WorkerPool::shared().executor(), std::move(task), asio::use_future).get();
}

inline bool fileExists(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

}  // namespace vyre::testing
