#include "Platform/Channels/Core/NameResolver.hpp"

#include <asio/io_context.hpp>

#include <mutex>
#include <system_error>

#include "Platform/Channels/Core/AsioErrors.hpp"
#include "Platform/Channels/Core/BlockingTaskPool.hpp"
#include "Platform/Channels/Core/Future.hpp"

namespace vyre {

namespace {

constexpr std::size_t kMaximumWorkers = 32;

NameResolver::Endpoints systemLookup(const std::string& host, std::uint16_t port, bool passive) {
    // asio's synchronous resolve runs getaddrinfo on the calling thread and
    // keeps its error categories.
    thread_local asio::io_context context;
    asio::ip::tcp::resolver resolver(context);
    asio::error_code error;
    auto flags = asio::ip::resolver_base::address_configured | asio::ip::resolver_base::numeric_service;
    if (passive) flags |= asio::ip::resolver_base::passive;
    auto results = resolver.resolve(host, std::to_string(port), flags, error);
    if (!error && results.empty()) error = asio::error::host_not_found;
    if (error) std::rethrow_exception(systemErrorFrom(error));
    NameResolver::Endpoints endpoints;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    return endpoints;
}

}  // namespace

struct NameResolver::State {
    BlockingTaskPool pool{kMaximumWorkers};
    std::mutex mutex;
    Lookup lookup;  // empty: the system's
};

NameResolver::NameResolver() : state_(std::make_shared<State>()) {}

NameResolver& NameResolver::shared() {
    static NameResolver resolver;
    return resolver;
}

Future<NameResolver::Endpoints> NameResolver::resolve(EventLoop& loop, std::string host, std::uint16_t port,
                                                      bool passive) {
    auto promise = loop.makePromise<Endpoints>();
    if (auto address = ipLiteral(host)) {
        promise.succeed(Endpoints{asio::ip::tcp::endpoint(*address, port)});
        return promise.future();
    }
    auto lookupTask = [state = state_, host = std::move(host), port, passive, promise] {
        Lookup lookup;
        {
            std::lock_guard lock(state->mutex);
            lookup = state->lookup;
        }
        try {
            promise.succeed(lookup ? lookup(host, port, passive) : systemLookup(host, port, passive));
        } catch (...) {
            promise.fail(std::current_exception());
        }
    };
    try {
        state_->pool.submit(std::move(lookupTask));
    } catch (...) {
        // No thread for the lookup: this connection fails, not the loop.
        promise.fail(std::current_exception());
    }
    return promise.future();
}

std::optional<asio::ip::address> NameResolver::ipLiteral(std::string_view host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    asio::error_code error;
    auto address = asio::ip::make_address(std::string(host), error);
    if (error) return std::nullopt;
    return address;
}

void NameResolver::setLookupForTesting(Lookup lookup) {
    std::lock_guard lock(state_->mutex);
    state_->lookup = std::move(lookup);
}

}  // namespace vyre
