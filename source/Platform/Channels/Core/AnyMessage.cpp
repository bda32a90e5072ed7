#include "Platform/Channels/Core/AnyMessage.hpp"

#include <cstdint>
#include <cstdlib>

namespace vyre {

namespace {

// Enough for the messages in flight on a busy loop at once; more go back to the heap.
constexpr std::uint32_t kKeptBlockLimit = 1024;

struct KeptMessageBlock {
    KeptMessageBlock* next;
};

// Trivially made, so reaching them costs no guard.
thread_local bool threadKeepsMessageBlocks = false;
thread_local KeptMessageBlock* keptMessageBlocks = nullptr;
thread_local std::uint32_t keptMessageBlockCount = 0;

// Frees what the thread kept when it ends; later releases go to the heap.
struct KeptMessageBlocksRelease {
    ~KeptMessageBlocksRelease() {
        threadKeepsMessageBlocks = false;
        while (auto* block = keptMessageBlocks) {
            keptMessageBlocks = block->next;
            std::free(block);
        }
        keptMessageBlockCount = 0;
    }
};

}  // namespace

void AnyMessage::keepBlocksOnThisThread() {
    static thread_local KeptMessageBlocksRelease release;
    (void)release;
    threadKeepsMessageBlocks = true;
}

void* AnyMessage::allocateBlock() {
    if (auto* block = keptMessageBlocks) {
        keptMessageBlocks = block->next;
        --keptMessageBlockCount;
        return block;
    }
    void* memory = std::malloc(sizeof(Box) + kPooledSize);
    if (!memory) throw std::bad_alloc();
    return memory;
}

void AnyMessage::freeBlock(void* block) noexcept {
    if (threadKeepsMessageBlocks && keptMessageBlockCount < kKeptBlockLimit) {
        keptMessageBlocks = ::new (block) KeptMessageBlock{keptMessageBlocks};
        ++keptMessageBlockCount;
        return;
    }
    std::free(block);
}

}  // namespace vyre
