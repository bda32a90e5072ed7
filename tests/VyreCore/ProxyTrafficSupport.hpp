#pragma once

// Traffic through the real core as its users make it: loopback origins that
// play a script per connection (plain or TLS, with a certificate authority
// the core trusts through SSL_CERT_FILE), curl with its output in a pipe
// that the test reads when it likes (a slow reader), the core's memory from
// /proc, and the captured transactions through an AI client.

#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <atomic>
#include <csignal>
#include <iostream>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CoreProcessSupport.hpp"
#include "Platform/Channels/TestCertificates.hpp"

namespace vyre::test {

inline std::string hexDigits(const unsigned char* bytes, std::size_t count) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 15]);
    }
    return text;
}

inline std::string asciiLowercased(std::string text) {
    for (auto& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A running SHA-256 with the byte count.
class BodyDigest {
public:
    BodyDigest() { SHA256_Init(&context_); }
    void add(std::string_view bytes) {
        SHA256_Update(&context_, bytes.data(), bytes.size());
        count_ += bytes.size();
    }
    std::size_t count() const { return count_; }
    // "<bytes> <SHA-256>"; the digest ends here.
    std::string finish() {
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256_Final(digest, &context_);
        return std::to_string(count_) + " " + hexDigits(digest, sizeof digest);
    }

private:
    SHA256_CTX context_;
    std::size_t count_ = 0;
};

inline std::string countAndHash(std::string_view body) {
    BodyDigest digest;
    digest.add(body);
    return digest.finish();
}

// `size` bytes of text lines, each with "MARK-A" in it.
inline std::string textBody(std::size_t size) {
    std::string body;
    body.reserve(size);
    for (std::size_t line = 0; body.size() < size; ++line) {
        body += "line " + std::to_string(line) + " MARK-A abcdefghijklmnopqrstuvwxyz\n";
    }
    body.resize(size);
    return body;
}

inline std::string markedB(std::string text) {
    for (auto at = text.find("MARK-A"); at != std::string::npos; at = text.find("MARK-A", at + 6)) text[at + 5] = 'B';
    return text;
}

// A field of /proc/<pid>/status in bytes (VmRSS, VmHWM); -1 when missing.
inline std::int64_t processMemory(pid_t pid, std::string_view field = "VmRSS") {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
            return std::stoll(line.substr(field.size() + 1)) * 1024;
        }
    }
    return -1;
}
inline std::int64_t residentBytes(pid_t pid) { return processMemory(pid); }
// Starts the peak (VmHWM) again from what the process holds now.
inline void resetPeakMemory(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// The capture of `url` once it is in `state` ("completed", "failed"); null
// after ten seconds.
inline JSONValue capturedTransaction(Agent& agent, const std::string& url, const std::string& state = "completed") {
    for (int attempt = 0; attempt < 200; ++attempt) {
        const JSONValue listed = agent.call("list_transactions", JSONObject{{"limit", 200}});
        if (const JSONValue* rows = listed["transactions"]; rows && rows->arrayValue()) {
            for (const auto& row : *rows->arrayValue()) {
                if (stringMember(row, "url") == url && stringMember(row, "state") == state) {
                    return agent.call("get_transaction", JSONObject{{"id", stringMember(row, "id")}});
                }
            }
        }
        std::this_thread::sleep_for(50ms);
    }
    return {};
}

// The response status the capture of `url` recorded; null (and a failure
// showing the capture) when it has none.
inline JSONValue capturedStatus(Agent& agent, const std::string& url, const std::string& state = "completed") {
    const JSONValue captured = capturedTransaction(agent, url, state);
    const JSONValue* response = captured["response"];
    const JSONValue* status = response ? (*response)["status"] : nullptr;
    if (!status) {
        ADD_FAILURE() << url << " has no captured response status: " << captured.jsonString();
        return {};
    }
    return *status;
}

// One connection to a scripted origin: the bytes of a plain socket or of a
// TLS session over it, read through a buffer.
class OriginConnection {
public:
    OriginConnection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl), buffer_(kMiB) {}

    // The next line without its CRLF; false at the end or after 20 s.
    bool line(std::string& text) {
        text.clear();
        while (true) {
            if (!fill()) return false;
            const char c = buffer_[start_++];
            if (c == '\n') {
                if (!text.empty() && text.back() == '\r') text.pop_back();
                return true;
            }
            text.push_back(c);
        }
    }
    // A request head: its lines, the first being the request line.
    std::vector<std::string> head() {
        std::vector<std::string> lines;
        std::string text;
        while (line(text) && !text.empty()) lines.push_back(text);
        return lines;
    }
    // `count` body bytes (into `digest` when given); false when they did not come.
    bool body(std::size_t count, BodyDigest* digest = nullptr) {
        while (count > 0) {
            if (!fill()) return false;
            const std::size_t take = std::min(count, end_ - start_);
            if (digest) digest->add({buffer_.data() + start_, take});
            start_ += take;
            count -= take;
        }
        return true;
    }
    // A body by the head's Content-Length or chunked framing.
    bool body(const std::vector<std::string>& head, BodyDigest* digest = nullptr) {
        std::optional<std::size_t> length;
        bool chunked = false;
        for (const auto& text : head) {
            const auto colon = text.find(':');
            if (colon == std::string::npos) continue;
            const std::string name = asciiLowercased(text.substr(0, colon));
            const std::string value = asciiLowercased(text.substr(colon + 1));
            if (name == "content-length") length = std::stoul(value);
            if (name == "transfer-encoding" && value.find("chunked") != std::string::npos) chunked = true;
        }
        if (!chunked) return body(length.value_or(0), digest);
        std::string text;
        while (line(text)) {
            const std::size_t size = std::stoul(text, nullptr, 16);
            if (size == 0) {
                while (line(text) && !text.empty()) {}
                return true;
            }
            if (!body(size, digest) || !line(text)) return false;
        }
        return false;
    }
    // Writes all of `bytes`; false once the peer is gone.
    bool write(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto count = ssl_ ? SSL_write(ssl_, bytes.data(), int(std::min<std::size_t>(bytes.size(), 1 << 20)))
                                    : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (count <= 0) return false;
            bytes.remove_prefix(std::size_t(count));
        }
        return true;
    }
    // The connection ends with a reset (what a peer that stops reading does).
    void reset() {
        linger option{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
        ::shutdown(fd_, SHUT_RDWR);
    }
    // TLS only: the session ends with a plain close, without close_notify.
    void closeWithoutNotify() { ::shutdown(fd_, SHUT_RDWR); }
    bool isTLS() const { return ssl_ != nullptr; }

private:
    bool fill() {
        if (start_ < end_) return true;
        if (ssl_ && SSL_pending(ssl_) == 0) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, 20000) <= 0) return false;
        } else if (!ssl_) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, 20000) <= 0) return false;
        }
        const auto count = ssl_ ? SSL_read(ssl_, buffer_.data(), int(buffer_.size()))
                                : ::recv(fd_, buffer_.data(), buffer_.size(), 0);
        if (count <= 0) return false;
        start_ = 0;
        end_ = std::size_t(count);
        return true;
    }

    int fd_;
    SSL* ssl_;
    std::vector<char> buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// An origin on 127.0.0.1 that plays `script` on each connection, one at a
