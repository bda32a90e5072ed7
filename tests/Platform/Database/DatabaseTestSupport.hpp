#pragma once

// A folder of its own under the temporary folder for one test's database
// files, removed with everything in it when the test ends.

#include <filesystem>
#include <string>
#include <system_error>

#include "Platform/Foundation/UUID.hpp"

namespace vyre::test {

class ScratchFolder {
public:
    ScratchFolder()
        : path_(std::filesystem::temp_directory_path() / ("vyre-test-" + UUID::random().lowercaseString())) {
        std::filesystem::create_directories(path_);
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path file(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace vyre::test
