#include "VyreDatabase/Records/SavedRequestRecords.hpp"

#include "VyreDatabase/Records/Internal/StoredJSON.hpp"

namespace vyre {

Blob SavedRequest::encodeHeaders(const std::vector<OrderedRequestHeader>& headers) {
    return storedjson::encode(headers);
}

std::optional<std::vector<OrderedRequestHeader>> SavedRequest::decodedHeaders() const {
    return storedjson::decode<std::vector<OrderedRequestHeader>>(headersData.bytes);
}

}  // namespace vyre
