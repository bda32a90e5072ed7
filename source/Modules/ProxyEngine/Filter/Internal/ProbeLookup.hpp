#pragma once

#include <cstddef>
#include <type_traits>

namespace vyre::detectors {

// Hash and equality for the detectors' maps, whose keys own their strings
// and carry their hash, worked out once. A request is looked up by a probe
// (the same fields as views, with the same hash), so finding a key that is
// already there copies nothing. Keys give their probe with `probe()`.
struct ProbeHash {
    using is_transparent = void;
    template <class KeyOrProbe>
    std::size_t operator()(const KeyOrProbe& value) const noexcept {
        return value.hash;
    }
};

struct ProbeEqual {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        // Pruning finds a key by the key itself: no need to read its strings.
        if constexpr (std::is_same_v<A, B>) {
            if (&a == &b) return true;
        }
        return a.hash == b.hash && probe(a) == probe(b);
    }

private:
    template <class T>
    static auto probe(const T& value) {
        if constexpr (requires { value.probe(); }) {
            return value.probe();
        } else {
            return value;
        }
    }
};

}  // namespace vyre::detectors
