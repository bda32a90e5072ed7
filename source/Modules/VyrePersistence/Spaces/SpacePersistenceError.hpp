#pragma once

// What the Space store and the Space write gate refuse. The texts come from
// the string catalogue; the value crosses the storage channel inside a
// StoreFailure and is thrown again unchanged.

#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"
#include "VyreFoundation/Localization/CatalogError.hpp"

namespace vyre {

class SpacePersistenceError : public std::exception, public CatalogError {
public:
    enum class Case : std::uint8_t {
        defaultSpaceCannotBeDeleted,
        invalidSpaceOrder,
        sharedSpaceRequiresSharingWorkflow,
        spaceUnavailable,
        workspaceReadOnly,
    };
    // The JSON keys, in case order.
    static constexpr std::array<std::string_view, 5> caseNames = {
        "defaultSpaceCannotBeDeleted", "invalidSpaceOrder", "sharedSpaceRequiresSharingWorkflow",
        "spaceUnavailable",            "workspaceReadOnly",
    };

    SpacePersistenceError(Case value) : case_(value) {}  // NOLINT: a case is the error

    Case value() const { return case_; }
    // The English text, which is also the catalogue key.
    std::string_view englishText() const;
    std::string message(const Locale& locale) const override;
    const char* what() const noexcept override { return englishText().data(); }

    friend bool operator==(const SpacePersistenceError& a, const SpacePersistenceError& b) {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

// {"<case>":{}}; exactly one key must name a case (others are ignored).
template <>
struct JSONCoding<SpacePersistenceError> {
    static void write(JSONWriter& writer, const SpacePersistenceError& error);
    static SpacePersistenceError read(const JSONReader& reader);
};

}  // namespace vyre
