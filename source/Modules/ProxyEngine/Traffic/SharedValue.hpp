#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace vyre {

// An immutable value whose storage every copy shares: a transaction's URL,
// header lists and client application are made once and then handed to its
// rows and recording events without copying the strings inside. Setting a
// new value replaces the storage; nothing can change the value in place, so
// a holder never sees another holder's later changes. Safe to share between
// threads.
template <class T>
class Shared {
public:
    // The default value, one storage for all holders (no allocation).
    Shared()
        requires std::default_initializable<T>
        : storage_(defaultStorage()) {}
    // Takes the value over (moved when given an rvalue); an absent optional
    // shares the default storage.
    template <class U>
        requires(!std::is_same_v<std::remove_cvref_t<U>, Shared> && std::is_constructible_v<T, U &&>)
    Shared(U&& value) : storage_(make(std::forward<U>(value))) {}

    // Takes over a storage made by the caller (in memory of its choosing).
    static Shared adopting(std::shared_ptr<const T> storage) { return Shared(Adopt{}, std::move(storage)); }

    const T& get() const { return *storage_; }
    const T& operator*() const { return *storage_; }
    const T* operator->() const { return storage_.get(); }
    operator const T&() const { return *storage_; }

    // Whether both hold the very same storage (not only equal values).
    bool sharesStorage(const Shared& other) const { return storage_ == other.storage_; }

    friend bool operator==(const Shared& a, const Shared& b) {
        return a.storage_ == b.storage_ || *a.storage_ == *b.storage_;
    }
    friend bool operator==(const Shared& a, const T& b) { return *a.storage_ == b; }

private:
    struct Adopt {};
    Shared(Adopt, std::shared_ptr<const T> storage) : storage_(std::move(storage)) {}

    template <class U>
    static std::shared_ptr<const T> make(U&& value) {
        if constexpr (std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t>) {
            return defaultStorage();
        } else {
            return std::make_shared<const T>(std::forward<U>(value));
        }
    }
    static const std::shared_ptr<const T>& defaultStorage() {
        static const std::shared_ptr<const T> storage = std::make_shared<const T>();
        return storage;
    }

    std::shared_ptr<const T> storage_;
};

}  // namespace vyre
