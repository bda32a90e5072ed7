#include <gtest/gtest.h>

#include "FoundationTestSupport.hpp"
#include "GzipTestSupport.hpp"
#include "MainTaskRunner.hpp"
#include "ManualSleepClock.hpp"
#include "VyreFoundation/Client/UnavailableCoreClient.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "VyreFoundation/Variables/VariableSend.hpp"

namespace vyre {
namespace {

using namespace std::chrono_literals;
using SendCaptureKind = VariableCapture::Kind;
using VariableSend::Outcome;
using testing::runOnMain;

TrafficBodies bodies(ConnectionState state, HeaderPairs headers, std::optional<std::string> body, std::optional<std::int64_t> status = 200) {
    TrafficBodies result;
    result.row.connectionState = state;
    result.row.statusCode = status;
    result.row.responseHeaders = std::move(headers);
    if (body) result.responseBody = SharedBytes(*body);
    return result;
}

RepeatableRequest requestWith(std::vector<VariableCapture> captures) {
    RepeatableRequest request;
    request.method = "POST";
    request.urlString = "https://api.example.com/login?env={{env}}";
    request.headers = {{"X-Env", "{{env}}"}};
    request.captures = std::move(captures);
    return request;
}

TEST(VariableSend, SendsWithVariablesThenEvaluates) {
    const std::vector<VariableCapture> captures = {
        {UUID::random(), " token ", SendCaptureKind::jsonPath, "$.access_token"},
        {UUID::random(), "to ken", SendCaptureKind::jsonPath, "$.access_token"},   // not a name: no result
        {UUID::random(), "a/b", SendCaptureKind::header, "X"},                     // not a name: no result
        {UUID::random(), "session", SendCaptureKind::cookie, "sid"},
        {UUID::random(), "token", SendCaptureKind::header, "X-Token"},             // a later rule of the same variable
        {UUID::random(), "missing", SendCaptureKind::header, "X-None"},
        {UUID::random(), "blank", SendCaptureKind::header, " "},                   // no expression: no result
    };
    CapturedResponse response;
    response.headers = {{"Set-Cookie", "sid=s1; Path=/"}, {"X-Token", "from-header"}};
    response.body = SharedBytes(std::string(R"({"access_token":"from-body"})"));

    std::optional<RepeatableRequest> sent;
    int responseCalls = 0;
    const Outcome outcome = runOnMain(VariableSend::send(
        requestWith(captures), {{"env", "staging\r\n"}},
        [&](RepeatableRequest request) -> Task<std::optional<std::string>> {
            sent = std::move(request);
            co_return std::nullopt;
        },
        [&]() -> Task<std::optional<CapturedResponse>> {
            ++responseCalls;
            co_return response;
        }));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->urlString, "https://api.example.com/login?env=staging\r\n");
    EXPECT_EQ(sent->headers.front().value, "staging");
    EXPECT_EQ(responseCalls, 1);
    EXPECT_EQ(outcome.failure, std::nullopt);
    EXPECT_EQ(outcome.found, (RequestVariableValues{{"token", "from-header"}, {"session", "s1"}}));
    EXPECT_EQ(outcome.results,
              (std::vector<CaptureResult>{{"token", true}, {"session", true}, {"token", true}, {"missing", false}}));
    EXPECT_EQ(outcome.storeFailure, std::nullopt);
}

TEST(VariableSend, FailuresAndRequestsWithoutRules) {
    int responseCalls = 0;
    const VariableSend::Response response = [&]() -> Task<std::optional<CapturedResponse>> {
        ++responseCalls;
        co_return std::nullopt;
    };
    const auto failing = [](RepeatableRequest) -> Task<std::optional<std::string>> { co_return "Enter a valid HTTP or HTTPS URL."; };
    const auto succeeding = [](RepeatableRequest) -> Task<std::optional<std::string>> { co_return std::nullopt; };

    const auto failed = runOnMain(VariableSend::send(requestWith({{UUID::random(), "t", SendCaptureKind::header, "X"}}), {}, failing, response));
    EXPECT_EQ(failed, (Outcome{"Enter a valid HTTP or HTTPS URL.", {}, {}, std::nullopt}));
    const auto noRules = runOnMain(VariableSend::send(requestWith({{UUID::random(), "t t", SendCaptureKind::header, "X"}}), {}, succeeding, response));
    EXPECT_EQ(noRules, Outcome{});
    EXPECT_EQ(responseCalls, 0);

    const auto noResponse = runOnMain(VariableSend::send(requestWith({{UUID::random(), "t", SendCaptureKind::header, "X"}}), {}, succeeding, response));
    EXPECT_EQ(noResponse.results, (std::vector<CaptureResult>{{"t", false}}));
    EXPECT_TRUE(noResponse.found.empty());
    EXPECT_EQ(responseCalls, 1);
}

TEST(VariableSend, CapturedResponseFromBodies) {
    EXPECT_EQ(VariableSend::capturedResponse(bodies(ConnectionState::breakpointed, {}, "x")), std::nullopt);
    EXPECT_EQ(VariableSend::capturedResponse(bodies(ConnectionState::responseHeaderReceived, {}, "x")), std::nullopt);

    const auto failed = VariableSend::capturedResponse(bodies(ConnectionState::failed, {}, std::nullopt, std::nullopt));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->statusCode, std::nullopt);
    EXPECT_TRUE(failed->headers.empty());
    EXPECT_EQ(failed->body, std::nullopt);