// time, plainly or (with a leaf for "localhost" signed by `authority`) over
// TLS; it counts the connections it took.
class ScriptedOrigin {
public:
    using Script = std::function<void(OriginConnection&)>;

    explicit ScriptedOrigin(Script script, const testing::TestCertificateAuthority* authority = nullptr)
        : script_(std::move(script)) {
        if (authority) present(authority->issue("localhost", "DNS:localhost"));
        server_ = std::make_unique<LoopbackServer>([this](int fd) { serve(fd); });
    }
    // Over TLS with `leaf` (one the core may not trust).
    ScriptedOrigin(Script script, const testing::TestCertificateAuthority::Leaf& leaf) : script_(std::move(script)) {
        present(leaf);
        server_ = std::make_unique<LoopbackServer>([this](int fd) { serve(fd); });
    }
    ~ScriptedOrigin() { server_.reset(); }
    int port() const { return server_->port(); }
    int connections() const { return connections_.load(); }

private:
    void present(const testing::TestCertificateAuthority::Leaf& leaf) {
        tls_.reset(SSL_CTX_new(TLS_method()));
        SSL_CTX_use_certificate(tls_.get(), leaf.certificate.native());
        SSL_CTX_use_PrivateKey(tls_.get(), leaf.key.native());
    }
    void serve(int fd) {
        ++connections_;
        if (!tls_) {
            OriginConnection connection(fd, nullptr);
            script_(connection);
            return;
        }
        // A TLS write to a peer that left raises SIGPIPE (SSL_write cannot
        // ask not to): blocked on this thread, the write fails instead.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        bssl::UniquePtr<SSL> ssl(SSL_new(tls_.get()));
        SSL_set_fd(ssl.get(), fd);
        if (SSL_accept(ssl.get()) != 1) return;
        OriginConnection connection(fd, ssl.get());
        script_(connection);
    }

