#include "Platform/Cloud/CloudError.hpp"

namespace vyre {

CloudError CloudError::of(Code code) {
    switch (code) {
        case Code::internalError: return {code, "The sync folder could not be used."};
        case Code::networkUnavailable: return {code, "The sync folder can't be reached."};
        case Code::badContainer: return {code, "The sync folder belongs to another app."};
        case Code::notAuthenticated: return {code, "Sign in with vyre-cloud before syncing."};
        case Code::permissionFailure: return {code, "The sync folder can't be written."};
        case Code::unknownItem: return {code, "The record doesn't exist."};
        case Code::invalidArguments: return {code, "The request to the sync folder is invalid."};
        case Code::quotaExceeded: return {code, "There isn't enough space in the sync folder."};
        case Code::zoneNotFound: return {code, "The record zone doesn't exist."};
    }
    return {code, "The sync folder could not be used."};
}

}  // namespace vyre
