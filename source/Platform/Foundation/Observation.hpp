#pragma once

#include <algorithm>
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
        auto observers = state_->observers ? std::make_shared<List>(*state_->observers) : std::make_shared<List>();
        observers->push_back({id, property, std::make_shared<Callback>(std::move(callback))});
        state_->observers = std::move(observers);
        std::weak_ptr<State> weak = state_;
        return ObservationToken([weak, id] {
            const auto state = weak.lock();
            if (!state || !state->observers) return;
            auto observers = std::make_shared<List>(*state->observers);
            std::erase_if(*observers, [id](const auto& o) { return o.id == id; });
            state->observers = std::move(observers);
        });
    }

    void notify(Property property) const {
        const auto& observers = state_->observers;
        const auto tells = [property](const Observer& o) { return o.property == property || o.property == kAnyProperty; };
        if (!observers || std::none_of(observers->begin(), observers->end(), tells)) return;
        // Observers may add or remove observers while being told: that
        // replaces the list, and this call keeps telling the one it began with.
        const auto told = observers;
        for (const auto& observer : *told) {
            if (tells(observer)) (*observer.callback)(property);
        }
    }

    std::size_t observerCount() const { return state_->observers ? state_->observers->size() : 0; }

private:
    struct Observer {
        std::uint64_t id;
        Property property;
        std::shared_ptr<Callback> callback;
    };
    using List = std::vector<Observer>;
    struct State {
        std::uint64_t nextID = 0;
        std::shared_ptr<const List> observers;  // replaced on every change, never changed in place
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
