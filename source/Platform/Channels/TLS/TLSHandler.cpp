#include "Platform/Channels/TLS/TLSHandler.hpp"

#include <asio/ip/address.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <span>
#include <vector>

#include "Platform/Channels/Core/Channel.hpp"
#include "Platform/Channels/Core/ChannelError.hpp"
#include "Platform/Channels/Core/ChannelPipeline.hpp"

namespace vyre {

namespace {

constexpr std::size_t kPlaintextBufferSize = 32 * 1024;
constexpr std::size_t kMaximumRecordSize = 16 * 1024;  // plaintext in one TLS record
constexpr auto kCloseNotifyTimeout = std::chrono::seconds(5);

bool isIPLiteral(std::string_view text) {
    asio::error_code error;
    asio::ip::make_address(std::string(text), error);
    return !error;
}

std::exception_ptr tlsError(TLSError::Code code, std::string detail) {
    return std::make_exception_ptr(TLSError(code, std::move(detail)));
}

}  // namespace

bool isValidServerNameIndication(std::string_view name) {
    if (name.empty() || name.size() > 255) return false;
    if (name.find('\0') != std::string_view::npos) return false;
    return !isIPLiteral(name);
}

TLSHandler::TLSHandler(std::shared_ptr<TLSContext> context, bool isClient)
    : context_(std::move(context)), isClient_(isClient) {
    ssl_.reset(SSL_new(context_->native()));
    if (!ssl_) throw TLSError(TLSError::Code::invalidConfiguration, takeTLSLibraryErrors());
    input_ = BIO_new(BIO_s_mem());
    output_ = BIO_new(BIO_s_mem());
    // An empty input BIO means "wait for more", not "end of stream".
    BIO_set_mem_eof_return(input_, -1);
    SSL_set_bio(ssl_.get(), input_, output_);
    if (isClient_) {
        SSL_set_connect_state(ssl_.get());
    } else {
        SSL_set_accept_state(ssl_.get());
    }
}

TLSHandler::~TLSHandler() = default;

void TLSHandler::handlerAdded(ChannelHandlerContext& context) {
    if (isClient_ && context.channel().isActive()) startHandshake(context);
}

void TLSHandler::handlerRemoved(ChannelHandlerContext&) {
    failPending(std::make_exception_ptr(ChannelError(ChannelError::Code::ioOnClosedChannel)));
}

void TLSHandler::channelActive(ChannelHandlerContext& context) {
    if (isClient_) startHandshake(context);
    context.fireChannelActive();
}

void TLSHandler::startHandshake(ChannelHandlerContext& context) {
    if (state_ != State::idle) return;
    state_ = State::handshaking;
    doHandshake(context);
}

void TLSHandler::channelInactive(ChannelHandlerContext& context) {
    const bool wasActive = state_ == State::active;
    state_ = State::closed;
    failPending(std::make_exception_ptr(ChannelError(ChannelError::Code::ioOnClosedChannel)));
    if (wasActive && !closeNotifyReceived_) {
        context.fireErrorCaught(tlsError(TLSError::Code::uncleanShutdown, "the peer closed without close_notify"));
    }
    context.fireChannelInactive();
}

void TLSHandler::channelRead(ChannelHandlerContext& context, AnyMessage data) {
    auto bytes = data.take<ByteBuffer>();
    if (state_ == State::closed || bytes.empty()) return;
    auto remaining = bytes.readableSpan();
    while (!remaining.empty()) {
        const int written = BIO_write(input_, remaining.data(), int(std::min<std::size_t>(remaining.size(), 1 << 30)));
        if (written <= 0) {
            fail(context, tlsError(TLSError::Code::readFailed, takeTLSLibraryErrors()));
            return;
        }
        remaining = remaining.subspan(std::size_t(written));
    }
    process(context);
}

void TLSHandler::process(ChannelHandlerContext& context) {
    if (state_ == State::idle) state_ = State::handshaking;  // a server's first bytes
    if (state_ == State::handshaking && !doHandshake(context)) return;
    if (state_ == State::active || state_ == State::closing) readPlaintext(context);
    if (state_ != State::closed) writeCiphertext(context, true);
}

bool TLSHandler::doHandshake(ChannelHandlerContext& context) {
    const int result = SSL_do_handshake(ssl_.get());
    if (result == 1) {
        state_ = State::active;
        writeCiphertext(context, true);
        TLSHandshakeCompleted completed;
        const std::uint8_t* protocol = nullptr;
        unsigned protocolLength = 0;
        SSL_get0_alpn_selected(ssl_.get(), &protocol, &protocolLength);
        if (protocolLength > 0) completed.negotiatedProtocol.emplace(reinterpret_cast<const char*>(protocol), protocolLength);
        if (isClient_) {
            completed.serverName = requestedServerName_;
        } else if (const char* name = SSL_get_servername(ssl_.get(), TLSEXT_NAMETYPE_host_name)) {
            completed.serverName = name;
        }
        completed.protocolVersion = SSL_get_version(ssl_.get());
        completed.sessionReused = SSL_session_reused(ssl_.get());
        context.fireUserInboundEventTriggered(std::move(completed));
        if (state_ == State::active && flushRequested_) {
            flushRequested_ = false;
            encryptPending(context);
            context.flush();
        }
        return state_ == State::active;
    }
    const int error = SSL_get_error(ssl_.get(), result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        writeCiphertext(context, true);
        return false;
    }
    // Send the alert that explains the failure before reporting it.
    writeCiphertext(context, true);
    const auto reason = ERR_GET_REASON(ERR_peek_error());
    const long verification = SSL_get_verify_result(ssl_.get());
    if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED && verification != X509_V_OK) {
        ERR_clear_error();
        fail(context, tlsError(TLSError::Code::certificateVerificationFailed, X509_verify_cert_error_string(verification)));
    } else {
        fail(context, tlsError(TLSError::Code::handshakeFailed, takeTLSLibraryErrors()));
    }
    return false;
}

