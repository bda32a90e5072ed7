#pragma once

// One message of the storage channel, the app's connection of role store:
// after the socket's hello and welcome, the app says `hello` with the
// revision and the core answers `hello` with its own; then the app sends one
// `command` at a time and the core answers each with one `reply`. Byte
// strings inside a command or reply (theme data, captured bodies) travel in
// the frame's payload (PayloadFrameCoder).
//
//     {"hello":{"revision":13}}
//     {"command":{"_0":{"captureDeleteRun":{"id":"…"}}}}
//     {"reply":{"_0":{"done":{}}}}

#include <cstdint>
#include <string_view>
#include <tuple>
#include <variant>

#include "Platform/JSON/FieldCoding.hpp"
#include "VyreCoreKit/Wire/CoreProtocol.hpp"
#include "VyrePersistence/Commands/StoreCommand.hpp"
#include "VyrePersistence/Commands/StoreReply.hpp"

namespace vyre {

struct StoreEnvelope {
    struct Hello {
        std::int64_t revision = CoreProtocol::revision;
        static constexpr std::string_view name = "hello";
        static constexpr auto fields() { return std::tuple{wire::field("revision", &Hello::revision)}; }
    };
    struct Command {
        StoreCommand command;  // "_0"
        static constexpr std::string_view name = "command";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &Command::command)}; }
    };
    struct Reply {
        StoreReply reply;  // "_0"
        static constexpr std::string_view name = "reply";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &Reply::reply)}; }
    };

    using Case = std::variant<Hello, Command, Reply>;
    Case value;
};

// Keyed: exactly one case name among the keys, else "Invalid number of keys
// found, expected one.".
template <>
struct JSONCoding<StoreEnvelope> : wire::EnumerationCoding<StoreEnvelope> {};

}  // namespace vyre
