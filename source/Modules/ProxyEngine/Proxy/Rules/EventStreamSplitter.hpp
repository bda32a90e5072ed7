#pragma once

// Cuts the decoded body of a server-sent event stream into events as its
// bytes arrive. An event ends after the first separator found in it, the
// separator included: LF LF, CR LF CR LF or CR CR, whichever starts first.
// A line-delimited stream (NDJSON, JSON lines) is cut into lines the same
// way, each ending after its LF (a CR before it is part of the line).
// At most one incomplete event or line is held; one (or a run of bytes
// without a separator) longer than the maximum fails with DecodeError
// outputSizeLimitExceeded. One splitter serves one stream on one thread.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vyre {

class EventStreamSplitter {
public:
    static constexpr std::size_t kDefaultMaximumEventSize = std::size_t(1) << 20;

    // What the stream is cut into.
    enum class Unit { event, line };

    // Each complete event (or line), valid during the call only.
    using Emit = std::function<void(std::string_view event)>;

    explicit EventStreamSplitter(std::size_t maximumEventSize = kDefaultMaximumEventSize, Unit unit = Unit::event)
        : maximumEventSize_(maximumEventSize), unit_(unit) {}

    // Appends bytes and hands on every event they complete.
    void append(std::string_view bytes, const Emit& emit);
    // At the end of the stream: the bytes left over as the last event (none
    // when nothing is left).
    void finish(const Emit& emit);

    std::size_t bufferedBytes() const { return buffer_.size() - start_; }
    Unit unit() const { return unit_; }

private:
    void cut(const Emit& emit, bool atEnd);
    // The length of the first event of `rest` (0: none ends in it yet),
    // looking from `at` on; with none, `at` says where one may still start.
    std::size_t firstEvent(std::string_view rest, std::size_t& at) const;

    std::size_t maximumEventSize_;
    Unit unit_;
    std::string buffer_;
    std::size_t start_ = 0;    // the first byte not yet handed on
    std::size_t scanned_ = 0;  // no separator starts in [start_, scanned_)
};

}  // namespace vyre
