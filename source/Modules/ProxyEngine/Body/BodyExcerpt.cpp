#include "ProxyEngine/Body/BodyExcerpt.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "ProxyEngine/Body/ContentEncodingDecoder.hpp"
#include "ProxyEngine/Body/HTTPBodyText.hpp"
#include "ProxyEngine/Body/Internal/DecodedSink.hpp"

namespace vyre::HTTPBodyDecoder {

namespace {

using ContentEncodingDecoder::DecodeError;

// What type sniffing reads of the rendered bytes (HTML; text reads less).
constexpr std::size_t kHeadLength = 2048;
// A body whose decoding produced more than this has what it showed remembered.
constexpr std::uint64_t kRememberedWork = std::uint64_t{1} << 20;
constexpr std::size_t kRememberedBodies = 1024;
// Deflate expands at most about 1,032 times: a raw body this small never
// decodes to more than about a mebibyte, so it is never looked up.
constexpr std::size_t kCheapRawSize = 1024;

// Thrown by a pass once it holds all it was asked for.
struct Enough {};

std::string digestOf(std::string_view bytes) {
    std::string digest(SHA256_DIGEST_LENGTH, '\0');
    SHA256(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), reinterpret_cast<std::uint8_t*>(digest.data()));
    return digest;
}

// The type needs the whole body when sniffing may find JSON, which is parsed
// whole, and the head does not rule JSON out.
bool typeNeedsWholeBody(std::optional<std::string_view> contentType, const ContentType& known, std::string_view head) {
    if (ContentType::fromMimeType(contentType).kind() != ContentType::Kind::unknown ||
        known.kind() != ContentType::Kind::unknown) {
        return false;
    }
    const std::size_t first = head.find_first_not_of(" \t\r\n");
    return first == std::string_view::npos || head[first] == '{' || head[first] == '[';
}

// One decoding of a body, keeping only what the answer needs: the head until
// the type is settled, the stretch asked for, the digest as it goes; the
// whole body only when its type needs it.
class Pass final : public ContentEncodingDecoder::DecodedSink {
public:
    Pass(const ContentType& known, std::optional<std::string_view> contentType, std::uint64_t offset,
         std::uint64_t length, bool digest, std::optional<ContentType> settled, std::optional<std::uint64_t> stopAt)
        : known_(known),
          contentType_(contentType),
          offset_(offset),
          end_(length > std::numeric_limits<std::uint64_t>::max() - offset ? std::numeric_limits<std::uint64_t>::max()
                                                                           : offset + length),
          digest_(digest),
          settled_(settled),
          stopAt_(stopAt) {
        restart();
    }

    void restart() override {
        total_ = 0;
        head_.clear();
        kept_.clear();
        all_.clear();
        keepAll_ = false;
        hashing_ = false;
        decided_ = false;
        if (settled_) decide();
    }

    void append(std::string_view piece) override {
        work_ += piece.size();
        const std::uint64_t start = total_;
        total_ += piece.size();
        const std::uint64_t from = std::max(start, offset_);
        const std::uint64_t to = std::min(total_, end_);
        if (from < to) kept_.append(piece.substr(from - start, to - from));
        if (!decided_) {
            const std::string_view taken = piece.substr(0, kHeadLength - head_.size());
            head_.append(taken);
            piece.remove_prefix(taken.size());
            if (head_.size() < kHeadLength) return;
            decide();
        }
        if (keepAll_) all_.append(piece);
        if (hashing_) SHA256_Update(&sha_, piece.data(), piece.size());
        if (stopAt_ && total_ >= *stopAt_) throw Enough{};
    }

    // After the last piece of a whole decoding.
    void finish() {
        if (!decided_) decide();
        if (keepAll_) {
            type_ = detectContentType(contentType_, known_, all_);
            if (digest_ && !HTTPBodyText::isTextual(type_)) sha256_ = digestOf(all_);
            all_ = std::string();
        } else if (hashing_) {
            sha256_.emplace(SHA256_DIGEST_LENGTH, '\0');
            SHA256_Final(reinterpret_cast<std::uint8_t*>(sha256_->data()), &sha_);
        }
    }