    const std::string json = R"({"id":"ord_1"})";
    const auto gzip = VariableSend::capturedResponse(
        bodies(ConnectionState::completed, {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}}, testing::gzip(json)));
    ASSERT_TRUE(gzip);
    EXPECT_EQ(gzip->body->view(), json);
    EXPECT_EQ((VariableCapture{UUID::random(), "id", SendCaptureKind::jsonPath, "$.id"}).value(*gzip), "ord_1");

    const auto unsupported = VariableSend::capturedResponse(
        bodies(ConnectionState::completed, {{"Content-Encoding", "compress"}}, std::string("\x1f\x9d raw", 6)));
    EXPECT_EQ(unsupported->body->view(), std::string_view("\x1f\x9d raw", 6));
    const auto broken = VariableSend::capturedResponse(bodies(ConnectionState::completed, {{"Content-Encoding", "gzip"}}, "not gzip"));
    EXPECT_EQ(broken->body->view(), "not gzip");

    // Rewritten by response rules: the modified status, headers and body.
    auto rewritten = bodies(ConnectionState::completed, {{"X-Token", "original"}}, "original");
    rewritten.row.modifiedResponse = ModifiedResponse{418, "I'm a teapot", {{"X-Token", "rewritten"}}, std::nullopt};
    rewritten.modifiedResponseBody = SharedBytes(std::string("rewritten"));
    const auto modified = VariableSend::capturedResponse(rewritten);
    EXPECT_EQ(modified->statusCode, 418);
    EXPECT_EQ(modified->headers, (std::vector<OrderedRequestHeader>{{"X-Token", "rewritten"}}));
    EXPECT_EQ(modified->body->view(), "rewritten");
}

TEST(VariableSend, WaitsForTheCapturedResponse) {
    auto& main = MainExecutor::shared();
    main.adoptCurrentThread();
    const auto clock = std::make_shared<testing::ManualSleepClock>();
    const UUID id = UUID::random();
    int asked = 0;
    std::optional<TrafficBodies> available;
    const VariableSend::Bodies provider = [&](UUID asking) -> Task<std::optional<TrafficBodies>> {
        EXPECT_EQ(asking, id);
        ++asked;
        co_return available;
    };

    // A zero time-out still asks once.
    EXPECT_EQ(runOnMain(VariableSend::capturedResponse(id, provider, 0s, clock)), std::nullopt);
    EXPECT_EQ(asked, 1);

    // Polled every 50 ms until the exchange completes.
    asked = 0;
    available = bodies(ConnectionState::requestSent, {}, std::nullopt);
    std::optional<std::optional<CapturedResponse>> result;
    auto task = spawnOnMain([&]() -> Task<void> { result = co_await VariableSend::capturedResponse(id, provider, 5s, clock); });
    main.drain();
    EXPECT_EQ(asked, 1);
    clock->advance(50ms);
    main.drain();
    EXPECT_EQ(asked, 2);
    available = bodies(ConnectionState::completed, {}, "done");
    clock->advance(50ms);
    main.drain();
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)->body->view(), "done");
    EXPECT_EQ(asked, 3);

    // Gives up after the time-out, and at once when cancelled.
    available = bodies(ConnectionState::requestSent, {}, std::nullopt);
    result.reset();
    task = spawnOnMain([&]() -> Task<void> { result = co_await VariableSend::capturedResponse(id, provider, 120ms, clock); });
    main.drain();
    for (int i = 0; i < 3 && !result; ++i) {
        clock->advance(50ms);
        main.drain();
    }
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::nullopt);

    result.reset();
    task = spawnOnMain([&]() -> Task<void> { result = co_await VariableSend::capturedResponse(id, provider, 1h, clock); });
    main.drain();
    task.cancel();
    ASSERT_TRUE(main.runUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, std::nullopt);
}

TEST(VariableSend, AsksTheCoreClientForBodies) {
    // The unavailable client holds no transaction: nothing, after one question.
    UnavailableCoreClient client;
    const auto clock = std::make_shared<testing::ManualSleepClock>();
    EXPECT_EQ(runOnMain(VariableSend::capturedResponse(UUID::random(), client, 0s, clock)), std::nullopt);
}

TEST(CaptureResult, JSONForm) {
    EXPECT_EQ(encodeJSON(CaptureResult{"token", true}), R"({"variable":"token","found":true})");
    EXPECT_EQ(testing::roundTrip(CaptureResult{"t", false}), (CaptureResult{"t", false}));
}

}  // namespace
}  // namespace vyre
