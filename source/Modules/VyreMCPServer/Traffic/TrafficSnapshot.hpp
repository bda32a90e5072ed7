#pragma once

// What the MCP traffic tools read instead of the live traffic model: one
// immutable TrafficSnapshot per tool call, taken on the main thread by a
// TrafficSnapshotProvider (the core host in the core), then owned by the call
// and read without locks from any thread. Bodies, URLs, header lists and the
// client application share their storage with the live model, and the list
// of transactions shares its rows with every other snapshot that holds them,
// so taking a snapshot copies nothing that did not change.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/URL.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Body/HTTPBodyText.hpp"
#include "ProxyEngine/Filter/FilterableTransaction.hpp"
#include "ProxyEngine/Filter/TrafficClientIdentification.hpp"
#include "ProxyEngine/Rules/AppliedRule.hpp"
#include "ProxyEngine/Traffic/ContentType.hpp"
#include "ProxyEngine/Traffic/SharedValue.hpp"
#include "ProxyEngine/Traffic/TrafficValueTypes.hpp"

namespace vyre {

class HttpTransaction;

// "about:blank": what a snapshot holds until a URL is given.
const URL& blankURL();
const Shared<URL>& sharedBlankURL();

// How each body of a row reads as searchable text, decided by the first
// search that reads it and kept with the row (in bytes the row had spare),
// so later searches skip the headers' and bytes' examination. Rows are
// shared by threads: the slots are atomic, and two searches deciding the
// same body at once decide the same. A copy starts undecided, as its bodies
// or headers may then be changed.
class BodyTextForms {
public:
    enum Body : unsigned { request = 0, response = 1, modifiedResponse = 2 };

    BodyTextForms() = default;
    BodyTextForms(const BodyTextForms&) {}
    BodyTextForms& operator=(const BodyTextForms&) {
        bits_.store(0, std::memory_order_relaxed);
        return *this;
    }

    // Nothing until decided.
    std::optional<HTTPBodyText::TextForm> get(Body body) const {
        const unsigned slot = (bits_.load(std::memory_order_relaxed) >> (body * 4)) & 0xF;
        if (slot == 0) return std::nullopt;
        return static_cast<HTTPBodyText::TextForm>(slot - 1);
    }
    void set(Body body, HTTPBodyText::TextForm form) const {
        const auto slot = static_cast<std::uint16_t>((static_cast<unsigned>(form) + 1) << (body * 4));
        bits_.fetch_or(slot, std::memory_order_relaxed);
    }

private:
    mutable std::atomic<std::uint16_t> bits_{0};
};

// One captured exchange as the tools see it: a value copy of the live
// transaction (or an entry read from a HAR file). Its larger parts are
// immutable values shared with the live transaction and every copy: one is
// kept for every captured exchange while AI clients read the capture.
struct TransactionSnapshot {
    UUID id;
    std::int64_t sequenceNumber = 0;
    Date startTime;
    std::string method;
    Shared<URL> url = sharedBlankURL();
    Shared<std::string> host;
    Shared<HeaderPairs> requestHeaders;
    std::optional<SharedBytes> requestBody;
    std::int64_t requestSize = 0;
    std::optional<std::int64_t> statusCode;
    std::optional<std::string> statusMessage;
    Shared<std::optional<HeaderPairs>> responseHeaders;
    std::optional<SharedBytes> responseBody;
    std::optional<std::int64_t> responseSize;
    std::optional<Date> requestSentTime;
    std::optional<Date> firstByteTime;
    std::optional<Date> completionTime;
    bool isHTTPS = false;
    ConnectionState connectionState = ConnectionState::connecting;
    // Made by searches, not by the capture.
    BodyTextForms bodyTextForms;
    ContentType contentType;
    std::optional<std::string> clientAddress;
    Shared<std::optional<TrafficClientApp>> clientApp;
    bool isSentByVyre = false;
    std::optional<UUID> duplicateOf;
    bool isWebSocket = false;
    Shared<std::vector<WebSocketMessage>> webSocketMessages;
    Shared<std::vector<AppliedRule>> appliedRules;
    Shared<std::optional<ModifiedResponse>> modifiedResponse;
    std::optional<UUID> nPlusOneGroup;
    // HttpTransaction::notices, and the release notice when bodies were released.
    Shared<std::vector<std::string>> notices;
    // Released to keep the capture within its memory budget
    // (HttpTransaction::ReleasedBody bits), and the modified body's size.
    std::uint8_t releasedBodies = 0;
    std::int64_t releasedModifiedBodyBytes = 0;

