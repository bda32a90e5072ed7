#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vyre::detectors {

// Where records are, by their hash, in one array of 8-byte slots (32 bits of
// the hash and a position): a lookup that misses reads one slot run and none
// of the records, and growing re-places the slots without reading the records
// either (a node map reads each node for both). Records may share a hash or
// its 32 bits; `find`'s caller tells them apart. Linear probing; erasing
// shifts the slots behind back, so no tombstones build up.
class HashIndex {
public:
    using Position = std::uint32_t;

    std::size_t size() const { return size_; }

    // The position under `hash` for which `matches(position)` holds.
    template <class Matches>
    std::optional<Position> find(std::size_t hash, Matches matches) const {
        if (slots_.empty()) return std::nullopt;
        const std::uint32_t tag = tagOf(hash);
        for (std::size_t i = home(tag);; i = (i + 1) & mask_) {
            const Slot& slot = slots_[i];
            if (slot.position == kEmpty) return std::nullopt;
            if (slot.tag == tag && matches(slot.position)) return slot.position;
        }
    }

    void insert(std::size_t hash, Position position) {
        if ((size_ + 1) * 4 > slots_.size() * 3) grow();
        place(Slot{tagOf(hash), position});
        ++size_;
    }

    // Removes `position`, inserted under `hash`; nothing when it is not there.
    void erase(std::size_t hash, Position position) {
        if (slots_.empty()) return;
        std::size_t hole = home(tagOf(hash));
        for (; slots_[hole].position != position; hole = (hole + 1) & mask_) {
            if (slots_[hole].position == kEmpty) return;
        }
        // A slot behind the hole moves into it when the hole lies between
        // the slot's home and the slot, so every probe still reaches it.
        for (std::size_t next = (hole + 1) & mask_; slots_[next].position != kEmpty; next = (next + 1) & mask_) {
            if (((next - home(slots_[next].tag)) & mask_) >= ((next - hole) & mask_)) {
                slots_[hole] = slots_[next];
                hole = next;
            }
        }
        slots_[hole].position = kEmpty;
        --size_;
    }

    void clear() {
        slots_ = {};
        mask_ = 0;
        size_ = 0;
    }

private:
    static constexpr Position kEmpty = ~Position{0};
    struct Slot {
        std::uint32_t tag = 0;
        Position position = kEmpty;
    };

    static std::uint32_t tagOf(std::size_t hash) { return static_cast<std::uint32_t>(hash ^ (std::uint64_t{hash} >> 32)); }
    // Fibonacci hashing: the high bits of the product, so tags that differ
    // only in high bits spread too.
    std::size_t home(std::uint32_t tag) const { return (tag * 0x9E3779B97F4A7C15ull) >> shift_; }

    void place(Slot slot) {
        std::size_t i = home(slot.tag);
        while (slots_[i].position != kEmpty) i = (i + 1) & mask_;
        slots_[i] = slot;
    }

    void grow() {
        std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots_.empty() ? 16 : 2 * slots_.size()));
        mask_ = slots_.size() - 1;
        shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots_.size()));
        for (const Slot& slot : old) {
            if (slot.position != kEmpty) place(slot);
        }
    }

    std::vector<Slot> slots_;  // a power of two, at most three quarters used
    std::size_t mask_ = 0;
    unsigned shift_ = 64;
    std::size_t size_ = 0;
};

// Records at stable positions, in chunks: positions of erased records are
// reused, so a steady stream of records stops asking for memory.
template <class T>
class RecordPool {
public:
    using Position = std::uint32_t;

    template <class... Args>
    Position emplace(Args&&... args) {
        Position position;
        if (!free_.empty()) {
            position = free_.back();
            free_.pop_back();
        } else {
            if (end_ % kChunk == 0) chunks_.push_back(std::make_unique<std::optional<T>[]>(kChunk));
            position = end_++;
        }
        slot(position).emplace(std::forward<Args>(args)...);
        return position;
    }
    T& operator[](Position position) { return *slot(position); }
    const T& operator[](Position position) const { return *chunks_[position / kChunk][position % kChunk]; }
    void erase(Position position) {
        slot(position).reset();
        free_.push_back(position);
    }
    void clear() {
        chunks_.clear();
        free_.clear();
        end_ = 0;
    }

private:
    static constexpr Position kChunk = 256;
    std::optional<T>& slot(Position position) { return chunks_[position / kChunk][position % kChunk]; }

    std::vector<std::unique_ptr<std::optional<T>[]>> chunks_;
    std::vector<Position> free_;
    Position end_ = 0;
};

}  // namespace vyre::detectors
