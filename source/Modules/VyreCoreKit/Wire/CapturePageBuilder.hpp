#pragma once

// One page of the full capture that the app fetches with capturePage. The
// caller walks the captured transactions whose sequence number follows the
// request's cursor, in capture order, skipping those without bodies:
//
//     CapturePageBuilder page;
//     for (each such transaction) {
//         if (!page.takesMore()) return std::move(page).finish(true);
//         page.append(bodiesOf(transaction));
//     }
//     return std::move(page).finish(false);
//
// So a page holds at least one transaction whenever one follows the cursor,
// and may pass the budget by its last transaction.

#include <cstdint>
#include <utility>

#include "VyreCoreKit/Wire/CoreProtocol.hpp"
#include "VyreCoreKit/Wire/CoreReply.hpp"

namespace vyre {

class CapturePageBuilder {
public:
    explicit CapturePageBuilder(std::int64_t byteBudget = CoreProtocol::capturePageByteBudget) : budget_(byteBudget) {}

    // False once the page holds a transaction and its body bytes
    // (TrafficBodies::byteCount) have reached the budget.
    bool takesMore() const { return page_.transactions.empty() || bytes_ < budget_; }

    void append(TrafficBodies bodies) {
        bytes_ += bodies.byteCount();
        page_.transactions.push_back(std::move(bodies));
    }

    // The page; its "next" cursor is the sequence number of its last
    // transaction when more transactions follow, else absent.
    CoreReply::CapturePage finish(bool moreFollow) && {
        if (moreFollow && !page_.transactions.empty()) page_.next = page_.transactions.back().row.sequenceNumber;
        return std::move(page_);
    }

private:
    std::int64_t budget_;
    std::int64_t bytes_ = 0;
    CoreReply::CapturePage page_;
};

}  // namespace vyre
