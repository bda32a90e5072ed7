#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <stdexcept>
#include <system_error>

#include "VyreCoreKit/Wire/CoreFailure.hpp"
#include "VyreFoundation/Client/UnavailableCoreClient.hpp"

namespace vyre {
namespace {

class AdvisedError : public std::exception, public CatalogError {
public:
    explicit AdvisedError(std::string text) : text_(std::move(text)) {}
    AdvisedError(std::string text, std::string advice) : text_(std::move(text)), advice_(std::move(advice)) {}
    std::string message(const Locale&) const override { return text_; }
    std::optional<std::string> recoverySuggestion(const Locale&) const override { return advice_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
    std::optional<std::string> advice_;
};

TEST(CoreFailure, IsBuiltFromAnyError) {
    struct Case {
        std::string name;
        std::exception_ptr error;
        std::string message;
        bool isCancellation;
        bool isExplained;
    };
    const std::string generic(CoreFailure::genericMessage);
    const std::vector<Case> cases = {
        {"description and advice", std::make_exception_ptr(AdvisedError("A", "B")), "A\n\nB", false, true},
        {"empty advice", std::make_exception_ptr(AdvisedError("A", "")), "A", false, true},
        {"no advice", std::make_exception_ptr(AdvisedError("A")), "A", false, true},
        {"advice alone", std::make_exception_ptr(AdvisedError("", "B")), "B", false, true},
        {"core unavailable", std::make_exception_ptr(CoreUnavailable()), "Vyre's core isn't running. Try again.", false, true},
        {"plain exception", std::make_exception_ptr(std::runtime_error("Port 9090 is in use.")), "Port 9090 is in use.", false, true},
        {"cancellation", std::make_exception_ptr(std::system_error(asio::error::operation_aborted)), generic, true, false},
        {"empty what", std::make_exception_ptr(std::runtime_error("")), generic, false, false},
        {"not an exception", std::make_exception_ptr(42), generic, false, false},
        {"a received failure", std::make_exception_ptr(CoreFailure("m", "d", true, false)), "m", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CoreFailure failure = CoreFailure::from(c.error);
        EXPECT_EQ(failure.message(), c.message);
        EXPECT_EQ(failure.isCancellation(), c.isCancellation);
        EXPECT_EQ(failure.isExplained(), c.isExplained);
        EXPECT_FALSE(failure.description().empty());
    }
}

TEST(CoreFailure, DescribesTheErrorForLogsAndShowsItsMessage) {
    const CoreFailure failure = CoreFailure::from(std::runtime_error("disk full"));
    EXPECT_EQ(failure.description(), "std::runtime_error: disk full");
    CoreFailure received("Vyre couldn't start.", "vyre::ProxyStartError: bind", false, false);
    received.setExplained(true);
    EXPECT_TRUE(received.isExplained());
    EXPECT_STREQ(received.what(), "Vyre couldn't start.");
    EXPECT_EQ(catalogMessage(received), "Vyre couldn't start.");
}

}  // namespace
}  // namespace vyre
