#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vyre {

// A window of readable bytes over reference-counted storage. Copies and
// slices share the storage, so a body can pass through several handlers and
// into captures without being copied; writing into a buffer whose storage is
// shared first copies its readable bytes (copy on write). The reference count
// is atomic: buffers may be handed to other threads, but one buffer value is
// used by one thread at a time.
class ByteBuffer {
public:
    ByteBuffer() = default;
    // A copy of the given bytes.
    explicit ByteBuffer(std::string_view bytes);
    explicit ByteBuffer(std::span<const std::uint8_t> bytes);
    ByteBuffer(const void* bytes, std::size_t count);

    // An empty buffer with room for at least `capacity` bytes.
    static ByteBuffer allocate(std::size_t capacity);

    // From now on the calling thread (an event loop) keeps the storages of
    // the I/O sizes (powers of two from 2 KiB to 64 KiB) whose last buffer
    // ends on it, a few of each size, and hands them to its next allocations
    // of that size instead of the heap: a hot stream touches no new memory
    // (a heap block freed and taken again is faulted in again once the
    // allocator has given its pages back). Storages ending on other threads
    // go back to the heap; the thread frees what it keeps when it ends.
    static void keepStoragesOnThisThread();
    // The storage sizes kept (each a power of two).
    static constexpr std::size_t smallestKeptCapacity = 2 * 1024;
    static constexpr std::size_t largestKeptCapacity = 64 * 1024;
    // A storage of at least this many bytes is a mapping of its own, given
    // back to the system when its last buffer goes: a large body held for a
    // while and then dropped never stays resident in an allocator's arena.
    static constexpr std::size_t smallestMappedCapacity = 1024 * 1024;

    ByteBuffer(const ByteBuffer& other) noexcept;
    ByteBuffer(ByteBuffer&& other) noexcept;
    ByteBuffer& operator=(const ByteBuffer& other) noexcept;
    ByteBuffer& operator=(ByteBuffer&& other) noexcept;
    ~ByteBuffer() { release(); }

    std::size_t readableBytes() const { return writer_ - reader_; }
    bool empty() const { return writer_ == reader_; }
    // Bytes that can be written without growing or copying.
    std::size_t writableBytes() const { return isUniquelyOwned() ? limit_ - writer_ : 0; }
    std::size_t readerIndex() const { return reader_; }
    std::size_t writerIndex() const { return writer_; }

    const std::uint8_t* readPointer() const { return storage_ ? storage_->bytes() + base_ + reader_ : nullptr; }
    std::span<const std::uint8_t> readableSpan() const { return {readPointer(), readableBytes()}; }
    std::string_view readableView() const {
        return {reinterpret_cast<const char*>(readPointer()), readableBytes()};
    }
    std::uint8_t operator[](std::size_t offset) const { return readPointer()[offset]; }

    std::string toString() const { return std::string(readableView()); }
    std::vector<std::uint8_t> toVector() const { return {readPointer(), readPointer() + readableBytes()}; }

    // Reading moves the reader index forward.
    void moveReaderIndex(std::size_t count);
    // The next `count` readable bytes as a buffer sharing this one's storage.
    ByteBuffer readSlice(std::size_t count);
    // `length` bytes starting `offset` bytes after the reader index, shared.
    ByteBuffer slice(std::size_t offset, std::size_t length) const;
    std::string readString(std::size_t count);

    template <class T>
    std::optional<T> readInteger() {
        auto value = getInteger<T>(0);
        if (value) reader_ += sizeof(T);
        return value;
    }
    // Big-endian integer `offset` bytes after the reader index.
    template <class T>
    std::optional<T> getInteger(std::size_t offset) const {
        static_assert(std::is_integral_v<T>);
        const std::uint8_t* bytes = readPointer();
        if (!bytes || offset + sizeof(T) > readableBytes()) return std::nullopt;
        T value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) value = T(T(value << 8) | T(bytes[offset + i]));
        return value;
    }

    // Writing appends after the writer index (copying first when shared).
    void writeBytes(const void* bytes, std::size_t count);
    void writeBytes(std::span<const std::uint8_t> bytes) { writeBytes(bytes.data(), bytes.size()); }
    void writeString(std::string_view text) { writeBytes(text.data(), text.size()); }
    void writeBuffer(const ByteBuffer& other) { writeBytes(other.readPointer(), other.readableBytes()); }
    void writeByte(std::uint8_t byte) { writeBytes(&byte, 1); }
    template <class T>
    void writeInteger(T value) {
        static_assert(std::is_integral_v<T>);
        std::uint8_t bytes[sizeof(T)];
        for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = std::uint8_t(value >> (8 * (sizeof(T) - 1 - i)));
        writeBytes(bytes, sizeof(T));
    }

    // Room for at least `minimum` bytes after the writer index, owned by this
    // buffer alone; fill it and then call moveWriterIndex.
    std::span<std::uint8_t> writableSpan(std::size_t minimum);
    void moveWriterIndex(std::size_t count);
    // A pointer to the readable bytes that this buffer alone owns (copies
    // them first when the storage is shared): for in-place transforms.
    std::uint8_t* mutableReadPointer();

    void reserveCapacity(std::size_t minimumWritable) { writableSpan(minimumWritable); }
    void clear() { reader_ = writer_ = 0; }
    // Drops the bytes before the reader index when doing so is cheap.
    void discardReadBytes();

    bool isUniquelyOwned() const { return storage_ && storage_->refs.load(std::memory_order_acquire) == 1; }
    bool sharesStorageWith(const ByteBuffer& other) const { return storage_ && storage_ == other.storage_; }

    friend bool operator==(const ByteBuffer& a, const ByteBuffer& b) { return a.readableView() == b.readableView(); }

private:
    struct Storage {
        std::atomic<std::uint32_t> refs;
        std::uint32_t capacity;
        std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(this + 1); }
    };
    static Storage* newStorage(std::size_t capacity);
    static void freeStorage(Storage* storage) noexcept;
    void release() noexcept;
    void ensureUniqueWritable(std::size_t extra);

    Storage* storage_ = nullptr;
    std::uint32_t base_ = 0;    // start of this window in the storage
    std::uint32_t reader_ = 0;  // relative to base_
    std::uint32_t writer_ = 0;  // relative to base_
    std::uint32_t limit_ = 0;   // bytes after base_ this window may use
};

// The body type of outbound HTTP parts.
using IOData = ByteBuffer;

}  // namespace vyre
