#include "ProxyEngine/Traffic/CapturedBytes.hpp"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace vyre {

namespace {

constexpr std::size_t blockSize = std::size_t(2) << 20;
constexpr std::size_t pageSize = 4096;
constexpr std::size_t alignment = alignof(std::max_align_t);
// Larger bytes get a mapping of their own instead of leaving most of a block unused.
constexpr std::size_t ownMappingSize = blockSize / 4;

constexpr std::size_t roundUp(std::size_t value, std::size_t step) { return (value + step - 1) / step * step; }

// At the start of every mapping, which starts on a block boundary, so the
// header of any storage is found from its address.
struct BlockHeader {
    // Storages carved and not yet freed, plus one while a thread carves from it.
    std::atomic<std::size_t> holds{1};
    std::size_t mappingSize = 0;
};

constexpr std::size_t headerSize = roundUp(sizeof(BlockHeader), alignment);

BlockHeader* headerOf(const void* storage) {
    return reinterpret_cast<BlockHeader*>(reinterpret_cast<std::uintptr_t>(storage) & ~(blockSize - 1));
}

void release(BlockHeader* header) {
    if (header->holds.fetch_sub(1, std::memory_order_acq_rel) == 1) ::munmap(header, header->mappingSize);
}

// A mapping of `size` bytes starting on a block boundary, huge pages asked
// for when wanted (the system falls back to small pages by itself); null when
// the system has no memory to map.
BlockHeader* mapBlock(std::size_t size, bool hugePages) {
    const std::size_t reserved = size + blockSize;
    void* raw = ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto begin = reinterpret_cast<std::uintptr_t>(raw);
    const auto start = roundUp(begin, blockSize);
    if (start > begin) ::munmap(raw, start - begin);
    if (begin + reserved > start + size) ::munmap(reinterpret_cast<void*>(start + size), begin + reserved - start - size);
    if (hugePages) ::madvise(reinterpret_cast<void*>(start), size, MADV_HUGEPAGE);  // advice only
    auto* header = new (reinterpret_cast<void*>(start)) BlockHeader;
    header->mappingSize = size;
    return header;
}

// A block to carve from, resident at once: its small pages populated in one
// call rather than faulted in one by one as they are written. Small pages,
// not a huge one: on a virtual machine a huge page costs more to get (a whole
// 2 MiB the host must back, compacted for) than 512 small ones populated
// together, which the relay bench measures at about a fifth less CPU per
// captured 64 KiB exchange.
BlockHeader* mapCarvingBlock() {
    BlockHeader* block = mapBlock(blockSize, false);
    if (!block || ::madvise(block, blockSize, MADV_POPULATE_WRITE) == 0 || errno != EINVAL) return block;
    // A kernel without populating (before 5.14): a write to each page.
    auto* bytes = reinterpret_cast<volatile char*>(block);
    for (std::size_t offset = headerSize; offset < blockSize; offset += pageSize) bytes[offset] = 0;
    return block;
}

// Blocks mapped and made resident ahead of the event loops, by threads of
// their own: fresh memory costs about 100 us per 64 KiB to fault in on a
// virtual machine (the host backs it too), a few milliseconds per block in
// which a loop that ran out of room would serve none of its connections.
// Started by the first block taken, so a process that captures nothing maps
// nothing; holds a few blocks at most. Never destroyed: carving threads may
// outlive static destruction.
class BlockReserve {
public:
    static BlockReserve& shared() {
        alignas(BlockReserve) static unsigned char storage[sizeof(BlockReserve)];
        static BlockReserve* const reserve = new (storage) BlockReserve;
        return *reserve;
    }

    // A resident block, or null when none is ready (the caller maps one).
    BlockHeader* take() {
        BlockHeader* block = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (!started_) start();
            if (count_ > 0) block = ready_[--count_];
        }
        if (block) wake_.notify_one();  // to make its replacement
        return block;
    }

private:
    static constexpr std::size_t capacity = 4;
    static constexpr unsigned threadCount = 2;

    BlockReserve() = default;

    void start() {
        started_ = true;
        for (unsigned i = 0; i < threadCount; ++i) {
            try {
                std::thread([this] { run(); }).detach();
            } catch (const std::system_error&) {
                break;  // without threads the loops map their own blocks
            }
        }
    }

    void run() {
        ::pthread_setname_np(::pthread_self(), "vyre.blocks");
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return count_ + making_ < capacity; });
            ++making_;
            lock.unlock();
            BlockHeader* block = mapCarvingBlock();
            lock.lock();
            --making_;
            if (block) {
                ready_[count_++] = block;
            } else {
                wake_.wait_for(lock, std::chrono::seconds(1));  // no memory to map: try again later
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    BlockHeader* ready_[capacity] = {};
    std::size_t count_ = 0;
    std::size_t making_ = 0;
    bool started_ = false;
};

// The block a thread carves small storages from, given back when the
// thread ends (and unmapped once its storages are all freed).
class Carver {
public:
    Carver() = default;
    Carver(const Carver&) = delete;
    Carver& operator=(const Carver&) = delete;
    ~Carver() {
        if (block_) release(block_);
    }

