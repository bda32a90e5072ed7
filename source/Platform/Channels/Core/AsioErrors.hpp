#pragma once

#include <asio/error.hpp>

#include <exception>
#include <system_error>

namespace vyre {

// An asio error as std::system_error. Errno values are moved to
// std::system_category so that callers can compare them with std::errc
// (EADDRINUSE, ECONNREFUSED, ...); resolver errors keep asio's categories.
inline std::exception_ptr systemErrorFrom(const asio::error_code& error) {
    if (error.category() == asio::error::get_system_category()) {
        return std::make_exception_ptr(std::system_error(std::error_code(error.value(), std::system_category())));
    }
    return std::make_exception_ptr(std::system_error(error));
}

}  // namespace vyre