    // Main thread only: reads every property of the live transaction once.
    static TransactionSnapshot of(const HttpTransaction& transaction);

    // The size of a body released to keep the capture within its memory
    // budget; none when it was not released.
    std::optional<std::int64_t> releasedRequestBodyBytes() const;
    std::optional<std::int64_t> releasedResponseBodyBytes() const;
    std::optional<std::int64_t> releasedModifiedResponseBodyBytes() const;

    // Completed, failed or upgraded to a WebSocket; everything else is in flight.
    bool isSettled() const;
    // Request headers and body, response headers and body, and the modified
    // response's, with no property values.
    TrafficSearchSubject searchSubject() const;
};

// A snapshot seen by the filter engine.
class FilterableSnapshot : public FilterableTransaction {
public:
    explicit FilterableSnapshot(const TransactionSnapshot& snapshot) : s_(snapshot) {}

    const std::string& method() const override { return s_.method; }
    std::optional<std::int64_t> statusCode() const override { return s_.statusCode; }
    const std::string& host() const override { return *s_.host; }
    const URL& url() const override { return *s_.url; }
    const std::optional<HeaderPairs>& responseHeaders() const override { return *s_.responseHeaders; }
    std::int64_t requestSize() const override { return s_.requestSize; }
    std::optional<std::int64_t> responseSize() const override { return s_.responseSize; }
    Date startTime() const override { return s_.startTime; }
    std::optional<Date> completionTime() const override { return s_.completionTime; }
    bool isWebSocket() const override { return s_.isWebSocket; }
    bool isHTTPS() const override { return s_.isHTTPS; }
    bool isSentByVyre() const override { return s_.isSentByVyre; }
    bool isDuplicate() const override { return s_.duplicateOf.has_value(); }
    bool isNPlusOne() const override { return s_.nPlusOneGroup.has_value(); }
    TrafficSearchSubject searchSubject() const override { return s_.searchSubject(); }

protected:
    const TransactionSnapshot& s_;
};

// The core's state as the tools report it.
struct VyreStatus {
    std::string appVersion;
    bool isProxyRunning = false;
    std::optional<std::string> proxyEndpoint;  // "host:port"
    bool isCapturePaused = false;
    bool isRecording = false;
    std::int64_t captureLimitBytes = 10'485'760;
    std::int64_t pausedBreakpoints = 0;
    bool peopleBreakpointsPassThrough = false;
    std::vector<std::string> inspectedHosts;
    // The port the listener was set to take when another took it first.
    std::optional<std::int64_t> proxyTakenPort;
    // What the recording in progress did not (or not yet) store, and why.
    std::optional<std::string> recordingNotice;
    // The live capture's memory: what counts against its budget, the budget
    // (none without one), and the exchanges released whole to stay within
    // it, since when.
    std::int64_t captureMemoryBytes = 0;
    std::optional<std::int64_t> captureMemoryBudgetBytes;
    std::int64_t releasedExchanges = 0;
    std::optional<Date> releasedSince;
    friend bool operator==(const VyreStatus&, const VyreStatus&) = default;
};

// What to know of a listener that took the next free port: whose the first
// one may be, and where the clients and the root certificate go instead.
std::string takenPortNote(std::int64_t takenPort, std::string_view endpoint);

// Whether credentials are hidden, and the header names the user added to the
// built-in sensitive ones (used exactly as stored).
struct RedactionPolicy {
    bool isEnabled = true;
    std::vector<std::string> extraHeaderNames;
    friend bool operator==(const RedactionPolicy&, const RedactionPolicy&) = default;
};

// The transactions of a snapshot in capture order, oldest first. The rows sit
// in chunks that every copy of the list shares: copying a list of any length
// copies a pointer per chunk, and a change copies only the chunk it lands in
// while another list still holds that chunk. Finding a row by its id costs a
// probe per chunk. Any number of threads may read one list; changing it is
// its holder's business.
class TransactionList {
public:
    static constexpr std::size_t kChunkRows = 1024;

    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = TransactionSnapshot;
        using difference_type = std::ptrdiff_t;
        using pointer = const TransactionSnapshot*;
        using reference = const TransactionSnapshot&;