void TLSHandler::readPlaintext(ChannelHandlerContext& context) {
    for (;;) {
        auto buffer = ByteBuffer::allocate(kPlaintextBufferSize);
        auto space = buffer.writableSpan(kPlaintextBufferSize);
        std::size_t filled = 0;
        int result = 0;
        // Several records fill one buffer, so small records do not make
        // small reads downstream.
        while (filled < space.size()) {
            result = SSL_read(ssl_.get(), space.data() + filled, int(space.size() - filled));
            if (result <= 0) break;
            filled += std::size_t(result);
        }
        // Read the outcome before handing the bytes on: a handler that answers
        // at once runs SSL_write, which replaces the error state.
        const int error = result > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), result);
        const bool failed = error != SSL_ERROR_NONE && error != SSL_ERROR_WANT_READ &&
                            error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_ZERO_RETURN;
        std::string failure = failed ? takeTLSLibraryErrors() : std::string();
        if (filled > 0) {
            buffer.moveWriterIndex(filled);
            context.fireChannelRead(std::move(buffer));
            if (state_ == State::closed) return;
        }
        if (error == SSL_ERROR_NONE) continue;  // the buffer filled up; there may be more
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
        if (error == SSL_ERROR_ZERO_RETURN) {
            receivedCloseNotify(context);
            return;
        }
        fail(context, tlsError(TLSError::Code::readFailed, std::move(failure)));
        return;
    }
}

void TLSHandler::receivedCloseNotify(ChannelHandlerContext& context) {
    closeNotifyReceived_ = true;
    if (!closeNotifySent_) {
        closeNotifySent_ = true;
        SSL_shutdown(ssl_.get());
        writeCiphertext(context, true);
    }
    state_ = State::closed;
    context.close();
}

