#pragma once

// Rule material from an exchange already captured: a suggested name and a
// regex that selects exactly its URL again, and the map local rule that
// serves its response again. Main thread, where exchanges live.

#include <string>

#include "ProxyEngine/Rules/MapLocalRule.hpp"

namespace vyre {

class HttpTransaction;

struct TransactionRuleSource {
    std::string name;     // the method, a space and the URL path
    std::string pattern;  // a regex-mode pattern for exactly the captured URL

    static TransactionRuleSource from(const HttpTransaction& transaction);
};

// Serves the captured response again: same URL and method, status (200 when
// none arrived), content type, and the decoded body as inline text. A body
// that cannot be decoded or is not UTF-8 leaves a local-file rule without a
// path, which answers nothing until someone supplies a file or a body.
MapLocalRule mapLocalRuleFromTransaction(const HttpTransaction& transaction);

}  // namespace vyre
