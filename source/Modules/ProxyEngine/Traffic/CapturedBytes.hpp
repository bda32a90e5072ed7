#pragma once

#include <cstddef>
#include <memory>
#include <memory_resource>
#include <new>
#include <string_view>
#include <type_traits>

#include "ProxyEngine/Traffic/SharedBytes.hpp"
#include "ProxyEngine/Traffic/SharedValue.hpp"

namespace vyre {

// Uninitialised room for `size` captured bytes that the store will keep as
// long as the traffic: carved from 2 MiB blocks made resident whole, ahead of
// need, rather than the heap, so bytes that are kept never fault in their
// memory 4 KiB at a time on an event loop. A block is given back when the
// last of its bytes is freed, on any thread. Bytes and records (below) never
// share a block, so bytes released while their records stay free memory.
std::shared_ptr<char> allocateCapturedBytes(std::size_t size);

// The same memory for a record kept as long as its capture (a captured
// request's transaction), carved beside the bytes. Throws std::bad_alloc
// when no memory can be mapped.
void* allocateCapturedMemory(std::size_t size);
void releaseCapturedMemory(void* storage);

template <class T>
struct CapturedMemoryAllocator {
    using value_type = T;
    CapturedMemoryAllocator() = default;
    template <class U>
    CapturedMemoryAllocator(const CapturedMemoryAllocator<U>&) {}
    T* allocate(std::size_t count) {
        static_assert(alignof(T) <= alignof(std::max_align_t));
        return static_cast<T*>(allocateCapturedMemory(count * sizeof(T)));
    }
    void deallocate(T* storage, std::size_t) { releaseCapturedMemory(storage); }
    friend bool operator==(const CapturedMemoryAllocator&, const CapturedMemoryAllocator&) = default;
};

// The same memory for the containers a kept capture holds (its header
// lists): a list made with it keeps its array there, and a copy of it is the
// copier's, on the heap. Any thread.
std::pmr::memory_resource* capturedMemoryResource();

// A shared value whose storage (and bookkeeping) is carved from captured
// memory: for what a captured exchange keeps, made on an event loop, whose
// heap every kept record would otherwise grow a page at a time.
template <class T>
Shared<std::remove_cvref_t<T>> makeCapturedShared(T&& value) {
    using Value = std::remove_cvref_t<T>;
    return Shared<Value>::adopting(std::allocate_shared<Value>(CapturedMemoryAllocator<Value>(), std::forward<T>(value)));
}

// Captured bytes as they arrive, in captured-bytes memory. Appending never
// changes bytes already shared, so each publication of a growing body shares
// the storage instead of copying it; only a growth past the room reserved
// moves the bytes to a larger storage (the shared ones keep the old one).
class SharedBytesBuilder {
public:
    // Room for `capacity` bytes in all, made now when more than there is
    // (a body's announced length, so it never moves).
    void reserve(std::size_t capacity);
    void append(std::string_view bytes);
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The bytes so far, until the next append.
    std::string_view view() const { return std::string_view(storage_.get(), size_); }
    // The bytes so far (empty bytes when none).
    SharedBytes share() const;
    // The bytes so far; the builder starts over empty.
    SharedBytes take();
    void clear();

private:
    std::shared_ptr<char> storage_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace vyre
