// Records fetched from the sync container, as they become rows: record
// types, names, parents and fields come from other devices' batches. The
// first byte picks the table (one of the 13 synced ones, or a name that is
// not one); the rest is "<record name>\n<parent record name or empty>\n<fields>".
// A record that decodes must be a row of that table under that name's id,
// with that parent, whose fields decode again to the same row.

#include <string>

#include "Support/FuzzSupport.hpp"
#include "VyreDatabase/Schema/SyncedTables.hpp"

// libFuzzer options: -max_len=4096

using namespace vyre;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const auto& tables = SyncedTables::all();
    const std::size_t choice = input.choice(tables.size() + 1);
    const std::string type = choice < tables.size() ? std::string(tables[choice].name) : "captureRunRecords";
    const std::string_view rest = input.rest();
    const auto firstBreak = rest.find('\n');
    const auto secondBreak = firstBreak == std::string_view::npos ? firstBreak : rest.find('\n', firstBreak + 1);
    if (secondBreak == std::string_view::npos) return 0;
    const std::string_view name = rest.substr(0, firstBreak);
    const std::string_view parentText = rest.substr(firstBreak + 1, secondBreak - firstBreak - 1);
    const std::optional<std::string> parent = parentText.empty() ? std::nullopt : std::optional<std::string>(parentText);
    const std::string_view fields = rest.substr(secondBreak + 1);

    const auto decoded = SyncedTables::decodeFetchedRecord(type, name, parent, fields);
    const auto* row = std::get_if<SyncedTables::Row>(&decoded);
    if (!row) return 0;
    const auto named = SyncedTables::parseRecordName(name);
    FUZZ_CHECK(named && named->table->name == type && row->id() == named->id);
    FUZZ_CHECK(row->parentRecordName().has_value() == parent.has_value());
    const auto again = SyncedTables::decodeFetchedRecord(type, name, parent, row->fields());
    const auto* same = std::get_if<SyncedTables::Row>(&again);
    FUZZ_CHECK(same && same->record() == row->record());
    return 0;
}