    Script script_;
    bssl::UniquePtr<SSL_CTX> tls_;
    std::atomic<int> connections_{0};
    std::unique_ptr<LoopbackServer> server_;  // last: it ends first
};

// curl with its output in a pipe that nobody reads until the test does: a
// client that stops reading (curl blocks on its output, and then on nothing
// else).
class PipedCurl {
public:
    explicit PipedCurl(const std::vector<std::string>& arguments) {
        std::vector<std::string> all = {"/usr/bin/curl", "--silent"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        auto spawned = spawnPiped(all, ownEnvironment(), {STDOUT_FILENO}, {STDERR_FILENO});
        pid_ = spawned.pid;
        output_ = std::move(spawned.output);
    }
    ~PipedCurl() {
        if (!exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Reads the rest of the output into `digest`; curl's exit status.
    int drain(BodyDigest& digest) {
        std::vector<char> buffer(kMiB);
        while (true) {
            pollfd entry{output_.get(), POLLIN, 0};
            if (::poll(&entry, 1, 60000) <= 0) break;
            const auto count = ::read(output_.get(), buffer.data(), buffer.size());
            if (count <= 0) break;
            digest.add({buffer.data(), std::size_t(count)});
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = 0;
    FileDescriptor output_;
    bool exited_ = false;
};

// A fixture with the core running with an AI client, a listener on loopback
// that inspects "localhost" (not "127.0.0.1"), origins trusted through a
// certificate authority of the test, the capture keeping `captureLimit_` of
// a body and the rules holding `ruleLimit_`.
class ProxyTrafficTest : public CoreProcessTest {
protected:
    void startCore() {
        allowFullTools();
        storeLoopbackListener({"localhost"}, std::int64_t(captureLimit_));
        auto entries = environment();
        entries.push_back("VYRE_RULE_BODY_LIMIT_MIB=" + std::to_string(ruleLimit_ / kMiB));
        entries.push_back("SSL_CERT_FILE=" + originRoot_.path().string());
        core_ = std::make_unique<CoreProcess>(entries);
        ASSERT_TRUE(core_->waitForError("Core started on " + socketPath_ + "\n")) << core_->errorText();
        agent_ = std::make_unique<Agent>(socketPath_);
        proxy_ = agent_->startProxy();
        const auto root = curl({"--noproxy", "*", "http://" + proxy_ + "/ca.pem"});
        ASSERT_EQ(root.status, 0);
        coreRoot_ = (folder_.path() / "vyre-root.pem").string();
        std::ofstream(coreRoot_) << root.output;
    }
    void TearDown() override {
        agent_.reset();
        if (core_) {
            core_->terminate();
            EXPECT_EQ(core_->waitForExit(), 0);
            // What the core said, for a test that failed.
            if (HasFailure()) std::cerr << core_->errorText();
        }
    }
    // curl's arguments through the core to `url` (the core's root trusted).
    std::vector<std::string> throughCore(const std::string& url, std::vector<std::string> more = {}) const {
        std::vector<std::string> arguments = {"--max-time", "120", "-x", proxy_, "--cacert", coreRoot_};
        arguments.insert(arguments.end(), more.begin(), more.end());
        arguments.push_back(url);
        return arguments;
    }

    std::size_t captureLimit_ = 1 * kMiB;
    std::size_t ruleLimit_ = 8 * kMiB;
    testing::TestCertificateAuthority originAuthority_;
    testing::TemporaryPEMFile originRoot_{originAuthority_.root().pem()};
    std::unique_ptr<CoreProcess> core_;
    std::unique_ptr<Agent> agent_;
    std::string proxy_;
    std::string coreRoot_;
};

}  // namespace vyre::test
