#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace vyre {

// Ends an observation when destroyed (or on cancel()).
class ObservationToken {
public:
    ObservationToken() = default;
    ObservationToken(ObservationToken&&) noexcept = default;
    ObservationToken& operator=(ObservationToken&& other) noexcept {
        if (this != &other) {
            cancel();
            cancel_ = std::move(other.cancel_);
        }
        return *this;
    }
    ~ObservationToken() { cancel(); }
    void cancel() {
        if (cancel_) std::exchange(cancel_, nullptr)();
    }

private:
    friend class ObservationRegistrar;
    explicit ObservationToken(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    std::function<void()> cancel_;
};

// Per-property observers of one model object. Properties are small integers
// (each type's own enumeration); observers run synchronously on the thread
// that changes the property, which for model objects is the main thread.
class ObservationRegistrar {
public:
    using Property = int;
    static constexpr Property kAnyProperty = -1;
    using Callback = std::function<void(Property)>;

    ObservationRegistrar() : state_(std::make_shared<State>()) {}
    // A copied object starts with no observers of its own.
    ObservationRegistrar(const ObservationRegistrar&) : ObservationRegistrar() {}
    ObservationRegistrar& operator=(const ObservationRegistrar&) { return *this; }

    // Calls `callback` after each change of `property` (or of any property).
    [[nodiscard]] ObservationToken observe(Property property, Callback callback) {
        const auto id = ++state_->nextID;
        state_->observers.push_back({id, property, std::make_shared<Callback>(std::move(callback))});
        std::weak_ptr<State> weak = state_;
        return ObservationToken([weak, id] {
            if (auto state = weak.lock()) std::erase_if(state->observers, [id](const auto& o) { return o.id == id; });
        });
    }

    void notify(Property property) const {
        if (state_->observers.empty()) return;
        // Observers may add or remove observers while being told.
        auto snapshot = state_->observers;
        for (const auto& observer : snapshot) {
            if (observer.property == property || observer.property == kAnyProperty) (*observer.callback)(property);
        }
    }

    std::size_t observerCount() const { return state_->observers.size(); }

private:
    struct Observer {
        std::uint64_t id;
        Property property;
        std::shared_ptr<Callback> callback;
    };
    struct State {
        std::uint64_t nextID = 0;
        std::vector<Observer> observers;
    };
    std::shared_ptr<State> state_;
};

// Sets a property of an equatable type: stores and notifies once when the
// value differs, does nothing when it equals the stored one. Returns whether
// it changed.
template <class T, class P, class U>
bool assignObserved(const ObservationRegistrar& registrar, P property, T& storage, U&& value) {
    if (storage == value) return false;
    storage = std::forward<U>(value);
    registrar.notify(static_cast<ObservationRegistrar::Property>(property));
    return true;
}

// Sets a property that notifies on every set (ordered lists, values without
// a meaningful equality).
template <class T, class P, class U>
void assignObservedAlways(const ObservationRegistrar& registrar, P property, T& storage, U&& value) {
    storage = std::forward<U>(value);
    registrar.notify(static_cast<ObservationRegistrar::Property>(property));
}

}  // namespace vyre
