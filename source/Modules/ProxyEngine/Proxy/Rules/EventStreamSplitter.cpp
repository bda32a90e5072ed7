#include "ProxyEngine/Proxy/Rules/EventStreamSplitter.hpp"

#include <algorithm>

#include "ProxyEngine/Body/ContentEncodingDecoder.hpp"

namespace vyre {

namespace {

struct Separator {
    std::size_t length = 0;  // 0: none starts here
    bool undecided = false;  // the bytes that would tell have not arrived
};

// Whether a separator starts at `at`.
Separator separatorAt(std::string_view text, std::size_t at) {
    const std::size_t left = text.size() - at;
    if (text[at] == '\n') {
        if (left < 2) return {0, true};
        return {text[at + 1] == '\n' ? std::size_t(2) : 0, false};
    }
    // A CR.
    if (left < 2) return {0, true};
    if (text[at + 1] == '\r') return {2, false};
    if (text[at + 1] != '\n') return {0, false};
    if (left < 3) return {0, true};
    if (text[at + 2] != '\r') return {0, false};
    if (left < 4) return {0, true};
    return {text[at + 3] == '\n' ? std::size_t(4) : 0, false};
}

}  // namespace

void EventStreamSplitter::append(std::string_view bytes, const Emit& emit) {
    buffer_.append(bytes);
    cut(emit, false);
}

void EventStreamSplitter::finish(const Emit& emit) { cut(emit, true); }

std::size_t EventStreamSplitter::firstEvent(std::string_view rest, std::size_t& at) const {
    if (unit_ == Unit::line) {
        const auto lineFeed = rest.find('\n', at);
        if (lineFeed == std::string_view::npos) {
            at = rest.size();
            return 0;
        }
        return lineFeed + 1;
    }
    std::size_t nextLineFeed = rest.find('\n', at);
    std::size_t nextCarriageReturn = rest.find('\r', at);
    for (;;) {
        at = std::min(nextLineFeed, nextCarriageReturn);
        if (at == std::string_view::npos) {
            at = rest.size();
            return 0;
        }
        const auto separator = separatorAt(rest, at);
        if (separator.length > 0) return at + separator.length;
        if (separator.undecided) return 0;
        if (at == nextLineFeed) {
            nextLineFeed = rest.find('\n', at + 1);
        } else {
            nextCarriageReturn = rest.find('\r', at + 1);
        }
    }
}

void EventStreamSplitter::cut(const Emit& emit, bool atEnd) {
    using ContentEncodingDecoder::DecodeError;
    while (start_ < buffer_.size()) {
        const std::string_view rest(buffer_.data() + start_, buffer_.size() - start_);
        std::size_t at = scanned_ - start_;
        std::size_t eventLength = firstEvent(rest, at);
        if (eventLength == 0) {
            scanned_ = start_ + at;
            if (!atEnd) {
                if (rest.size() > maximumEventSize_) throw DecodeError::outputSizeLimitExceeded();
                break;
            }
            eventLength = rest.size();
        }
        if (eventLength > maximumEventSize_) throw DecodeError::outputSizeLimitExceeded();
        start_ += eventLength;
        scanned_ = start_;
        emit(rest.substr(0, eventLength));
    }
    // Keeps the held bytes at the front once most of the buffer is spent.
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = scanned_ = 0;
    } else if (start_ > 4096 && start_ * 2 > buffer_.size()) {
        buffer_.erase(0, start_);
        scanned_ -= start_;
        start_ = 0;
    }
}

}  // namespace vyre
