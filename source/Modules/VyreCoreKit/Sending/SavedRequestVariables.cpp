#include "VyreCoreKit/Sending/SavedRequestVariables.hpp"

#include <algorithm>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "VyreDatabase/Records/SavedRequestRecords.hpp"
#include "VyreDatabase/Stores/RequestVariableStore.hpp"
#include "VyreFoundation/Client/CoreClient.hpp"
#include "VyreFoundation/Variables/RequestVariables.hpp"

namespace vyre::SavedRequestVariables {

namespace {

const Logger& variablesLogger() {
    static const Logger instance("SavedRequestVariables");
    return instance;
}

RepeatableRequest editableRequest(const SavedRequestRecord& record) {
    RepeatableRequest request;
    request.id = record.id;
    request.source = RepeatableRequest::Source::saved(record.id);
    request.name = record.name;
    request.method = record.method;
    request.urlString = record.url;
    for (const auto& header : record.headers) request.headers.push_back({header.name, header.value});
    if (record.body) request.body = SharedBytes(*record.body);
    return request;
}

// Every variable of the Space, secret ones included; none when they cannot be read.
Task<RequestVariableValues> variableValues(UUID spaceID, std::shared_ptr<DatabasePool> database) {
    if (!database) co_return RequestVariableValues{};
    try {
        auto read = [spaceID](Database& db) { return RequestVariableStore::values(spaceID, db); };
        auto values = co_await database->asyncRead(std::move(read));
        co_return values;
    } catch (const std::exception&) {
        co_return RequestVariableValues{};
    }
}

}  // namespace

Task<SavedRequestRecord> resolvingVariables(SavedRequestRecord record, UUID spaceID,
                                            std::shared_ptr<DatabasePool> database) {
    const RepeatableRequest request = editableRequest(record);
    if (RequestVariables::referencedNames(request).empty()) co_return record;
    const RequestVariableValues values = co_await variableValues(spaceID, std::move(database));
    const RepeatableRequest filled = RequestVariables::substitute(values, request);
    record.url = filled.urlString;
    record.headers.clear();
    for (const auto& header : filled.headers) record.headers.push_back({header.name, header.value});
    record.body.reset();
    if (filled.body) record.body = std::string(filled.body->view());
    co_return record;
}

Task<std::vector<std::string>> secretValues(UUID savedRequestID, UUID spaceID, std::shared_ptr<DatabasePool> database) {
    if (!database) co_return std::vector<std::string>{};
    auto read = [savedRequestID, spaceID](Database& db) {
        std::vector<std::string> values;
        using Columns = SavedRequest::TableColumns;
        const auto saved = Query<SavedRequest>().filter(Columns::id.equals(savedRequestID)).fetchOne(db);
        if (!saved) return values;
        // Placeholders read the same in the headers' stored form as in the
        // decoded lines, and a row whose headers do not decode still names them.
        std::string text = saved->urlString;
        text.append("\n").append(saved->headersData.view());
        if (saved->bodyData) text.append("\n").append(saved->bodyData->view());
        const auto named = RequestVariables::names(text);
        for (auto& variable : RequestVariableStore::variables(spaceID, db)) {
            if (variable.isSecret && std::find(named.begin(), named.end(), variable.name) != named.end())
                values.push_back(std::move(variable.value));
        }
        return values;
    };
    auto values = co_await database->asyncRead(std::move(read));
    co_return values;
}

Task<bool> hasCaptures(ReplayRequest request, std::shared_ptr<DatabasePool> database) {
    if (request.source.kind != ReplayRequest::Source::Kind::savedRequest || !database) co_return false;
    const UUID savedID = request.source.id;
    try {
        auto read = [savedID](Database& db) { return !RequestVariableStore::captures(savedID, db).empty(); };
        const bool any = co_await database->asyncRead(std::move(read));
        co_return any;
    } catch (const std::exception&) {
        co_return false;
    }
}

std::optional<CaptureContext> captureContext(const UUID& savedRequestID, Database& db) {
    using Columns = SavedRequest::TableColumns;
    const auto saved = Query<SavedRequest>().filter(Columns::id.equals(savedRequestID)).fetchOne(db);
    if (!saved) return std::nullopt;
    return CaptureContext{saved->name, RequestVariableStore::captures(savedRequestID, db)};
}

Task<CapturedVariables> captureVariables(ReplayRequest request, bool completed, UUID spaceID, CoreClient& client,
                                         std::shared_ptr<DatabasePool> database, CapturedVariableStore store,
                                         std::shared_ptr<SleepClock> clock) {
    if (!completed || request.source.kind != ReplayRequest::Source::Kind::savedRequest || !store || !database)
        co_return CapturedVariables{};
    const UUID savedID = request.source.id;
    std::optional<CaptureContext> context;
    try {
        auto read = [savedID](Database& db) { return captureContext(savedID, db); };
        context = co_await database->asyncRead(std::move(read));
    } catch (const std::exception&) {
        co_return CapturedVariables{};
    }
    if (!context || context->captures.empty()) co_return CapturedVariables{};

    const auto response = co_await VariableSend::capturedResponse(request.transactionID, client, responseWait, std::move(clock));
    VariableSend::Outcome outcome = VariableSend::evaluate(context->captures, response);
    std::vector<std::string> names;
    for (const auto& [name, value] : outcome.found) names.push_back(name);
    std::sort(names.begin(), names.end());

    const double capturedAt = Date::now().timeIntervalSinceReferenceDate;
    std::function<UUID()> makeID = [] { return UUID::random(); };
    auto failure = co_await store(std::move(outcome), context->name, spaceID, capturedAt, std::move(makeID));
    if (failure) {
        variablesLogger().warning("Couldn't store the variables captured from \"" + context->name + "\": " + *failure);
        co_return CapturedVariables{{}, std::move(failure)};
    }
    co_return CapturedVariables{std::move(names), std::nullopt};
}

}  // namespace vyre::SavedRequestVariables
