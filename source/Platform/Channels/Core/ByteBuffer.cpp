#include "Platform/Channels/Core/ByteBuffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>

namespace vyre {

namespace {
constexpr std::size_t kMaximumCapacity = std::numeric_limits<std::uint32_t>::max() - 64;

// The storages a thread keeps, by size class (2 KiB, 4 KiB, ... 64 KiB),
// each a list threaded through the kept blocks. Trivially made, so reaching
// them costs no guard.
constexpr unsigned kFirstKeptShift = std::countr_zero(ByteBuffer::smallestKeptCapacity);
constexpr unsigned kKeptClassCount = std::countr_zero(ByteBuffer::largestKeptCapacity) - kFirstKeptShift + 1;
// At most this many bytes of one size stay kept: a few hot streams' worth.
constexpr std::size_t kKeptBytesPerClass = 512 * 1024;

struct KeptBlock {
    KeptBlock* next;
};

thread_local bool threadKeepsStorages = false;
thread_local KeptBlock* keptBlocks[kKeptClassCount];
thread_local std::uint16_t keptCounts[kKeptClassCount];

int keptClass(std::size_t capacity) {
    if (capacity < ByteBuffer::smallestKeptCapacity || capacity > ByteBuffer::largestKeptCapacity ||
        (capacity & (capacity - 1)) != 0) {  // a power of two (has_single_bit calls libgcc's popcount here)
        return -1;
    }
    return int(std::countr_zero(capacity) - kFirstKeptShift);
}

std::size_t keptLimit(int sizeClass) { return kKeptBytesPerClass >> (kFirstKeptShift + unsigned(sizeClass)); }

// Frees what the thread kept when it ends; later releases go to the heap.
struct KeptStoragesRelease {
    ~KeptStoragesRelease() {
        threadKeepsStorages = false;
        for (unsigned sizeClass = 0; sizeClass < kKeptClassCount; ++sizeClass) {
            while (auto* block = keptBlocks[sizeClass]) {
                keptBlocks[sizeClass] = block->next;
                std::free(block);
            }
            keptCounts[sizeClass] = 0;
        }
    }
};

// Page-rounded room for a mapped storage of `bytes` bytes, header included.
std::size_t mappingSize(std::size_t bytes) {
    static const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

std::size_t grownCapacity(std::size_t needed) {
    if (needed > kMaximumCapacity) throw std::length_error("ByteBuffer larger than 4 GiB");
    std::size_t capacity = 64;
    while (capacity < needed) capacity *= 2;
    return std::min(capacity, kMaximumCapacity);
}
}  // namespace

void ByteBuffer::keepStoragesOnThisThread() {
    static thread_local KeptStoragesRelease release;
    (void)release;
    threadKeepsStorages = true;
}

ByteBuffer::Storage* ByteBuffer::newStorage(std::size_t capacity) {
    if (capacity > kMaximumCapacity) throw std::length_error("ByteBuffer larger than 4 GiB");
    void* memory = nullptr;
    if (threadKeepsStorages) {
        if (const int sizeClass = keptClass(capacity); sizeClass >= 0 && keptBlocks[sizeClass]) {
            auto* block = keptBlocks[sizeClass];
            keptBlocks[sizeClass] = block->next;
            --keptCounts[sizeClass];
            memory = block;
        }
    }
    if (!memory && capacity >= smallestMappedCapacity) {
        void* mapped = ::mmap(nullptr, mappingSize(sizeof(Storage) + capacity), PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        memory = mapped;
    }
    if (!memory) memory = std::malloc(sizeof(Storage) + capacity);
    if (!memory) throw std::bad_alloc();
    auto* storage = ::new (memory) Storage;
    storage->refs.store(1, std::memory_order_relaxed);
    storage->capacity = std::uint32_t(capacity);
    return storage;
}

void ByteBuffer::freeStorage(Storage* storage) noexcept {
    const std::size_t capacity = storage->capacity;
    storage->~Storage();
    if (capacity >= smallestMappedCapacity) {
        ::munmap(storage, mappingSize(sizeof(Storage) + capacity));
        return;
    }
    if (threadKeepsStorages) {
        if (const int sizeClass = keptClass(capacity); sizeClass >= 0 && keptCounts[sizeClass] < keptLimit(sizeClass)) {
            auto* block = ::new (static_cast<void*>(storage)) KeptBlock{keptBlocks[sizeClass]};
            keptBlocks[sizeClass] = block;
            ++keptCounts[sizeClass];
            return;
        }
    }
    std::free(storage);
}

void ByteBuffer::release() noexcept {
    if (storage_ && storage_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) freeStorage(storage_);
    storage_ = nullptr;
}

ByteBuffer::ByteBuffer(const void* bytes, std::size_t count) {
    if (count == 0) return;
    storage_ = newStorage(count);
    std::memcpy(storage_->bytes(), bytes, count);
    writer_ = std::uint32_t(count);
    limit_ = std::uint32_t(count);
}

ByteBuffer::ByteBuffer(std::string_view bytes) : ByteBuffer(bytes.data(), bytes.size()) {}
ByteBuffer::ByteBuffer(std::span<const std::uint8_t> bytes) : ByteBuffer(bytes.data(), bytes.size()) {}

ByteBuffer ByteBuffer::allocate(std::size_t capacity) {
    ByteBuffer buffer;
    if (capacity == 0) return buffer;
    buffer.storage_ = newStorage(capacity);
    buffer.limit_ = std::uint32_t(capacity);
    return buffer;
}

ByteBuffer::ByteBuffer(const ByteBuffer& other) noexcept
    : storage_(other.storage_), base_(other.base_), reader_(other.reader_), writer_(other.writer_), limit_(other.limit_) {
    if (storage_) storage_->refs.fetch_add(1, std::memory_order_relaxed);
}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : storage_(std::exchange(other.storage_, nullptr)),
      base_(std::exchange(other.base_, 0)),
      reader_(std::exchange(other.reader_, 0)),
      writer_(std::exchange(other.writer_, 0)),
      limit_(std::exchange(other.limit_, 0)) {}

ByteBuffer& ByteBuffer::operator=(const ByteBuffer& other) noexcept {
    if (this != &other) {
        if (other.storage_) other.storage_->refs.fetch_add(1, std::memory_order_relaxed);
        release();
        storage_ = other.storage_;
        base_ = other.base_;
        reader_ = other.reader_;
        writer_ = other.writer_;
        limit_ = other.limit_;
    }
    return *this;
}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
        release();
        storage_ = std::exchange(other.storage_, nullptr);
        base_ = std::exchange(other.base_, 0);
        reader_ = std::exchange(other.reader_, 0);
        writer_ = std::exchange(other.writer_, 0);
        limit_ = std::exchange(other.limit_, 0);
    }
    return *this;
}

void ByteBuffer::moveReaderIndex(std::size_t count) {
    if (count > readableBytes()) throw std::out_of_range("ByteBuffer: read past the readable bytes");
    reader_ += std::uint32_t(count);
}

ByteBuffer ByteBuffer::slice(std::size_t offset, std::size_t length) const {
    if (offset > readableBytes() || length > readableBytes() - offset) {
        throw std::out_of_range("ByteBuffer: slice outside the readable bytes");
    }
    ByteBuffer result;
    if (length == 0) return result;
    result.storage_ = storage_;
    storage_->refs.fetch_add(1, std::memory_order_relaxed);
    result.base_ = base_ + reader_ + std::uint32_t(offset);
    result.writer_ = std::uint32_t(length);
    result.limit_ = std::uint32_t(length);
    return result;
}

ByteBuffer ByteBuffer::readSlice(std::size_t count) {
    auto result = slice(0, count);
    reader_ += std::uint32_t(count);
    return result;
}

std::string ByteBuffer::readString(std::size_t count) {
    if (count > readableBytes()) throw std::out_of_range("ByteBuffer: read past the readable bytes");
    std::string text(reinterpret_cast<const char*>(readPointer()), count);
    reader_ += std::uint32_t(count);
    return text;
}

void ByteBuffer::ensureUniqueWritable(std::size_t extra) {
    const std::size_t readable = readableBytes();
    if (isUniquelyOwned()) {
        if (std::size_t(limit_) - writer_ >= extra) return;
        // Reclaim the consumed prefix before growing when that is enough.
        if (reader_ > 0 && std::size_t(limit_) - readable >= extra && readable <= reader_) {
            std::memcpy(storage_->bytes() + base_, readPointer(), readable);
            reader_ = 0;
            writer_ = std::uint32_t(readable);
            return;
        }
    }
    const std::size_t capacity = grownCapacity(readable + extra);
    if (isUniquelyOwned() && base_ == 0 && storage_->capacity >= smallestMappedCapacity) {
        // A mapping grows in place or moves its pages: nothing is copied, and
        // the old bytes are never resident twice.
        void* grown = ::mremap(storage_, mappingSize(sizeof(Storage) + storage_->capacity),
                               mappingSize(sizeof(Storage) + capacity), MREMAP_MAYMOVE);
        if (grown == MAP_FAILED) throw std::bad_alloc();
        storage_ = static_cast<Storage*>(grown);
        storage_->capacity = std::uint32_t(capacity);
        limit_ = std::uint32_t(capacity);
        return;
    }
    auto* fresh = newStorage(capacity);
    if (readable) std::memcpy(fresh->bytes(), readPointer(), readable);
    release();
    storage_ = fresh;
    base_ = 0;
    reader_ = 0;
    writer_ = std::uint32_t(readable);
    limit_ = fresh->capacity;
}

std::span<std::uint8_t> ByteBuffer::writableSpan(std::size_t minimum) {
    ensureUniqueWritable(minimum);
    return {storage_ ? storage_->bytes() + base_ + writer_ : nullptr, std::size_t(limit_) - writer_};
}

void ByteBuffer::moveWriterIndex(std::size_t count) {
    if (!isUniquelyOwned() || count > std::size_t(limit_) - writer_) {
        throw std::out_of_range("ByteBuffer: write past the reserved bytes");
    }
    writer_ += std::uint32_t(count);
}

void ByteBuffer::writeBytes(const void* bytes, std::size_t count) {
    if (count == 0) return;
    auto span = writableSpan(count);
    std::memcpy(span.data(), bytes, count);
    writer_ += std::uint32_t(count);
}

std::uint8_t* ByteBuffer::mutableReadPointer() {
    if (empty()) return nullptr;
    if (!isUniquelyOwned()) ensureUniqueWritable(0);
    return storage_->bytes() + base_ + reader_;
}

void ByteBuffer::discardReadBytes() {
    if (reader_ == 0) return;
    if (empty()) {
        if (isUniquelyOwned()) reader_ = writer_ = 0;
        return;
    }
    if (isUniquelyOwned()) {
        std::memmove(storage_->bytes() + base_, readPointer(), readableBytes());
        writer_ -= reader_;
        reader_ = 0;
    }
}

}  // namespace vyre