        const_iterator() = default;
        const_iterator(const TransactionList* list, std::size_t index) : list_(list), index_(index) {}
        reference operator*() const { return (*list_)[index_]; }
        pointer operator->() const { return &(*list_)[index_]; }
        reference operator[](difference_type n) const { return (*list_)[index_ + static_cast<std::size_t>(n)]; }
        const_iterator& operator++() { ++index_; return *this; }
        const_iterator operator++(int) { auto was = *this; ++index_; return was; }
        const_iterator& operator--() { --index_; return *this; }
        const_iterator operator--(int) { auto was = *this; --index_; return was; }
        const_iterator& operator+=(difference_type n) { index_ += static_cast<std::size_t>(n); return *this; }
        const_iterator& operator-=(difference_type n) { index_ -= static_cast<std::size_t>(n); return *this; }
        friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
        friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
        friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
            return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }
        friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.index_ <=> b.index_; }
        std::size_t index() const { return index_; }

    private:
        const TransactionList* list_ = nullptr;
        std::size_t index_ = 0;
    };
    using iterator = const_iterator;
    using value_type = TransactionSnapshot;
    using size_type = std::size_t;

    TransactionList() = default;
    // Implicit: builders hand over their lists as they are.
    TransactionList(std::vector<TransactionSnapshot> rows);
    TransactionList(std::initializer_list<TransactionSnapshot> rows);

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const TransactionSnapshot& operator[](std::size_t index) const {
        return chunks_[index / kChunkRows]->rows[index % kChunkRows];
    }
    const TransactionSnapshot& front() const { return (*this)[0]; }
    const TransactionSnapshot& back() const { return (*this)[size_ - 1]; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size_}; }

    // The position of the first row with the id.
    std::optional<std::size_t> position(const UUID& id) const;
    // The rows of one N+1 run: how many, and where the first is.
    struct RunMembers {
        std::optional<std::size_t> first;
        std::int64_t count = 0;
    };
    RunMembers runMembers(const UUID& group) const;
    // The rows of one chunk, which starts at position index * kChunkRows.
    std::size_t chunkCount() const { return chunks_.size(); }
    std::span<const TransactionSnapshot> chunk(std::size_t index) const { return chunks_[index]->rows; }

    void push_back(TransactionSnapshot row);
    // The row at `index` must keep its id.
    void replace(std::size_t index, TransactionSnapshot row);
    // Keeps the rows `keep` accepts, in their order.
    template <class Keep>
    void keepIf(Keep&& keep) {
        TransactionList kept;
        for (const auto& row : *this) {
            if (keep(row)) kept.push_back(row);
        }
        *this = std::move(kept);
    }
    void clear();

private:
    // Every chunk but the last holds kChunkRows rows; none is changed while
    // another list holds it.
    struct Chunk {
        struct Run {
            UUID group;
            std::uint32_t count = 0;
            std::uint32_t first = 0;  // offset of the first member
        };
        std::vector<TransactionSnapshot> rows;
        // Open addressing over the ids' hashes: a row's offset + 1; 0 is free.
        std::array<std::uint16_t, 2 * kChunkRows> slots{};
        // The N+1 runs of the rows, by group.
        std::vector<Run> runs;
        void file(std::size_t offset);
        void fileRun(std::size_t offset);
        std::optional<std::size_t> find(const UUID& id) const;
    };
    Chunk& writable(std::size_t index);

    std::vector<std::shared_ptr<Chunk>> chunks_;
    std::size_t size_ = 0;
};

// The rows from `first` up to, not including, `last` of one list, which the
// range shares.
class TransactionRange {
public:
    using const_iterator = TransactionList::const_iterator;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

    TransactionRange() = default;
    TransactionRange(const TransactionList& list) : list_(&list), first_(0), last_(list.size()) {}
    TransactionRange(const TransactionList& list, std::size_t first, std::size_t last)
        : list_(&list), first_(first), last_(last) {}

    std::size_t size() const { return last_ - first_; }
    bool empty() const { return first_ == last_; }
    const TransactionSnapshot& operator[](std::size_t index) const { return (*list_)[first_ + index]; }
    const_iterator begin() const { return {list_, first_}; }
    const_iterator end() const { return {list_, last_}; }
    const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
    const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }
    // Where the range starts in its list.
    std::size_t offset() const { return first_; }

private:
    const TransactionList* list_ = nullptr;
    std::size_t first_ = 0, last_ = 0;
};

struct TrafficSnapshot {
    VyreStatus status;
    RedactionPolicy redaction;
    TransactionList transactions;  // capture order, oldest first
};

// The tools' source of captured traffic. Every operation may be called from
// any task, any number of times, and never fails.
class TrafficSnapshotProvider {
public:
    virtual ~TrafficSnapshotProvider() = default;
    virtual Task<TrafficSnapshot> snapshot() = 0;
    // Changes whenever the list of transactions changes; compared for equality only.
    virtual Task<std::int64_t> trafficVersion() = 0;
    // The policy a snapshot would carry.
    virtual Task<RedactionPolicy> redactionPolicy();
};

}  // namespace vyre
