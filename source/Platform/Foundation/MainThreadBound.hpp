#pragma once

#include <utility>

#include "Platform/Foundation/MainExecutor.hpp"

namespace vyre {

// A value only the main thread reaches: every reach checks it, so the type
// says whose the state is (as SwiftNIO's NIOLoopBound says its loop's).
template <class T>
class MainThreadBound {
public:
    template <class... Arguments>
    explicit MainThreadBound(Arguments&&... arguments) : value_(std::forward<Arguments>(arguments)...) {}
    MainThreadBound(const MainThreadBound&) = delete;
    MainThreadBound& operator=(const MainThreadBound&) = delete;

    T& operator*() {
        assertOnMainThread("MainThreadBound");
        return value_;
    }
    T* operator->() { return &**this; }

private:
    T value_;
};

}  // namespace vyre
