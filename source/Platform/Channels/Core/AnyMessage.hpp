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

// A message of any type travelling through a channel pipeline. Values up to
// kInlineSize bytes (byte buffers, HTTP parts, WebSocket frames) are held in
// place, so passing them between handlers allocates nothing.
class AnyMessage {
public:
    static constexpr std::size_t kInlineSize = 128;

    AnyMessage() = default;

    template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, AnyMessage>>>
    AnyMessage(T&& value) {  // NOLINT: implicit on purpose, handlers pass values directly
        emplace<std::decay_t<T>>(std::forward<T>(value));
    }

    AnyMessage(AnyMessage&& other) noexcept { moveFrom(other); }
    AnyMessage& operator=(AnyMessage&& other) noexcept {
        if (this != &other) {
            reset();
            moveFrom(other);
        }
        return *this;
    }
    AnyMessage(const AnyMessage&) = delete;
    AnyMessage& operator=(const AnyMessage&) = delete;
    ~AnyMessage() { reset(); }

    bool hasValue() const { return vtable_ != nullptr; }

    template <class T>
    bool is() const {
        return vtable_ && vtable_->tag == &tag<T>;
    }

    // The held value; throws MessageTypeMismatch when it has another type.
    template <class T>
    T& get() {
        checkType<T>();
        return *static_cast<T*>(pointer());
    }
    template <class T>
    const T& get() const {
        checkType<T>();
        return *static_cast<const T*>(const_cast<AnyMessage*>(this)->pointer());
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
        return is<T>() ? static_cast<T*>(pointer()) : nullptr;
    }

    const char* typeName() const { return vtable_ ? vtable_->type->name() : "nothing"; }

    void reset() noexcept {
        if (vtable_) {
            vtable_->destroy(storage_);
            vtable_ = nullptr;
        }
    }

private:
    template <class T>
    static inline const char tag = 0;

    struct VTable {
        const void* tag;
        const std::type_info* type;
        void* (*address)(void* storage) noexcept;
        void (*destroy)(void* storage) noexcept;
        void (*move)(void* to, void* from) noexcept;
    };

    template <class T>
    static constexpr bool fitsInline =
        sizeof(T) <= kInlineSize && alignof(T) <= alignof(std::max_align_t) && std::is_nothrow_move_constructible_v<T>;

    template <class T>
    static const VTable* vtableFor() {
        if constexpr (fitsInline<T>) {
            static const VTable table{
                &tag<T>, &typeid(T), [](void* storage) noexcept { return storage; },
                [](void* storage) noexcept { static_cast<T*>(storage)->~T(); },
                [](void* to, void* from) noexcept {
                    ::new (to) T(std::move(*static_cast<T*>(from)));
                    static_cast<T*>(from)->~T();
                }};
            return &table;
        } else {
            using Box = std::unique_ptr<T>;
            static const VTable table{
                &tag<T>, &typeid(T),
                [](void* storage) noexcept { return static_cast<void*>(static_cast<Box*>(storage)->get()); },
                [](void* storage) noexcept { static_cast<Box*>(storage)->~Box(); },
                [](void* to, void* from) noexcept {
                    ::new (to) Box(std::move(*static_cast<Box*>(from)));
                    static_cast<Box*>(from)->~Box();
                }};
            return &table;
        }
    }

    template <class T, class... Args>
    void emplace(Args&&... args) {
        if constexpr (fitsInline<T>) {
            ::new (storage_) T(std::forward<Args>(args)...);
        } else {
            ::new (storage_) std::unique_ptr<T>(std::make_unique<T>(std::forward<Args>(args)...));
        }
        vtable_ = vtableFor<T>();
    }

    void* pointer() { return vtable_->address(storage_); }

    template <class T>
    void checkType() const {
        if (!is<T>()) throw MessageTypeMismatch(typeid(T).name(), typeName());
    }

    void moveFrom(AnyMessage& other) noexcept {
        if (other.vtable_) {
            other.vtable_->move(storage_, other.storage_);
            vtable_ = std::exchange(other.vtable_, nullptr);
        }
    }

    alignas(std::max_align_t) unsigned char storage_[kInlineSize];
    const VTable* vtable_ = nullptr;
};

}  // namespace vyre
