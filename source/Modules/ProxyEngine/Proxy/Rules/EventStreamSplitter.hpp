#pragma once

// Cuts the decoded body of a server-sent event stream into events as its
// bytes arrive. An event ends after the first separator found in it, the
// separator included: LF LF, CR LF CR LF or CR CR, whichever starts first.
// At most one incomplete event is held; an event (or a run of bytes without
// a separator) longer than the maximum fails with DecodeError
// outputSizeLimitExceeded. One splitter serves one stream on one thread.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vyre {

class EventStreamSplitter {
public:
    static constexpr std::size_t kDefaultMaximumEventSize = std::size_t(1) << 20;

    // Each complete event, valid during the call only.
    using Emit = std::function<void(std::string_view event)>;

    explicit EventStreamSplitter(std::size_t maximumEventSize = kDefaultMaximumEventSize)
        : maximumEventSize_(maximumEventSize) {}

    // Appends bytes and hands on every event they complete.
    void append(std::string_view bytes, const Emit& emit);
    // At the end of the stream: the bytes left over as the last event (none
    // when nothing is left).
    void finish(const Emit& emit);

    std::size_t bufferedBytes() const { return buffer_.size() - start_; }

private:
    void cut(const Emit& emit, bool atEnd);

    std::size_t maximumEventSize_;
    std::string buffer_;
    std::size_t start_ = 0;    // the first byte not yet handed on
    std::size_t scanned_ = 0;  // no separator starts in [start_, scanned_)
};

}  // namespace vyre