    // Null when no memory can be mapped.
    void* carve(std::size_t size) {
        size = roundUp(std::max<std::size_t>(size, 1), alignment);
        if (!block_ || std::size_t(end_ - next_) < size) {
            auto* block = BlockReserve::shared().take();
            if (!block) block = mapCarvingBlock();
            if (!block) return nullptr;
            if (block_) release(block_);
            block_ = block;
            next_ = reinterpret_cast<char*>(block) + headerSize;
            end_ = reinterpret_cast<char*>(block) + blockSize;
        }
        block_->holds.fetch_add(1, std::memory_order_relaxed);
        void* storage = next_;
        next_ += size;
        return storage;
    }

private:
    BlockHeader* block_ = nullptr;
    char* next_ = nullptr;
    char* end_ = nullptr;
};

// Records (transactions, header lists) and bodies are carved from blocks of
// their own: bodies are released oldest first to keep the capture within its
// memory budget while the records stay, and a block goes back to the system
// only once all it holds is freed.
thread_local Carver recordCarver;
thread_local Carver bytesCarver;

void* allocateStorage(std::size_t size, Carver& carver) {
    if (size <= ownMappingSize) return carver.carve(size);
    auto* block = mapBlock(roundUp(headerSize + size, pageSize), true);
    return block ? reinterpret_cast<char*>(block) + headerSize : nullptr;
}

// The bookkeeping of a body's storage, beside its bytes.
template <class T>
struct CapturedBytesAllocator {
    using value_type = T;
    CapturedBytesAllocator() = default;
    template <class U>
    CapturedBytesAllocator(const CapturedBytesAllocator<U>&) {}
    T* allocate(std::size_t count) {
        static_assert(alignof(T) <= alignof(std::max_align_t));
        if (void* storage = allocateStorage(count * sizeof(T), bytesCarver)) return static_cast<T*>(storage);
        throw std::bad_alloc();
    }
    void deallocate(T* storage, std::size_t) { release(headerOf(storage)); }
    friend bool operator==(const CapturedBytesAllocator&, const CapturedBytesAllocator&) = default;
};

}  // namespace

void* allocateCapturedMemory(std::size_t size) {
    if (void* storage = allocateStorage(size, recordCarver)) return storage;
    throw std::bad_alloc();
}

void releaseCapturedMemory(void* storage) { release(headerOf(storage)); }

namespace {

class CapturedMemoryResource final : public std::pmr::memory_resource {
    void* do_allocate(std::size_t bytes, std::size_t align) override {
        // Carved storages are aligned for any ordinary type; a stricter one goes to the heap.
        if (align > alignment) return std::pmr::new_delete_resource()->allocate(bytes, align);
        return allocateCapturedMemory(bytes);
    }
    void do_deallocate(void* storage, std::size_t bytes, std::size_t align) override {
        if (align > alignment) return std::pmr::new_delete_resource()->deallocate(storage, bytes, align);
        releaseCapturedMemory(storage);
    }
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

}  // namespace

std::pmr::memory_resource* capturedMemoryResource() {
    // Never destroyed: lists carved from it may be freed by destructors at exit.
    alignas(CapturedMemoryResource) static unsigned char storage[sizeof(CapturedMemoryResource)];
    static CapturedMemoryResource* const resource = new (storage) CapturedMemoryResource;
    return resource;
}

std::shared_ptr<char> allocateCapturedBytes(std::size_t size) {
    auto* storage = static_cast<char*>(allocateStorage(size, bytesCarver));
    // Without memory to map, the heap's (which fails in turn if it has none).
    if (!storage) {
        auto heap = std::make_shared_for_overwrite<char[]>(size);
        return std::shared_ptr<char>(heap, heap.get());
    }
    // The bookkeeping lives beside the bytes; should it find no memory, the
    // storage is released here.
    return std::shared_ptr<char>(storage, [](char* bytes) { release(headerOf(bytes)); }, CapturedBytesAllocator<char>());
}

void SharedBytesBuilder::reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    auto storage = allocateCapturedBytes(capacity);
    if (size_ > 0) std::memcpy(storage.get(), storage_.get(), size_);
    storage_ = std::move(storage);
    capacity_ = capacity;
}

void SharedBytesBuilder::append(std::string_view bytes) {
    if (bytes.empty()) return;
    if (bytes.size() > capacity_ - size_) reserve(std::max({size_ + bytes.size(), capacity_ * 2, std::size_t(512)}));
    std::memcpy(storage_.get() + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
}

SharedBytes SharedBytesBuilder::share() const {
    if (size_ == 0) return {};
    return SharedBytes(std::shared_ptr<const char>(storage_), size_);
}

SharedBytes SharedBytesBuilder::take() {
    auto bytes = share();
    clear();
    return bytes;
}

void SharedBytesBuilder::clear() {
    storage_.reset();
    size_ = 0;
    capacity_ = 0;
}

}  // namespace vyre
