#include <gtest/gtest.h>

#include "VyreTelemetry/CrashReports/TelemetryRedaction.hpp"

using namespace vyre;

namespace {

struct Case {
    std::string text;
    std::string redacted;
};

}  // namespace

TEST(TelemetryRedaction, TakesNetworkAndPersonalDetailsOutOfCrashTexts) {
    const std::vector<Case> cases = {
        // What std::terminate prints for an exception that carried a URL.
        {"terminate called after throwing an instance of 'std::runtime_error'\n"
         "  what():  connect to https://api.example.com:8443/v1/items?token=abc&user=jane@example.com failed",
         "terminate called after throwing an instance of 'std::runtime_error'\n  what():  connect to <url> failed"},
        {"GET wss://relay.example.dev/socket\" refused", "GET <url>\" refused"},
        {"getaddrinfo failed for upstream.internal:443 (Name or service not known)",
         "getaddrinfo failed for <host> (Name or service not known)"},
        {"TLS handshake with 10.0.0.12:8443 failed: certificate verify failed",
         "TLS handshake with <ip> failed: certificate verify failed"},
        {"bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjMifQ.c2lnbmF0dXJl rejected for jane.doe@corp.example.org",
         "bearer <token> rejected for <email>"},
        {"unsigned token eyJhbGciOiJub25lIn0.eyJzdWIiOiIxIn0. accepted", "unsigned token <token> accepted"},
        {"abc.def.ghi stays a dotted word", "<host> stays a dotted word"},  // lower case, two to 24 letters last
        {"API.EXAMPLE.COM:80 and Staging.Example", "<host> and <host>"},
        {"version 1.2.3.4 of libfoo", "version <ip> of libfoo"},
        {"parsing config.yaml near rules.json", "parsing <host> near rules.json"},
        {"load Settings.Yaml", "load Settings.Yaml"},  // upper case: not a candidate
        {"sqlite3_open(\"/home/alice/.local/share/Vyre/vyre.sqlite\") failed", "sqlite3_open(\"/home/alice/.local/share/Vyre/vyre.sqlite\") failed"},
        {"localhost refused the connection", "localhost refused the connection"},
        {"<url> <token> <email> <ip> <host>", "<url> <token> <email> <ip> <host>"},
        {"", ""},
    };
    for (const auto& [text, redacted] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(TelemetryRedaction::redact(text), redacted);
    }
    EXPECT_EQ(TelemetryRedaction::redact(std::optional<std::string>()), std::nullopt);
    EXPECT_EQ(TelemetryRedaction::redactHostCandidates("a.b.cz main.cc x.zip y.example:80"), "<host> main.cc x.zip <host>");
}

TEST(TelemetryRedaction, HomeFoldersLoseTheUsersName) {
    const std::vector<Case> cases = {
        {"/home/alice/src/vyre/build/bin/VyreCore", "/home/<user>/src/vyre/build/bin/VyreCore"},
        {"/home/alice", "/home/<user>"},
        {"/root/.local/share/Vyre/libplugin.so", "/<user>/.local/share/Vyre/libplugin.so"},
        {"/root", "/<user>"},
        {"/Users/bob/Library/Developer/Vyre", "/Users/<user>/Library/Developer/Vyre"},
        {"/rootfs/usr/lib/libc.so.6", "/rootfs/usr/lib/libc.so.6"},
        {"/usr/lib/x86_64-linux-gnu/libc.so.6", "/usr/lib/x86_64-linux-gnu/libc.so.6"},
        {"/home//x", "/home//x"},
        {"build/home/alice/lib.so", "build/home/alice/lib.so"},
        {"/opt/x\n/home/alice/y", "/opt/x\n/home/alice/y"},  // only the start of the text counts
    };
    for (const auto& [path, redacted] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(TelemetryRedaction::redactHomeDirectory(path), redacted);
    }
    EXPECT_EQ(TelemetryRedaction::redactHomeDirectory(std::nullopt), std::nullopt);
}
