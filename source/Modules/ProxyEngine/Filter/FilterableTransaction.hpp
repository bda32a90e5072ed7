#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/URL.hpp"
#include "ProxyEngine/Filter/FilterProperty.hpp"
#include "ProxyEngine/Traffic/HeaderPairs.hpp"
#include "ProxyEngine/Traffic/SharedBytes.hpp"

namespace vyre {

// What a text search reads of one transaction. Bodies share their storage,
// so a subject is cheap to copy and may be searched on any thread.
struct TrafficSearchSubject {
    HeaderPairs requestHeaders;
    std::optional<SharedBytes> requestBody;
    std::optional<HeaderPairs> responseHeaders;
    std::optional<SharedBytes> responseBody;
    std::optional<HeaderPairs> modifiedResponseHeaders;
    std::optional<SharedBytes> modifiedResponseBody;
    // The text value of each plain property that the conditions at hand test.
    std::map<FilterProperty, std::string> values;
};

// A subject of the bodies and headers as captured, with the modified
// response's when rules changed the response; no property values.
inline TrafficSearchSubject makeSearchSubject(const HeaderPairs& requestHeaders, const std::optional<SharedBytes>& requestBody,
                                              const std::optional<HeaderPairs>& responseHeaders,
                                              const std::optional<SharedBytes>& responseBody,
                                              const std::optional<HeaderPairs>& modifiedResponseHeaders,
                                              const std::optional<SharedBytes>& modifiedResponseBody) {
    return TrafficSearchSubject{requestHeaders, requestBody,           responseHeaders, responseBody,
                                modifiedResponseHeaders, modifiedResponseBody, {}};
}

// The read-only view of a transaction that filter rules evaluate.
class FilterableTransaction {
public:
    virtual ~FilterableTransaction() = default;

    virtual const std::string& method() const = 0;
    virtual std::optional<std::int64_t> statusCode() const = 0;
    virtual const std::string& host() const = 0;
    virtual const URL& url() const = 0;
    virtual const std::optional<HeaderPairs>& responseHeaders() const = 0;
    virtual std::int64_t requestSize() const = 0;
    virtual std::optional<std::int64_t> responseSize() const = 0;
    virtual Date startTime() const = 0;
    virtual std::optional<Date> completionTime() const = 0;
    virtual bool isWebSocket() const = 0;
    virtual bool isHTTPS() const = 0;
    virtual bool isSentByVyre() const = 0;
    virtual bool isDuplicate() const = 0;
    virtual bool isNPlusOne() const = 0;
    virtual TrafficSearchSubject searchSubject() const = 0;
    // The URL as text for the url property; the absolute string unless a
    // view (a redacted one) says otherwise.
    virtual std::string urlString() const { return url().absoluteString(); }

protected:
    FilterableTransaction() = default;
    FilterableTransaction(const FilterableTransaction&) = default;
    FilterableTransaction& operator=(const FilterableTransaction&) = default;
};

}  // namespace vyre