void TLSHandler::write(ChannelHandlerContext&, AnyMessage data, Promise<void> promise) {
    if (state_ == State::closed || closeNotifySent_) {
        promise.fail(std::make_exception_ptr(ChannelError(ChannelError::Code::ioOnClosedChannel)));
        return;
    }
    auto* buffer = data.getIf<ByteBuffer>();
    if (!buffer) {
        promise.fail(std::make_exception_ptr(MessageTypeMismatch(typeid(ByteBuffer).name(), data.typeName())));
        return;
    }
    pending_.push_back(PendingWrite{std::move(*buffer), std::move(promise)});
}

void TLSHandler::flush(ChannelHandlerContext& context) {
    if (state_ == State::active) {
        encryptPending(context);
        context.flush();
    } else {
        flushRequested_ = true;  // after the handshake
    }
}

void TLSHandler::encryptPending(ChannelHandlerContext& context) {
    while (!pending_.empty() && state_ == State::active) {
        // Writes that fit one record together (a head, a short body, an end)
        // are sealed as one: a seal and a record fewer for each, on both ends.
        std::size_t count = 1;
        std::size_t total = pending_.front().buffer.readableBytes();
        while (count < pending_.size() && total + pending_[count].buffer.readableBytes() <= kMaximumRecordSize) {
            total += pending_[count].buffer.readableBytes();
            ++count;
        }
        std::span<const std::uint8_t> plaintext = pending_.front().buffer.readableSpan();
        if (count > 1) {
            coalesced_.clear();
            for (std::size_t i = 0; i < count; ++i) {
                const auto part = pending_[i].buffer.readableSpan();
                coalesced_.insert(coalesced_.end(), part.begin(), part.end());
            }
            plaintext = coalesced_;
        }
        const int result = plaintext.empty() ? 1 : SSL_write(ssl_.get(), plaintext.data(), int(plaintext.size()));
        std::vector<Promise<void>> promises;
        promises.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            promises.push_back(std::move(pending_.front().promise));
            pending_.pop_front();
        }
        if (result <= 0) {
            auto error = tlsError(TLSError::Code::writeFailed, takeTLSLibraryErrors());
            for (auto& promise : promises) promise.fail(error);
            fail(context, error);
            return;
        }
        // The first promise rides with the record; the others follow it as
        // empty writes, so each completes once the record has left.
        context.write(takeCiphertext(), std::move(promises.front()));
        for (std::size_t i = 1; i < count; ++i) {
            if (promises[i]) context.write(ByteBuffer(), std::move(promises[i]));
        }
    }
}

ByteBuffer TLSHandler::takeCiphertext() {
    const std::size_t pending = BIO_ctrl_pending(output_);
    if (pending == 0) return ByteBuffer();
    auto buffer = ByteBuffer::allocate(pending);
    auto space = buffer.writableSpan(pending);
    const int read = BIO_read(output_, space.data(), int(pending));
    if (read > 0) buffer.moveWriterIndex(std::size_t(read));
    return buffer;
}

void TLSHandler::writeCiphertext(ChannelHandlerContext& context, bool flush) {
    auto ciphertext = takeCiphertext();
    if (ciphertext.empty()) return;
    context.write(std::move(ciphertext));
    if (flush) context.flush();
}

