// Storage commands, replies and failures as they arrive over the storage
// channel (and the store errors they carry), in their JSON form, and whole
// storage channel frames. The first byte picks the type; for a frame (5) the
// next two give the header's length, the rest is header and payload; 6 is a
// workspace write result, 8 a workspace write error.
// Whatever reads must be a single case whose name is the only member of what
// it writes, and must write text that reads back to the same text; a
// case-key error must be the documented one. A frame never throws: it reads
// or is nothing, and what reads frames to the same payload again. A
// workspace write that reads (7) is also applied to a workspace database
// (one Space, C0FFEE00-1234-4ABC-8DEF-0123456789AB, with the collections
// C0C0C0C0-0000-4000-8000-00000000000{1,2} and a saved request
// 5A5A5A5A-0000-4000-8000-000000000001 in the first), and rolled back: it
// applies or fails with one of the errors a write may give.

#include <filesystem>
#include <memory>
#include <type_traits>

#include "Support/FuzzSupport.hpp"
#include "Platform/JSON/JSONValue.hpp"
#include "VyreCoreKit/Wire/PayloadFrameCoder.hpp"
#include "VyrePersistence/Commands/StoreCommand.hpp"
#include "VyrePersistence/Commands/StoreReply.hpp"
#include "VyreDatabase/Records/SavedRequestRecords.hpp"
#include "VyreDatabase/Records/SpaceRecords.hpp"
#include "VyreDatabase/Schema/VyreDatabase.hpp"
#include "VyreDatabase/Stores/RequestVariableStore.hpp"
#include "VyrePersistence/Workspace/WorkspaceWrites.hpp"

// libFuzzer options: -max_len=8192

using namespace vyre;

namespace {

template <class T>
constexpr bool hasCaseVariant = std::is_same_v<T, StoreCommand> || std::is_same_v<T, StoreReply> ||
                                std::is_same_v<T, WorkspaceWrite> || std::is_same_v<T, WorkspaceWriteResult>;

template <class T>
void checkCoding(std::string_view text) {
    std::optional<T> value;
    try {
        value = decodeJSON<T>(text);
    } catch (const JSONParseError&) {
        return;
    } catch (const JSONDecodeError& error) {
        // The one text the key-count rule gives is its own.
        if (error.description().find("keys found") != std::string::npos)
            FUZZ_CHECK(error.description() == "Invalid number of keys found, expected one.");
        return;
    }
    std::string written;
    try {
        written = encodeJSON(*value);
    } catch (const JSONEncodeError&) {
        return;  // a number too large for a double read as one that is not finite
    }
    const JSONValue tree = JSONValue::parse(written);
    const JSONObject* object = tree.objectValue();
    FUZZ_CHECK(object && object->size() == 1);
    if constexpr (hasCaseVariant<T>) FUZZ_CHECK(object->begin()->first == wire::caseName(*value));
    FUZZ_CHECK(encodeJSON(decodeJSON<T>(written)) == written);
}

void checkFrame(fuzz::FuzzInput& input) {
    const std::size_t headerLength = input.byte() | (static_cast<std::size_t>(input.byte()) << 8);
    WireFrame frame;
    frame.header = std::string(input.bytes(headerLength));
    frame.payload = std::string(input.rest());
    const auto envelope = PayloadFrameCoder::decodeStoreEnvelope(frame);
    if (!envelope) return;
    WireFrame once;
    try {
        once = PayloadFrameCoder::encode(*envelope);
    } catch (const JSONEncodeError&) {
        return;
    }
    const auto again = PayloadFrameCoder::decodeStoreEnvelope(once);
    FUZZ_CHECK(again.has_value());
    const WireFrame twice = PayloadFrameCoder::encode(*again);
    FUZZ_CHECK(twice.payload == once.payload);
    FUZZ_CHECK(twice.header.size() == once.header.size());
}

// The database the writes are applied to, made once.
class Workspace {
public:
    Workspace() : pool_(VyreDatabase::openTemporaryDatabase()) {
        const UUID space = *UUID::parse("C0FFEE00-1234-4ABC-8DEF-0123456789AB");
        const UUID first = *UUID::parse("C0C0C0C0-0000-4000-8000-000000000001");
        const UUID second = *UUID::parse("C0C0C0C0-0000-4000-8000-000000000002");
        pool_->write([&](Database& db) {
            insertRecord(db, SpaceRecord{space, "Fuzz", "#000000", 1, 0, false});
            insertRecord(db, LocalSpaceProvenanceRecord{space});
            insertRecord(db, SavedRequestCollection{first, space, std::nullopt, "First", 0, 0});
            insertRecord(db, SavedRequestCollection{second, space, first, "Second", 0, 0});
            insertRecord(db, SavedRequest{*UUID::parse("5A5A5A5A-0000-4000-8000-000000000001"), first, "R", "GET",
                                          "https://a.test", Blob("[]"), std::nullopt, 1, 0});
        });
    }
    ~Workspace() {
        const auto path = pool_->path();
        pool_.reset();
        std::error_code ignored;
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix, ignored);
    }
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    void apply(const WorkspaceWrite& write) {
        struct RollBack {};
        try {
            pool_->write([&](Database& db) {
                WorkspaceWrites::apply(write, db);
                throw RollBack{};
            });
        } catch (const RollBack&) {
        } catch (const WorkspaceWriteError&) {
        } catch (const CollectionsError&) {
        } catch (const RequestVariableError&) {
        } catch (const DatabaseError&) {
        } catch (const JSONEncodeError&) {
        } catch (const JSONDecodeError&) {
        } catch (const JSONParseError&) {
        }
    }

private:
    std::shared_ptr<DatabasePool> pool_;
};

void checkApplying(std::string_view text) {
    static Workspace workspace;
    try {
        workspace.apply(decodeJSON<WorkspaceWrite>(text));
    } catch (const JSONParseError&) {
    } catch (const JSONDecodeError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const std::size_t kind = input.choice(9);
    if (kind == 5) {
        checkFrame(input);
        return 0;
    }
    const std::string_view rest = input.rest();
    switch (kind) {
        case 0: checkCoding<StoreCommand>(rest); break;
        case 1: checkCoding<StoreReply>(rest); break;
        case 2: checkCoding<StoreFailure>(rest); break;
        case 3: checkCoding<RulePersistenceError>(rest); break;
        case 4: checkCoding<WorkspaceWrite>(rest); break;
        case 6: checkCoding<WorkspaceWriteResult>(rest); break;
        case 7: checkApplying(rest); break;
        default: checkCoding<WorkspaceWriteError>(rest); break;
    }
    return 0;
}
