#pragma once

// Request variables of a Space (named texts that requests use as {{name}})
// and the capture rules of saved requests, which fill variables from a
// response. Names are unique within a Space and compared exactly (case
// matters). Values, secret ones included, are stored as given in their
// column (other readers share the schema) and never logged here.
//
// Every operation runs inside the caller's transaction (a write for those
// that write) and opens none; the database's errors pass unchanged.

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Database/Database.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"
#include "VyreDatabase/Records/RequestVariableRecord.hpp"
#include "VyreFoundation/Variables/RequestVariables.hpp"
#include "VyreFoundation/Variables/VariableCapture.hpp"

namespace vyre {

// A name refused by RequestVariableStore::upsert, as trimmed.
class RequestVariableError : public std::exception {
public:
    enum class Kind : std::uint8_t { invalidName, nameInUse };

    static RequestVariableError invalidName(std::string name) { return {Kind::invalidName, std::move(name)}; }
    static RequestVariableError nameInUse(std::string name) { return {Kind::nameInUse, std::move(name)}; }

    Kind kind() const { return kind_; }
    const std::string& name() const { return name_; }
    // The sentence shown to people, with the name in typographic quotes.
    const std::string& errorDescription() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const RequestVariableError& a, const RequestVariableError& b) {
        return a.kind_ == b.kind_ && a.name_ == b.name_;
    }

private:
    RequestVariableError(Kind kind, std::string name);
    Kind kind_;
    std::string name_;
    std::string description_;
};

// {"invalidName":{"_0":"<name>"}} or {"nameInUse":{"_0":"<name>"}}.
template <>
struct JSONCoding<RequestVariableError> {
    static void write(JSONWriter& writer, const RequestVariableError& error);
    static RequestVariableError read(const JSONReader& reader);
};

namespace RequestVariableStore {

// The Space's variables by name, as file browsers order names in the
// current locale ("a2" before "a10" before "B").
std::vector<RequestVariableRecord> variables(const UUID& spaceID, Database& db);
// Name to value.
RequestVariableValues values(const UUID& spaceID, Database& db);

// Sets a variable from a user edit. The name is trimmed of spaces and tabs
// (not line breaks) and must be valid and free in the Space (the variable
// itself aside). A value that does not change keeps the variable's source
// and time; a changed or new one has no source and `updatedAt`. A row with
// the id in another Space moves to this one. Throws RequestVariableError.
void upsert(const UUID& id, std::string_view name, const std::string& value, bool isSecret, double updatedAt,
            const UUID& spaceID, Database& db);
// No error when there is no such variable.
void remove(const UUID& id, Database& db);

// Takes values a saved request's captures read from a response, in name
// order: an existing variable of the name gets the value, the request name
// and the time (staying secret or not); a new one is secret, with the id
// `newID` gives for its name. Names are not trimmed; an invalid one is skipped.
void storeCaptured(const RequestVariableValues& captured, const std::string& requestName, const UUID& spaceID,
                   const std::function<UUID(const std::string&)>& newID, double capturedAt, Database& db);

// Keeps the saved request's complete captures (unchanged, in order) as its
// captures document, writing only when the document changes; none left
// removes the document.
void saveCaptures(const std::vector<VariableCapture>& captures, const UUID& requestID, Database& db);
// The stored captures, none when there is no document. A document that does
// not read fails with the JSON reader's error.
std::vector<VariableCapture> captures(const UUID& requestID, Database& db);

}  // namespace RequestVariableStore

}  // namespace vyre
