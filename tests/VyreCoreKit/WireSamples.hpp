#pragma once

// Realistic, fixed values of the types the core wire carries, and helpers
// that frame and unframe them. Fixed ids and dates keep frames byte-stable.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "VyreCoreKit/Wire/PayloadFrameCoder.hpp"

namespace vyre::testing {

inline UUID id(std::string_view text) { return *UUID::parse(text); }
inline SharedBytes wireBytes(std::string_view text) { return SharedBytes::copying(text); }
inline URL url(std::string_view text) { return *URL::parse(text); }

inline const UUID kTransaction = id("1E0C6F4A-2B7D-4C1E-9F3A-5D8B7A6C4E21");
inline const UUID kRule = id("7A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9");
inline const UUID kSpace = id("C0FFEE00-1234-4ABC-8DEF-0123456789AB");
inline const UUID kInterception = id("0BADF00D-5EED-4A11-8B0B-CAFEBABE0001");
inline const Date kStart{789012345.25};

inline TrafficRow sampleRow() {
    TrafficRow row;
    row.id = kTransaction;
    row.sequenceNumber = 42;
    row.startTime = kStart;
    row.method = "POST";
    row.url = url("https://api.example.com/v1/orders?page=2");
    row.host = "api.example.com";
    row.requestHeaders = HeaderPairs{{"Content-Type", "application/json"}, {"Authorization", "Bearer abc"}};
    row.requestSize = 27;
    row.hasRequestBody = true;
    row.statusCode = 201;
    row.statusMessage = "Created";
    row.responseHeaders = HeaderPairs{{"Content-Type", "application/json"}};
    row.responseSize = 15;
    row.hasResponseBody = true;
    row.requestSentTime = Date{789012345.5};
    row.firstByteTime = Date{789012345.75};
    row.completionTime = Date{789012346.0};
    row.isHTTPS = true;
    row.connectionState = ConnectionState::completed;
    row.contentType = ContentType(ContentType::Kind::json);
    row.clientAddress = "127.0.0.1";
    row.clientApp = TrafficClientApp("curl", std::nullopt, "/usr/bin/curl");
    row.highlightColor = HighlightColor::green;
    row.appliedRules = {AppliedRule{kRule, "Mock orders", AppliedRule::Kind::rewrite, AppliedRule::Phase::response}};
    row.modifiedResponse = ModifiedResponse{202, "Accepted", {{"X-Mock", "1"}}, std::nullopt};
    return row;
}

inline TrafficBodies sampleBodies() {
    TrafficBodies bodies;
    bodies.version = 9;
    bodies.row = sampleRow();
    bodies.requestBody = wireBytes(R"({"item":"book","qty":1})");
    bodies.responseBody = wireBytes(R"({"id":"o-1"})");
    bodies.modifiedResponseBody = wireBytes("");
    bodies.webSocketMessages = {WebSocketMessage{id("5E0C6F4A-2B7D-4C1E-9F3A-5D8B7A6C4E22"), Date{789012347.0},
                                                 WebSocketMessage::Direction::received, WebSocketMessage::Opcode::binary,
                                                 wireBytes(std::string_view("\x00\x01\xff", 3))}};
    return bodies;
}

inline BreakpointRule sampleBreakpointRule() {
    return {kRule, true, "Hold checkout", "https://api.example.com/*", "POST", MatchMode::glob, true, false};
}

inline BreakpointInterception sampleInterception() {
    BreakpointInterception interception;
    interception.id = kInterception;
    interception.transactionId = kTransaction;
    interception.createdAt = kStart;
    interception.phase = BreakpointPhase::response;
    interception.matchedRule = sampleBreakpointRule();
    interception.method = "POST";
    interception.url = "https://api.example.com/v1/orders";
    interception.host = "api.example.com";
    interception.headers = {{"Content-Type", "text/plain"}};
    interception.body = wireBytes("held");
    interception.statusCode = 500;
    interception.statusMessage = "Internal Server Error";
    interception.requestHeaders = HeaderPairs{{"Accept", "*/*"}};
    interception.requestBody = wireBytes("q=1");
    return interception;
}

inline ProxyConfiguration sampleConfiguration() {
    return {9090, "0.0.0.0", true, 10 * 1024 * 1024, {"api.example.com", "*.example.org"}, 10};
}

inline ProxyListener sampleListener() {
    return {ProxyEndpoint{"0.0.0.0", 9090}, ProxyEndpoint{"192.168.1.20", 9090}, sampleConfiguration(),
            ProxyCertificate{wireBytes("0\x82\x01\x0a-der")}, 3};
}

inline RepeatableRequest sampleRepeatableRequest() {
    RepeatableRequest request;
    request.id = kTransaction;
    request.source = RepeatableRequest::Source::saved(kRule);
    request.name = "Create order";
    request.method = "POST";
    request.urlString = "https://api.example.com/v1/orders";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = wireBytes(R"({"item":"book"})");
    request.captures = {VariableCapture{kSpace, "orderID", VariableCapture::Kind::jsonPath, "$.id"}};
    return request;
}

inline SpaceRecord sampleSpaceRecord() { return {kSpace, "Checkout team", "#3D5BF2", 2, 789000000.5, true}; }

// The frame of an envelope and the envelope it decodes to.
inline WireFrame frameOf(const CoreEnvelope& envelope) { return PayloadFrameCoder::encode(envelope); }

inline CoreEnvelope decoded(const WireFrame& frame) {
    auto envelope = PayloadFrameCoder::decodeCoreEnvelope(frame);
    if (!envelope) ADD_FAILURE() << "not a core envelope: " << frame.header;
    return envelope ? std::move(*envelope) : CoreEnvelope{};
}

// A frame whose header is `header` and payload `payload`.
inline WireFrame rawFrame(std::string header, std::string payload = {}) { return {std::move(header), std::move(payload)}; }

}  // namespace vyre::testing
