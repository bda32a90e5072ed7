#pragma once

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "Platform/Foundation/Files.hpp"
#include "ShellCommandTestSupport.hpp"

namespace vyre::support {

// A fresh, private Application Support folder ($XDG_DATA_HOME) for one test.
class TemporaryDataHome {
public:
    TemporaryDataHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vyre-certs-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        if (const char* old = std::getenv("XDG_DATA_HOME")) previous_ = old;
        ::setenv("XDG_DATA_HOME", path_.c_str(), 1);
    }
    ~TemporaryDataHome() {
        if (previous_) ::setenv("XDG_DATA_HOME", previous_->c_str(), 1);
        else ::unsetenv("XDG_DATA_HOME");
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::optional<std::string> previous_;
};

using testing::runCommand;

// `openssl x509 -text -noout` of a DER certificate.
inline std::string opensslText(const std::filesystem::path& folder, const std::string& der) {
    auto file = folder / "inspect.der";
    writeFileAtomically(file, der, 0644);
    auto [status, output] = runCommand("openssl x509 -inform DER -text -noout -in '" + file.string() + "' 2>&1");
    EXPECT_EQ(status, 0) << output;
    return output;
}

// Asserts that `needles` occur in `text` in this order.
inline void expectInOrder(const std::string& text, std::initializer_list<std::string> needles) {
    std::size_t position = 0;
    for (const auto& needle : needles) {
        auto found = text.find(needle, position);
        ASSERT_NE(found, std::string::npos) << "missing, or out of order: \"" << needle << "\" in\n" << text;
        position = found + needle.size();
    }
}

// A certificate time as Unix seconds, with whether it was a UTCTime.
inline std::pair<std::time_t, bool> certificateTime(const ASN1_TIME* time) {
    std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)), ASN1_STRING_length(time));
    bool utc = ASN1_STRING_type(time) == V_ASN1_UTCTIME;
    std::tm tm{};
    std::size_t offset = 0;
    auto number = [&](std::size_t digits) {
        int value = std::stoi(text.substr(offset, digits));
        offset += digits;
        return value;
    };
    int year = utc ? number(2) : number(4);
    if (utc) year += year < 50 ? 2000 : 1900;
    tm.tm_year = year - 1900;
    tm.tm_mon = number(2) - 1;
    tm.tm_mday = number(2);
    tm.tm_hour = number(2);
    tm.tm_min = number(2);
    tm.tm_sec = number(2);
    EXPECT_EQ(text.substr(offset), "Z");
    return {::timegm(&tm), utc};
}

inline std::string asn1Bytes(const ASN1_STRING* string) {
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(string)), ASN1_STRING_length(string));
}

inline std::string hex(const std::string& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text += kHex[byte >> 4];
        text += kHex[byte & 0x0F];
    }
    return text;
}

}  // namespace vyre::support
