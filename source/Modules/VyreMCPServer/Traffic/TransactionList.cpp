#include <algorithm>
#include <atomic>
#include <cstring>

#include "VyreMCPServer/Traffic/TrafficSnapshot.hpp"

namespace vyre {

namespace {

constexpr std::size_t kSlotMask = 2 * TransactionList::kChunkRows - 1;

std::size_t slotOf(const UUID& id) {
    std::uint64_t high = 0, low = 0;
    std::memcpy(&high, id.bytes().data(), 8);
    std::memcpy(&low, id.bytes().data() + 8, 8);
    std::uint64_t h = high ^ (low * 0x9E3779B97F4A7C15ull);
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return static_cast<std::size_t>(h) & kSlotMask;
}

}  // namespace

// Rows are filed in order, so of equal ids the first row sits first on their
// probe path.
void TransactionList::Chunk::file(std::size_t offset) {
    std::size_t slot = slotOf(rows[offset].id);
    while (slots[slot] != 0) slot = (slot + 1) & kSlotMask;
    slots[slot] = static_cast<std::uint16_t>(offset + 1);
}

void TransactionList::Chunk::fileRun(std::size_t offset) {
    const auto& group = rows[offset].nPlusOneGroup;
    if (!group) return;
    const auto at = std::lower_bound(runs.begin(), runs.end(), *group,
                                     [](const Run& run, const UUID& id) { return run.group < id; });
    if (at != runs.end() && at->group == *group) {
        ++at->count;
        at->first = std::min(at->first, static_cast<std::uint32_t>(offset));
    } else {
        runs.insert(at, Run{*group, 1, static_cast<std::uint32_t>(offset)});
    }
}

std::optional<std::size_t> TransactionList::Chunk::find(const UUID& id) const {
    for (std::size_t slot = slotOf(id); slots[slot] != 0; slot = (slot + 1) & kSlotMask) {
        const std::size_t offset = slots[slot] - 1u;
        if (rows[offset].id == id) return offset;
    }
    return std::nullopt;
}

TransactionList::TransactionList(std::vector<TransactionSnapshot> rows) {
    for (auto& row : rows) push_back(std::move(row));
}

TransactionList::TransactionList(std::initializer_list<TransactionSnapshot> rows) {
    for (const auto& row : rows) push_back(row);
}

std::optional<std::size_t> TransactionList::position(const UUID& id) const {
    for (std::size_t index = 0; index < chunks_.size(); ++index) {
        if (const auto offset = chunks_[index]->find(id)) return index * kChunkRows + *offset;
    }
    return std::nullopt;
}

TransactionList::RunMembers TransactionList::runMembers(const UUID& group) const {
    RunMembers members;
    for (std::size_t index = 0; index < chunks_.size(); ++index) {
        const auto& runs = chunks_[index]->runs;
        const auto at = std::lower_bound(runs.begin(), runs.end(), group,
                                         [](const Chunk::Run& run, const UUID& id) { return run.group < id; });
        if (at == runs.end() || at->group != group) continue;
        if (!members.first) members.first = index * kChunkRows + at->first;
        members.count += at->count;
    }
    return members;
}

TransactionList::Chunk& TransactionList::writable(std::size_t index) {
    auto& chunk = chunks_[index];
    if (chunk.use_count() != 1) {
        chunk = std::make_shared<Chunk>(*chunk);
    } else {
        // The other holders' last reads of it happened before their release.
        std::atomic_thread_fence(std::memory_order_acquire);
    }
    return *chunk;
}

void TransactionList::push_back(TransactionSnapshot row) {
    if (size_ % kChunkRows == 0) {
        chunks_.push_back(std::make_shared<Chunk>());
        chunks_.back()->rows.reserve(kChunkRows);
    }
    Chunk& chunk = writable(chunks_.size() - 1);
    chunk.rows.push_back(std::move(row));
    chunk.file(chunk.rows.size() - 1);
    chunk.fileRun(chunk.rows.size() - 1);
    ++size_;
}

void TransactionList::replace(std::size_t index, TransactionSnapshot row) {
    Chunk& chunk = writable(index / kChunkRows);
    TransactionSnapshot& held = chunk.rows[index % kChunkRows];
    const bool sameRun = held.nPlusOneGroup == row.nPlusOneGroup;
    held = std::move(row);
    if (sameRun) return;
    chunk.runs.clear();
    for (std::size_t offset = 0; offset < chunk.rows.size(); ++offset) chunk.fileRun(offset);
}

void TransactionList::clear() {
    chunks_.clear();
    size_ = 0;
}

}  // namespace vyre
