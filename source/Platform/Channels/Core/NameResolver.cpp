#include "Platform/Channels/Core/NameResolver.hpp"

#include <asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "Platform/Channels/Core/AsioErrors.hpp"
#include "Platform/Channels/Core/Future.hpp"

namespace vyre {

namespace {

constexpr std::size_t kMaximumWorkers = 32;
constexpr auto kIdleWorkerLifetime = std::chrono::seconds(10);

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

struct NameResolver::State : std::enable_shared_from_this<State> {
    struct Job {
        std::string host;
        std::uint16_t port = 0;
        bool passive = false;
        Promise<Endpoints> promise;
    };

    std::mutex mutex;
    std::condition_variable available;
    std::deque<Job> jobs;
    std::size_t workers = 0;
    std::size_t idleWorkers = 0;
    Lookup lookup;

    void enqueue(Job job) {
        std::unique_lock lock(mutex);
        jobs.push_back(std::move(job));
        if (idleWorkers < jobs.size() && workers < kMaximumWorkers) {
            ++workers;
            // Detached: a worker may sit in a lookup that outlasts every owner;
            // it holds the state it needs.
            std::thread([self = shared_from_this()] { self->work(); }).detach();
        }
        lock.unlock();
        available.notify_one();
    }

    void work() {
        std::unique_lock lock(mutex);
        for (;;) {
            ++idleWorkers;
            const bool woken = available.wait_for(lock, kIdleWorkerLifetime, [this] { return !jobs.empty(); });
            --idleWorkers;
            if (!woken) {
                --workers;
                return;
            }
            auto job = std::move(jobs.front());
            jobs.pop_front();
            auto run = lookup ? lookup : Lookup(systemLookup);
            lock.unlock();
            try {
                job.promise.succeed(run(job.host, job.port, job.passive));
            } catch (...) {
                job.promise.fail(std::current_exception());
            }
            lock.lock();
        }
    }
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
    state_->enqueue(State::Job{std::move(host), port, passive, promise});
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
