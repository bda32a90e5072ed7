#include "VyreMCPServer/Control/RequestLibrary.hpp"

#include "VyreMCPServer/Traffic/Redactor.hpp"

namespace vyre {

JSONValue SavedRequestRecord::summaryJSON(const RedactionPolicy& redaction) const {
    const Redactor redactor{redaction};
    std::string shown = url;
    if (url.find("{{") != std::string::npos) {
        // Placeholders as written ({{name}} is filled in when sent): the URL's
        // own form would percent-encode their braces, and a client that
        // copied that form back would save a request that is never filled in.
        shown = redactor.redactedURLText(url);
    } else if (const auto parsed = URL::parse(url)) {
        shown = redactor.redactedURL(*parsed);
    }
    return JSONObject{
        {"id", id.uuidString()},
        {"collection_id", collectionID.uuidString()},
        {"name", name},
        {"method", method},
        {"url", std::move(shown)},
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