    const ContentType& type() const { return type_; }
    std::uint64_t size() const { return total_; }
    std::uint64_t work() const { return work_; }
    std::string takeKept() { return std::move(kept_); }
    const std::optional<std::string>& sha256() const { return sha256_; }

private:
    void decide() {
        decided_ = true;
        if (settled_) {
            type_ = *settled_;
        } else if (typeNeedsWholeBody(contentType_, known_, head_)) {
            keepAll_ = true;
            all_ = head_;
            return;
        } else {
            type_ = detectContentType(contentType_, known_, head_);
        }
        if (digest_ && !HTTPBodyText::isTextual(type_)) {
            hashing_ = true;
            SHA256_Init(&sha_);
            SHA256_Update(&sha_, head_.data(), head_.size());
        }
        head_ = std::string();
    }

    const ContentType known_;
    const std::optional<std::string_view> contentType_;
    const std::uint64_t offset_;
    const std::uint64_t end_;
    const bool digest_;
    const std::optional<ContentType> settled_;
    const std::optional<std::uint64_t> stopAt_;

    std::uint64_t total_ = 0;
    std::uint64_t work_ = 0;
    std::string head_;
    std::string kept_;
    std::string all_;
    bool decided_ = false;
    bool keepAll_ = false;
    bool hashing_ = false;
    SHA256_CTX sha_{};
    ContentType type_;
    std::optional<std::string> sha256_;
};

// Undoes the codings from the last applied to the first, as decode() does;
// the first coding's output goes to the pass.
void undoCodings(std::string_view raw, const std::vector<std::string>& codings, std::int64_t limit, Pass& pass) {
    std::string intermediate;
    std::string_view input = raw;
    for (std::size_t i = codings.size() - 1; i > 0; --i) {
        intermediate = ContentEncodingDecoder::decode(input, codings[i], limit);
        input = intermediate;
    }
    ContentEncodingDecoder::decode(input, codings.front(), limit, pass);
}

// What decoding a body showed, kept for bodies that are costly to decode.
struct Facts {
    Status status;
    ContentType contentType;
    std::uint64_t size = 0;
    std::optional<std::string> sha256;
};

struct Key {
    const char* data;
    std::size_t size;
    std::size_t bytesHash;
    std::optional<std::string> contentType;
    std::optional<std::string> contentEncoding;
    ContentType known;
    std::int64_t limit;

    friend bool operator==(const Key&, const Key&) = default;
};

std::size_t hashOf(const Key& key) {
    std::size_t hash = key.bytesHash;
    const auto mix = [&hash](std::size_t value) { hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2); };
    mix(std::hash<std::optional<std::string>>{}(key.contentType));
    mix(std::hash<std::optional<std::string>>{}(key.contentEncoding));
    mix(static_cast<std::size_t>(key.known.kind()));
    mix(static_cast<std::size_t>(key.limit));
    return hash;
}

// The bodies' facts, the oldest forgotten first. The address, size and a hash
// of the bytes name a body: facts follow from the bytes and the headers, so
// new bytes at an old address would need the same hash and size to be taken
// for the old ones.
class RememberedFacts {
public:
    std::optional<Facts> find(const Key& key) {
        std::lock_guard lock(mutex_);
        const auto found = entries_.find(hashOf(key));
        if (found == entries_.end() || !(found->second.first == key)) return std::nullopt;
        return found->second.second;
    }
    void remember(const Key& key, Facts facts) {
        std::lock_guard lock(mutex_);
        const std::size_t hash = hashOf(key);
        const auto [entry, added] = entries_.insert_or_assign(hash, std::pair{key, std::move(facts)});
        (void)entry;
        if (!added) return;
        order_.push_back(hash);
        if (order_.size() > kRememberedBodies) {
            entries_.erase(order_.front());
            order_.pop_front();
        }
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::size_t, std::pair<Key, Facts>> entries_;
    std::deque<std::size_t> order_;
};

RememberedFacts& rememberedFacts() {
    static RememberedFacts facts;
    return facts;
}

BodyExcerpt rendered(std::string_view bytes, Status status, const ContentType& type, std::uint64_t offset,
                     std::uint64_t length, bool digest) {
    BodyExcerpt out{std::move(status), type, bytes.size(), offset, {}, std::nullopt};
    if (offset < bytes.size()) out.bytes = std::string(bytes.substr(offset, std::min<std::uint64_t>(length, bytes.size() - offset)));
    if (digest && !HTTPBodyText::isTextual(type)) out.sha256 = digestOf(bytes);
    return out;
}

// A body whose facts are known: decoded only as far as the stretch (and a
// missing digest) needs.
BodyExcerpt fromFacts(std::string_view raw, const std::vector<std::string>& codings, Facts& facts,
                      std::optional<std::string_view> contentType, const ContentType& known, std::int64_t limit,
                      std::uint64_t offset, std::uint64_t length, bool digest, bool& learned) {
    if (facts.status.kind != Status::Kind::decoded) {
        return rendered(raw, facts.status, facts.contentType, offset, length, digest);
    }
    BodyExcerpt out{facts.status, facts.contentType, facts.size, offset, {}, std::nullopt};
    const bool needsDigest = digest && !HTTPBodyText::isTextual(facts.contentType);
    const bool needsBytes = offset < facts.size && length > 0;
    if (needsDigest && facts.sha256) out.sha256 = facts.sha256;
    const bool computesDigest = needsDigest && !facts.sha256;
    if (!needsBytes && !computesDigest) return out;
    std::optional<std::uint64_t> stopAt;
    if (!computesDigest) stopAt = std::min(facts.size, offset + std::min(length, facts.size - offset));
    Pass pass(known, contentType, offset, length, computesDigest, facts.contentType, stopAt);
    try {
        undoCodings(raw, codings, limit, pass);
        pass.finish();
    } catch (const Enough&) {
    } catch (const std::exception&) {
        // It decoded before; nothing more to show than what it gave now.
    }
    out.bytes = pass.takeKept();
    if (computesDigest && pass.sha256()) {
        out.sha256 = pass.sha256();
        facts.sha256 = pass.sha256();
        learned = true;
    }
    return out;
}

}  // namespace

