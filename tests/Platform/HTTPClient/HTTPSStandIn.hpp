#pragma once

// A local HTTPS server on 127.0.0.1 for the tests of outbound requests: its
// certificate comes from a test root that only the clients made with
// `clientConfiguration()` trust. It records every request and answers each
// with the next scripted status (200 once the script is used up), or holds
// the answers until released.

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Channels/ChannelTestSupport.hpp"
#include "Platform/Channels/TestCertificates.hpp"
#include "Platform/HTTPClient/HTTPClient.hpp"

namespace vyre::testing {

class HTTPSStandIn {
public:
    struct Request {
        HTTPRequestHead head;
        std::string body;
    };
    // What one answer is: a status with a body, or closing without an answer.
    struct Answer {
        int status = 200;
        std::string body;
        bool closeWithoutAnswer = false;
    };

    explicit HTTPSStandIn(EventLoopGroup& group) : state_(std::make_shared<State>()) {
        const auto leaf = authority_.issue("localhost", "DNS:localhost,IP:127.0.0.1");
        auto context = TLSContext::makeServer(authority_.serverConfiguration(leaf));
        ServerBootstrap bootstrap(group);
        bootstrap.childChannelInitializer([context, state = state_](const ChannelPtr& channel) {
            channel->pipeline().addHandlersSync({std::make_shared<TLSServerHandler>(context),
                                                 std::make_shared<HTTPResponseEncoder>(),
                                                 std::make_shared<HTTPRequestDecoder>(),
                                                 std::make_shared<Responder>(state)});
        });
        server_ = waitFor(bootstrap.bind("127.0.0.1", 0));
    }
    ~HTTPSStandIn() {
        release();
        server_->close();
    }

    std::uint16_t port() const { return server_->localAddress()->port(); }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port()) + path; }
    const TestCertificateAuthority& authority() const { return authority_; }

    // A client that trusts the test root only.
    HTTPClient::Configuration clientConfiguration() const {
        HTTPClient::Configuration configuration;
        configuration.tls = authority_.clientConfiguration();
        configuration.timeout = std::chrono::seconds(10);
        return configuration;
    }

    void script(std::vector<Answer> answers) {
        std::lock_guard lock(state_->signal.mutex());
        state_->script.assign(answers.begin(), answers.end());
    }
    void scriptStatuses(const std::vector<int>& statuses) {
        std::vector<Answer> answers;
        for (int status : statuses) answers.push_back({status, {}, false});
        script(std::move(answers));
    }
    // While holding, requests are recorded but not answered.
    void hold() {
        std::lock_guard lock(state_->signal.mutex());
        state_->holding = true;
    }
    void release() {
        std::vector<std::function<void()>> held;
        {
            std::lock_guard lock(state_->signal.mutex());
            state_->holding = false;
            held.swap(state_->held);
        }
        for (auto& answer : held) answer();
    }

    std::vector<Request> requests() const {
        std::lock_guard lock(state_->signal.mutex());
        return state_->requests;
    }
    bool waitForRequests(std::size_t count) {
        return state_->signal.waitUntil([&] { return state_->requests.size() >= count; });
    }

private:
    struct State {
        Signal signal;
        std::vector<Request> requests;
        std::deque<Answer> script;
        bool holding = false;
        std::vector<std::function<void()>> held;
    };

    class Responder final : public ChannelInboundHandler {
    public:
        explicit Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}

        void channelRead(ChannelHandlerContext& context, AnyMessage data) override {
            auto part = data.take<HTTPServerRequestPart>();
            if (part.isHead()) {
                request_ = Request{part.head(), {}};
            } else if (part.isBody()) {
                request_.body.append(part.body().readableView());
            } else {
                Answer answer;
                bool holding = false;
                auto channel = context.channel().shared_from_this();
                // Held in the step that records the request, so a release that
                // follows the request's arrival always finds its answer.
                state_->signal.update([&] {
                    state_->requests.push_back(request_);
                    if (!state_->script.empty()) {
                        answer = state_->script.front();
                        state_->script.pop_front();
                    }
                    holding = state_->holding;
                    if (holding) state_->held.push_back(answering(channel, answer));
                });
                if (!holding) answering(channel, answer)();
            }
        }
        void errorCaught(ChannelHandlerContext& context, std::exception_ptr) override { context.close(); }

    private:
        static std::function<void()> answering(ChannelPtr channel, Answer answer) {
            return [channel = std::move(channel), answer = std::move(answer)] {
                channel->eventLoop().execute([channel, answer] { respond(channel, answer); });
            };
        }
        static void respond(const ChannelPtr& channel, const Answer& answer) {
            if (answer.closeWithoutAnswer) {
                channel->close();
                return;
            }
            HTTPResponseHead head{HTTPVersion::http1_1(), answer.status, {}};
            head.headers.add("Content-Length", std::to_string(answer.body.size()));
            head.headers.add("Connection", "close");
            if (answer.status >= 300 && answer.status < 400) head.headers.add("Location", "/elsewhere");
            channel->write(HTTPServerResponsePart(std::move(head)));
            if (!answer.body.empty()) channel->write(HTTPServerResponsePart(ByteBuffer(answer.body)));
            channel->writeAndFlush(HTTPServerResponsePart(HTTPEnd{}));
            channel->close();
        }

        std::shared_ptr<State> state_;
        Request request_;
    };

    TestCertificateAuthority authority_;
    std::shared_ptr<State> state_;
    ChannelPtr server_;
};

}  // namespace vyre::testing