void TLSHandler::close(ChannelHandlerContext& context, CloseMode mode, Promise<void> promise) {
    if (mode == CloseMode::lingering) {
        // What was written goes, then close_notify; the socket sends them
        // before it shuts its output and lingers.
        if (state_ == State::active && !closeNotifySent_) {
            encryptPending(context);
            state_ = State::closing;
            closeNotifySent_ = true;
            SSL_shutdown(ssl_.get());
            writeCiphertext(context, true);
        } else if (state_ != State::closed && state_ != State::active && state_ != State::closing) {
            failPending(std::make_exception_ptr(ChannelError(ChannelError::Code::ioOnClosedChannel)));
        }
        context.close(mode, std::move(promise));
        return;
    }
    if (mode == CloseMode::input || closeNotifySent_ || (state_ != State::active && state_ != State::closing)) {
        if (mode != CloseMode::input && state_ != State::closed && state_ != State::active) {
            failPending(std::make_exception_ptr(ChannelError(ChannelError::Code::ioOnClosedChannel)));
        }
        context.close(mode, std::move(promise));
        return;
    }
    // What was written goes first, then close_notify; the socket closes once
    // that has left, or after a grace period when the peer does not read.
    encryptPending(context);
    state_ = State::closing;
    closeNotifySent_ = true;
    SSL_shutdown(ssl_.get());
    auto sent = context.eventLoop().makePromise<void>();
    auto contextRef = context.shared_from_this();
    auto closed = std::make_shared<bool>(false);
    auto closeOnce = [contextRef, mode, promise, closed] {
        if (*closed) return;
        *closed = true;
        contextRef->close(mode, promise);
    };
    auto timeout = context.eventLoop().scheduleTask(kCloseNotifyTimeout, closeOnce);
    sent.future().whenComplete([closeOnce, timeout](const Result<void>&) mutable {
        timeout.cancel();
        closeOnce();
    });
    context.write(takeCiphertext(), sent);
    context.flush();
}

void TLSHandler::fail(ChannelHandlerContext& context, std::exception_ptr error) {
    if (state_ == State::closed) return;
    state_ = State::closed;
    failPending(error);
    context.fireErrorCaught(error);
    context.close();
}

void TLSHandler::failPending(std::exception_ptr error) {
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& write : pending) write.promise.fail(error);
}

// Roles -----------------------------------------------------------------------------

TLSServerHandler::TLSServerHandler(std::shared_ptr<TLSContext> context) : TLSHandler(std::move(context), false) {}

TLSClientHandler::TLSClientHandler(std::shared_ptr<TLSContext> context, std::optional<std::string> serverHostname)
    : TLSHandler(context, true) {
    if (!serverHostname) return;
    if (!isValidServerNameIndication(*serverHostname)) {
        throw TLSError(TLSError::Code::invalidServerName, *serverHostname);
    }
    SSL_set_tlsext_host_name(ssl(), serverHostname->c_str());
    if (context->configuration().certificateVerification == CertificateVerification::fullVerification) {
        auto* parameters = SSL_get0_param(ssl());
        X509_VERIFY_PARAM_set1_host(parameters, serverHostname->data(), serverHostname->size());
    }
    requestedServerName_ = std::move(serverHostname);
}

TLSClientHandler::TLSClientHandler(AddressTag, std::shared_ptr<TLSContext> context, const std::string& address)
    : TLSHandler(context, true) {
    if (!isIPLiteral(address)) throw TLSError(TLSError::Code::invalidServerName, "not an IP address: " + address);
    if (context->configuration().certificateVerification == CertificateVerification::fullVerification &&
        !X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl()), address.c_str())) {
        throw TLSError(TLSError::Code::invalidServerName, "not an IP address: " + address);
    }
}

void TLSClientHandler::resumeSessionsUnder(std::string key) {
    if (key.empty() || !tlsContext()->configuration().cachesClientSessions) return;
    sessionKey_ = std::move(key);
    SSL_set_ex_data(ssl(), tlsSessionKeyIndex(), &sessionKey_);
    if (auto session = tlsContext()->cachedSession(sessionKey_)) SSL_set_session(ssl(), session.get());
}

std::shared_ptr<TLSClientHandler> TLSClientHandler::forIPAddress(std::shared_ptr<TLSContext> context,
                                                                 const std::string& address) {
    return std::make_shared<TLSClientHandler>(AddressTag{}, std::move(context), address);
}

std::shared_ptr<TLSClientHandler> TLSClientHandler::forHost(std::shared_ptr<TLSContext> context,
                                                            const std::string& host) {
    std::string_view trimmed = host;
    if (trimmed.size() > 2 && trimmed.front() == '[' && trimmed.back() == ']') trimmed = trimmed.substr(1, trimmed.size() - 2);
    if (isIPLiteral(trimmed)) return forIPAddress(std::move(context), std::string(trimmed));
    return std::make_shared<TLSClientHandler>(std::move(context), host);
}

}  // namespace vyre
