#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ProxyEngine/Body/ContentEncodingDecoder.hpp"
#include "ProxyEngine/Proxy/Rules/EventStreamSplitter.hpp"

using namespace vyre;

namespace {

struct Outcome {
    std::vector<std::string> events;
    bool failed = false;
};

// Fed in pieces of `pieceSize` bytes (0: all at once), then finished.
Outcome split(std::string_view stream, std::size_t pieceSize, std::size_t maximum,
              EventStreamSplitter::Unit unit = EventStreamSplitter::Unit::event) {
    EventStreamSplitter splitter(maximum, unit);
    Outcome outcome;
    const auto collect = [&](std::string_view event) { outcome.events.emplace_back(event); };
    if (pieceSize == 0) pieceSize = stream.size() + 1;
    try {
        for (std::size_t offset = 0; offset < stream.size(); offset += pieceSize) {
            splitter.append(stream.substr(offset, pieceSize), collect);
        }
        splitter.finish(collect);
    } catch (const ContentEncodingDecoder::DecodeError& error) {
        EXPECT_EQ(error.kind(), ContentEncodingDecoder::DecodeError::Kind::outputSizeLimitExceeded);
        outcome.failed = true;
    }
    return outcome;
}

}  // namespace

TEST(EventStreamSplitter, EachEventEndsAfterTheSeparatorThatStartsFirst) {
    const std::size_t mebibyte = EventStreamSplitter::kDefaultMaximumEventSize;
    struct Case {
        std::string label;
        std::string stream;
        std::size_t maximum;
        std::vector<std::string> events;  // before a failure
        bool fails;
    };
    const std::vector<Case> cases = {
        {"line feeds", "data: alpha\n\ndata: beta\n\n", mebibyte, {"data: alpha\n\n", "data: beta\n\n"}, false},
        {"CR LF pairs", "id: 1\r\ndata: a\r\n\r\nb\r\n\r\n", mebibyte, {"id: 1\r\ndata: a\r\n\r\n", "b\r\n\r\n"}, false},
        {"CR CR starts before LF LF", "x\r\r\n\n", mebibyte, {"x\r\r", "\n\n"}, false},
        {"the last event needs no separator", "a\nb\n\nc", mebibyte, {"a\nb\n\n", "c"}, false},
        {"a separator never completed", "x\r\n\r", mebibyte, {"x\r\n\r"}, false},
        {"nothing", "", mebibyte, {}, false},
        {"an event of exactly the maximum", "12345678\n\nok\n\n", 10, {"12345678\n\n", "ok\n\n"}, false},
        {"an event one byte longer", "ok\n\n123456789\n\n", 10, {"ok\n\n"}, true},
        {"too much without a separator", "ok\n\n" + std::string(11, 'x'), 10, {"ok\n\n"}, true},
        {"a whole mebibyte event", std::string(mebibyte - 2, 'x') + "\n\n", mebibyte,
         {std::string(mebibyte - 2, 'x') + "\n\n"}, false},
        {"one byte past a mebibyte", std::string(mebibyte + 1, 'x'), mebibyte, {}, true},
    };
    for (const auto& [label, stream, maximum, events, fails] : cases) {
        for (const std::size_t pieceSize : {std::size_t(0), std::size_t(1), std::size_t(3)}) {
            if (pieceSize == 1 && stream.size() > 4096) continue;
            SCOPED_TRACE(label + ", pieces of " + std::to_string(pieceSize));
            const auto outcome = split(stream, pieceSize, maximum);
            EXPECT_EQ(outcome.events, events);
            EXPECT_EQ(outcome.failed, fails);
        }
    }
}

TEST(EventStreamSplitter, EachLineEndsAfterItsLineFeed) {
    struct Case {
        std::string label;
        std::string stream;
        std::size_t maximum;
        std::vector<std::string> lines;  // before a failure
        bool fails;
    };
    const std::vector<Case> cases = {
        {"line feeds", "{\"a\":1}\n{\"b\":2}\n", 64, {"{\"a\":1}\n", "{\"b\":2}\n"}, false},
        {"a CR stays with its line", "a\r\nb\r\n", 64, {"a\r\n", "b\r\n"}, false},
        {"a CR alone ends nothing", "a\rb\n", 64, {"a\rb\n"}, false},
        {"blank lines are lines", "\n\na\n", 64, {"\n", "\n", "a\n"}, false},
        {"the last line needs no line feed", "a\nb", 64, {"a\n", "b"}, false},
        {"a line of exactly the maximum", "123456789\nok\n", 10, {"123456789\n", "ok\n"}, false},
        {"a line one byte longer", "ok\n1234567890\n", 10, {"ok\n"}, true},
        {"too much without a line feed", "ok\n" + std::string(11, 'x'), 10, {"ok\n"}, true},
    };
    for (const auto& [label, stream, maximum, lines, fails] : cases) {
        for (const std::size_t pieceSize : {std::size_t(0), std::size_t(1), std::size_t(3)}) {
            SCOPED_TRACE(label + ", pieces of " + std::to_string(pieceSize));
            const auto outcome = split(stream, pieceSize, maximum, EventStreamSplitter::Unit::line);
            EXPECT_EQ(outcome.events, lines);
            EXPECT_EQ(outcome.failed, fails);
        }
    }
}
