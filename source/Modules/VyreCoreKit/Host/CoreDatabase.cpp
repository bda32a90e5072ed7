#include "VyreCoreKit/Host/CoreDatabase.hpp"

#include "Platform/Channels/Core/BlockingTaskPool.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "VyreDatabase/Schema/VyreDatabase.hpp"

namespace vyre {

namespace {

const Logger& coreDatabaseLogger() {
    static const Logger instance("CoreDatabase");
    return instance;
}

}  // namespace

CoreDatabase::CoreDatabase(Open open) : open_(std::move(open)), opener_(std::make_unique<BlockingTaskPool>(1)) {}

CoreDatabase::~CoreDatabase() = default;

std::shared_ptr<CoreDatabase> CoreDatabase::standard(std::shared_ptr<const SyncMetadatabase> sync) {
    return std::make_shared<CoreDatabase>(
        [sync = std::move(sync)] { return VyreDatabase::openDatabase(std::nullopt, false, sync); });
}

std::shared_ptr<DatabasePool> CoreDatabase::writer() {
    std::lock_guard lock(mutex_);
    if (!opened_) opened_ = open_();
    return opened_;
}

Task<std::shared_ptr<DatabasePool>> CoreDatabase::openedWriter() {
    {
        std::lock_guard lock(mutex_);
        if (opened_) co_return opened_;
    }
    auto open = [self = shared_from_this()](Resumer<std::shared_ptr<DatabasePool>> resumer) {
        self->opener_->submit([self, resumer] {
            try {
                resumer.resume(self->writer());
            } catch (...) {
                resumer.fail(std::current_exception());
            }
        });
    };
    auto writer = co_await suspendUntilResumed<std::shared_ptr<DatabasePool>>(std::move(open));
    co_return writer;
}

Task<std::shared_ptr<DatabasePool>> CoreDatabase::workspaceWriter(bool ownsDatabase) {
    if (!ownsDatabase) co_return nullptr;
    std::shared_ptr<DatabasePool> writer;
    try {
        writer = co_await openedWriter();
    } catch (const std::exception& error) {
        coreDatabaseLogger().warning(std::string("Couldn't open the database for workspace writes: ") + error.what());
    }
    co_return writer;
}

}  // namespace vyre
