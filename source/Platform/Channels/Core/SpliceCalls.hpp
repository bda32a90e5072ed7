#pragma once

#include <fcntl.h>

#include <cstddef>

namespace vyre {

// The splice(2) call that socket channels make. Tests that need a socket to
// refuse it replace the function (and put it back); nothing else does.
struct SpliceCalls {
    using Function = ssize_t (*)(int in, loff_t* inOffset, int out, loff_t* outOffset, std::size_t length,
                                 unsigned flags);
    Function splice = &::splice;
};

SpliceCalls& spliceCalls();

}  // namespace vyre
