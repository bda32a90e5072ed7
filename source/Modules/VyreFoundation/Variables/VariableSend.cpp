#include "VyreFoundation/Variables/VariableSend.hpp"

#include "Platform/Foundation/Text.hpp"
#include "ProxyEngine/Body/HTTPBodyDecoder.hpp"
#include "ProxyEngine/Body/HTTPBodyText.hpp"
#include "VyreFoundation/Client/CoreClient.hpp"

namespace vyre::VariableSend {

namespace {
constexpr std::int64_t kDecodeLimit = 268'435'456;  // 256 MiB
constexpr auto kPollInterval = std::chrono::milliseconds(50);
}  // namespace

Task<Outcome> send(RepeatableRequest request, RequestVariableValues variables, Send send, Response response) {
    RepeatableRequest filled = RequestVariables::substitute(variables, request);
    if (auto failure = co_await send(std::move(filled))) co_return Outcome{std::move(failure), {}, {}, std::nullopt};
    std::vector<VariableCapture> valid;
    for (const auto& capture : request.captures) {
        if (capture.isValid()) valid.push_back(capture);
    }
    if (valid.empty()) co_return Outcome{};
    const std::optional<CapturedResponse> captured = co_await response();
    co_return evaluate(valid, captured);
}

Outcome evaluate(const std::vector<VariableCapture>& captures, const std::optional<CapturedResponse>& response) {
    Outcome outcome;
    for (const auto& capture : captures) {
        const std::string name(trimWhitespace(capture.variable));
        if (!RequestVariables::isValidName(name) || trimWhitespace(capture.expression).empty()) continue;
        std::optional<std::string> value;
        if (response) value = capture.value(*response);
        if (value) outcome.found[name] = std::move(*value);
        outcome.results.push_back({name, value.has_value()});
    }
    return outcome;
}

std::optional<CapturedResponse> capturedResponse(const TrafficBodies& bodies) {
    const TrafficRow& row = bodies.row;
    if (row.connectionState != ConnectionState::completed && row.connectionState != ConnectionState::failed) return std::nullopt;
    const auto& modified = row.modifiedResponse;
    const HeaderPairs headers = modified ? modified->headers : row.responseHeaders->value_or(HeaderPairs());
    const std::optional<SharedBytes> raw = bodies.modifiedResponseBody ? bodies.modifiedResponseBody : bodies.responseBody;

    std::optional<SharedBytes> body = raw;
    const auto decoded = HTTPBodyDecoder::decode(raw, row.contentType, HTTPBodyText::headerValue("Content-Type", headers),
                                                 HTTPBodyText::headerValue("Content-Encoding", headers), kDecodeLimit);
    if (decoded && (decoded->status.kind == HTTPBodyDecoder::Status::Kind::decoded ||
                    decoded->status.kind == HTTPBodyDecoder::Status::Kind::identity)) {
        body = decoded->renderedData;
    }

    CapturedResponse response;
    response.statusCode = modified ? std::optional(modified->statusCode) : row.statusCode;
    for (const auto& header : headers) response.headers.push_back({header.name, header.value});
    response.body = std::move(body);
    return response;
}

Task<std::optional<CapturedResponse>> capturedResponse(UUID transactionID, Bodies bodies, SleepClock::Duration timeout,
                                                       std::shared_ptr<SleepClock> clock) {
    const auto deadline = clock->now() + timeout;
    while (true) {
        if (const auto found = co_await bodies(transactionID)) {
            if (auto response = capturedResponse(*found)) co_return response;
        }
        if (clock->now() >= deadline) co_return std::nullopt;
        try {
            co_await clock->sleep(clock->now() + kPollInterval);
        } catch (const asio::system_error&) {
            co_return std::nullopt;
        }
    }
}

Task<std::optional<CapturedResponse>> capturedResponse(UUID transactionID, CoreClient& client, SleepClock::Duration timeout,
                                                       std::shared_ptr<SleepClock> clock) {
    return capturedResponse(transactionID, [&client](UUID id) { return client.bodies(id); }, timeout, std::move(clock));
}

}  // namespace vyre::VariableSend