std::optional<std::string> BodyExcerpt::statusMessage() const {
    return DecodedBody{SharedBytes(), SharedBytes(), contentType, status}.decodingNote();
}

std::optional<BodyExcerpt> excerpt(const SharedBytes& body, const ContentType& known,
                                   std::optional<std::string_view> contentType,
                                   std::optional<std::string_view> contentEncoding, std::int64_t limit,
                                   std::uint64_t offset, std::uint64_t length, bool digest) {
    if (body.empty()) return std::nullopt;
    const std::string_view raw = body.view();
    std::vector<std::string> codings = contentEncodings(contentEncoding);
    bool inferred = false;
    if (codings.empty() && looksLikeGzip(raw)) {
        codings.emplace_back("gzip");
        inferred = true;
    }
    if (codings.empty()) {
        return rendered(raw, Status::identity(), detectContentType(contentType, known, raw), offset, length, digest);
    }

    std::optional<Key> key;
    if (raw.size() > kCheapRawSize) {
        key = Key{raw.data(),
                  raw.size(),
                  std::hash<std::string_view>{}(raw),
                  contentType ? std::optional<std::string>(*contentType) : std::nullopt,
                  contentEncoding ? std::optional<std::string>(*contentEncoding) : std::nullopt,
                  known,
                  limit};
        if (std::optional<Facts> facts = rememberedFacts().find(*key)) {
            bool learned = false;
            BodyExcerpt out = fromFacts(raw, codings, *facts, contentType, known, limit, offset, length, digest, learned);
            if (learned) rememberedFacts().remember(*key, std::move(*facts));
            return out;
        }
    }

    Pass pass(known, contentType, offset, length, digest, std::nullopt, std::nullopt);
    std::optional<BodyExcerpt> out;
    try {
        undoCodings(raw, codings, limit, pass);
        pass.finish();
        out = BodyExcerpt{Status::decoded(codings, inferred), pass.type(), pass.size(), offset, pass.takeKept(),
                          pass.sha256()};
    } catch (const DecodeError& error) {
        Status status = error.kind() == DecodeError::Kind::unsupportedEncoding ? Status::unsupported(std::move(codings))
                                                                               : Status::failed(std::move(codings));
        out = rendered(raw, std::move(status), detectContentType(contentType, known, raw), offset, length, digest);
    } catch (const std::exception&) {
        out = rendered(raw, Status::failed(std::move(codings)), detectContentType(contentType, known, raw), offset,
                       length, digest);
    }
    if (key && pass.work() > kRememberedWork) {
        rememberedFacts().remember(*key, Facts{out->status, out->contentType, out->size, out->sha256});
    }
    return out;
}

}  // namespace vyre::HTTPBodyDecoder
