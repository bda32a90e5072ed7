#include "VyreCoreKit/Sending/AgentSendSecrets.hpp"

#include <algorithm>
#include <type_traits>

#include "VyreMCPServer/Traffic/Redactor.hpp"

namespace vyre {

namespace {

// Longer values first, so a value that holds another is hidden whole.
bool hideIn(std::string& text, const std::vector<std::string>& values) {
    bool changed = false;
    for (const auto& value : values) {
        for (auto at = text.find(value); at != std::string::npos; at = text.find(value, at + Redactor::kRedacted.size())) {
            text.replace(at, value.size(), Redactor::kRedacted);
            changed = true;
        }
    }
    return changed;
}

// A changed list replaces the shared one; an unchanged one stays shared.
template <class List>
void hideIn(Shared<List>& shared, const std::vector<std::string>& values) {
    List headers = *shared;
    HeaderPairs* pairs = nullptr;
    if constexpr (std::is_same_v<List, HeaderPairs>) {
        pairs = &headers;
    } else {
        if (!headers) return;
        pairs = &*headers;
    }
    bool changed = false;
    for (auto& header : *pairs) changed = hideIn(header.value, values) || changed;
    if (changed) shared = std::move(headers);
}

void hideIn(std::optional<SharedBytes>& body, const std::vector<std::string>& values) {
    if (!body) return;
    std::string text(body->view());
    if (hideIn(text, values)) body = SharedBytes(std::move(text));
}

}  // namespace

void AgentSendSecrets::record(const UUID& transactionID, std::vector<std::string> values) {
    std::erase_if(values, [](const std::string& value) { return value.empty(); });
    if (values.empty()) return;
    std::sort(values.begin(), values.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    values_[transactionID] = std::move(values);
}

std::vector<std::string> AgentSendSecrets::values(const UUID& transactionID) const {
    const auto found = values_.find(transactionID);
    return found == values_.end() ? std::vector<std::string>{} : found->second;
}

void AgentSendSecrets::hide(TransactionSnapshot& snapshot) const {
    const auto found = values_.find(snapshot.id);
    if (found == values_.end()) return;
    const auto& values = found->second;
    std::string url = snapshot.url->absoluteString();
    if (hideIn(url, values)) {
        if (auto parsed = URL::parse(url)) snapshot.url = std::move(*parsed);
    }
    hideIn(snapshot.requestHeaders, values);
    hideIn(snapshot.requestBody, values);
    hideIn(snapshot.responseHeaders, values);
    hideIn(snapshot.responseBody, values);
}

void AgentSendSecrets::hide(TransactionList& list) const {
    for (const auto& [id, values] : values_) {
        const auto position = list.position(id);
        if (!position) continue;
        TransactionSnapshot hidden = list[*position];
        hide(hidden);
        list.replace(*position, std::move(hidden));
    }
}

}  // namespace vyre
