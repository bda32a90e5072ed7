#pragma once

// The command-line tool's link ("/usr/local/bin/vyre" by default): whether
// it points at the vyre-mcp program, and the administrator command that
// makes it. The app shows the state and runs the command; the core does not.

#include <string>
#include <string_view>

namespace vyre {

struct CommandLineToolLink {
    static constexpr std::string_view defaultLinkPath = "/usr/local/bin/vyre";

    struct State {
        enum class Kind { notInstalled, installed, other };
        Kind kind = Kind::notInstalled;
        std::string occupant;  // for other: the link's destination, or the path itself
        friend bool operator==(const State&, const State&) = default;
    };

    std::string linkPath{defaultLinkPath};
    std::string target;  // the vyre-mcp program

    // installed when the link's own destination (not resolved further) is
    // `target`; other with that destination when it is another; other with
    // `linkPath` when something that is no link is there; else notInstalled.
    State state() const;

    // A shell command line that asks for an administrator (pkexec) and then
    // creates the link's folder and the link:
    //     pkexec /bin/sh -c 'mkdir -p '\''<folder>'\'' && ln -sfn ...'
    // Every path is single-quoted for the inner shell, and the inner command
    // again for the outer one.
    std::string installScript() const;
};

}  // namespace vyre
