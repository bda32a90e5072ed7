#include "Platform/Foundation/URLError.hpp"

namespace vyre {

std::string_view URLError::description(Code code) {
    switch (code) {
        case Code::badURL: return "bad URL";
        case Code::timedOut: return "The request timed out.";
        case Code::cannotConnectToHost: return "Could not connect to the server.";
        case Code::networkConnectionLost: return "The network connection was lost.";
    }
    return "bad URL";
}

}  // namespace vyre
