#include "VyreMCPServer/Control/RequestLibrary.hpp"

#include "VyreMCPServer/Traffic/Redactor.hpp"

namespace vyre {

JSONValue SavedRequestRecord::summaryJSON(const RedactionPolicy& redaction) const {
    const auto parsed = URL::parse(url);
    return JSONObject{
        {"id", id.uuidString()},
        {"collection_id", collectionID.uuidString()},
        {"name", name},
        {"method", method},
        {"url", parsed ? Redactor{redaction}.redactedURL(*parsed) : url},
    };
}

namespace {

JSONObject collectionSummary(const RequestCollection& collection) {
    return JSONObject{
        {"id", collection.id.uuidString()},
        {"parent_id", collection.parentID ? JSONValue(collection.parentID->uuidString()) : JSONValue()},
        {"name", collection.name},
    };
}

}  // namespace

JSONValue RequestCollection::summaryJSON() const { return collectionSummary(*this); }

JSONValue RequestCollection::listingJSON(const RedactionPolicy& redaction) const {
    JSONArray summaries;
    summaries.reserve(requests.size());
    for (const auto& request : requests) summaries.push_back(request.summaryJSON(redaction));
    JSONObject listing = collectionSummary(*this);
    listing.set("requests", std::move(summaries));
    return listing;
}

const RequestCollection* RequestLibrary::collection(const UUID& id) const {
    for (const auto& each : collections) {
        if (each.id == id) return &each;
    }
    return nullptr;
}

const SavedRequestRecord* RequestLibrary::request(const UUID& id) const {
    for (const auto& each : collections) {
        for (const auto& saved : each.requests) {
            if (saved.id == id) return &saved;
        }
    }
    return nullptr;
}

}  // namespace vyre
