#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace vyre {

// A handler received a message of another type than the one it handles.
class MessageTypeMismatch : public std::logic_error {
public:
    MessageTypeMismatch(const char* expected, const char* actual)
        : std::logic_error(std::string("unexpected message type ") + actual + " (expected " + expected + ")") {}
};

// A message of any type travelling through a channel pipeline. It is a handle
// to the value, which stays where it was made: a hop from one handler to the
// next moves one pointer, and a pointer to the value (getIf) stays good while
// the message moves on. Values up to kPooledSize bytes (byte buffers, HTTP
// parts, WebSocket frames) live in blocks that an event loop's thread keeps
// for its next messages (keepBlocksOnThisThread), so a message costs no heap
// allocation there.
class AnyMessage {
public:
    static constexpr std::size_t kPooledSize = 128;

    AnyMessage() = default;

    template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, AnyMessage>>>
    AnyMessage(T&& value) {  // NOLINT: implicit on purpose, handlers pass values directly
        box_ = Holder<std::decay_t<T>>::make(std::forward<T>(value));
    }

    AnyMessage(AnyMessage&& other) noexcept : box_(std::exchange(other.box_, nullptr)) {}
    AnyMessage& operator=(AnyMessage&& other) noexcept {
        if (this != &other) {
            reset();
            box_ = std::exchange(other.box_, nullptr);
        }
        return *this;
    }
    AnyMessage(const AnyMessage&) = delete;
    AnyMessage& operator=(const AnyMessage&) = delete;
    ~AnyMessage() { reset(); }

    bool hasValue() const { return box_ != nullptr; }

    template <class T>
    bool is() const {
        return box_ && box_->type == &typeTag<T>;
    }

    // The held value; throws MessageTypeMismatch when it has another type.
    template <class T>
    T& get() {
        checkType<T>();
        return static_cast<Holder<T>*>(box_)->value;
    }
    template <class T>
    const T& get() const {
        checkType<T>();
        return static_cast<const Holder<T>*>(box_)->value;
    }
    // Moves the held value out; the message is empty afterwards.
    template <class T>
    T take() {
        T value = std::move(get<T>());
        reset();
        return value;
    }
    template <class T>
    T* getIf() {
        return is<T>() ? &static_cast<Holder<T>*>(box_)->value : nullptr;
    }

    const char* typeName() const { return box_ ? box_->type->info->name() : "nothing"; }

    void reset() noexcept {
        if (box_) {
            Box* box = std::exchange(box_, nullptr);
            box->type->destroy(box);
        }
    }

    // From now on the calling thread (an event loop) keeps the blocks of the
    // messages that end on it, up to a bound, and makes its next messages in
    // them. Blocks ending on other threads go back to the heap; the thread
    // frees what it keeps when it ends.
    static void keepBlocksOnThisThread();

private:
    struct Box;
    struct Type {
        const std::type_info* info;
        void (*destroy)(Box* box) noexcept;
    };
    struct Box {
        const Type* type;
    };
    template <class T>
    struct Holder final : Box {
        T value;

        template <class... Args>
        explicit Holder(Args&&... args) : Box{&typeTag<T>}, value(std::forward<Args>(args)...) {}

        // A member function: the class is complete only inside function bodies.
        static constexpr bool pooled() {
            return sizeof(Holder) <= sizeof(Box) + kPooledSize && alignof(Holder) <= alignof(std::max_align_t);
        }

        template <class U>
        static Box* make(U&& value) {
            if constexpr (pooled()) {
                void* memory = allocateBlock();
                try {
                    return ::new (memory) Holder(std::forward<U>(value));
                } catch (...) {
                    freeBlock(memory);
                    throw;
                }
            } else {
                std::allocator<Holder> allocator;
                Holder* memory = allocator.allocate(1);
                try {
                    return ::new (static_cast<void*>(memory)) Holder(std::forward<U>(value));
                } catch (...) {
                    allocator.deallocate(memory, 1);
                    throw;
                }
            }
        }
        static void destroy(Box* box) noexcept {
            auto* holder = static_cast<Holder*>(box);
            holder->~Holder();
            if constexpr (pooled()) {
                freeBlock(holder);
            } else {
                std::allocator<Holder>().deallocate(holder, 1);
            }
        }
    };

    template <class T>
    static inline const Type typeTag{&typeid(T), &Holder<T>::destroy};

    // Blocks of sizeof(Box) + kPooledSize bytes.
    static void* allocateBlock();
    static void freeBlock(void* block) noexcept;

    template <class T>
    void checkType() const {
        if (!is<T>()) throw MessageTypeMismatch(typeid(T).name(), typeName());
    }

    Box* box_ = nullptr;
};

}  // namespace vyre
