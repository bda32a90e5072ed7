// The rules-file import over a rules file built from the input: the first
// byte picks the operation that refuses (0 = none) and whether placements go
// in one call; then each byte adds a rule (switched on or off, of a kind) or
// a folder (switched on or off) or closes the current folder. Whatever the
// file, the import ends, saves every rule switched off under a new id, only
// inside the new import folder, and refuses exactly when an operation does.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <map>
#include <set>

#include "Support/FuzzSupport.hpp"
#include "VyreCoreKit/LiveControl/RuleImport.hpp"

// libFuzzer options: -max_len=512

using namespace vyre;

namespace {

AnyRule ruleOf(std::uint8_t byte) {
    const bool enabled = byte & 1;
    switch ((byte >> 1) % 3) {
        case 0: {
            BreakpointRule rule;
            rule.id = UUID::random();
            rule.isEnabled = enabled;
            return rule;
        }
        case 1: {
            MapLocalRule rule;
            rule.id = UUID::random();
            rule.isEnabled = enabled;
            rule.localPath = "/etc/passwd";
            return rule;
        }
        default: {
            RewriteRule rule;
            rule.id = UUID::random();
            rule.isEnabled = enabled;
            return rule;
        }
    }
}

// The store the import works on, in memory.
struct Store {
    std::size_t refuseAt = 0;  // the n-th operation call refuses (1-based), 0 for none
    std::size_t calls = 0;
    bool refused = false;
    std::map<UUID, std::optional<UUID>> folders;  // id to parent
    std::map<UUID, bool> folderEnabled;
    RuleLists lists;
    std::map<UUID, UUID> placed;  // rule to folder
    std::vector<RuleLists> saves;

    bool allow() {
        if (++calls == refuseAt) refused = true;
        return !refused;
    }
};

void importOnce(fuzz::FuzzInput& input) {
    const std::uint8_t setup = input.byte();
    Store store;
    store.refuseAt = setup % 16;
    const bool onePlacement = setup & 0x10;

    VyreRulesFile file;
    std::vector<std::vector<VyreRulesFile::Item>*> open{&file.items};
    std::size_t fileFolders = 0;
    while (!input.empty()) {
        const std::uint8_t byte = input.byte();
        switch (byte % 4) {
            case 0:
            case 1: open.back()->push_back({ruleOf(byte >> 2)}); break;
            case 2:
                if (open.size() < 32) {
                    open.back()->push_back({VyreRulesFile::Folder{"f", bool(byte & 4), {}}});
                    open.push_back(&std::get<VyreRulesFile::Folder>(open.back()->back().value).items);
                    ++fileFolders;
                }
                break;
            default:
                if (open.size() > 1) open.pop_back();
        }
    }
    const auto fileRules = file.allRules();
    std::set<UUID> fileIDs;
    for (const auto& rule : fileRules) fileIDs.insert(rule.id());

    RuleImport import;
    import.createFolder = [&](UUID id, std::string, std::optional<UUID> parent) -> Task<bool> {
        if (!store.allow()) co_return false;
        FUZZ_CHECK(!parent || store.folders.contains(*parent) || parent == UUID());
        store.folders[id] = parent;
        store.folderEnabled[id] = true;
        co_return true;
    };
    import.setFolderEnabled = [&](UUID id, bool enabled) -> Task<bool> {
        if (!store.allow()) co_return false;
        FUZZ_CHECK(store.folders.contains(id));
        store.folderEnabled[id] = enabled;
        co_return true;
    };
    import.changeRules = [&](RuleImport::ListEdit edit) -> Task<bool> {
        if (!store.allow()) co_return false;
        RuleLists lists = store.lists;
        const auto kinds = edit(lists);
        // Only the kinds the edit names are written back: it names every list it changed.
        FUZZ_CHECK(kinds.contains(RuleTree::Kind::breakpoint) || lists.breakpoints == store.lists.breakpoints);
        FUZZ_CHECK(kinds.contains(RuleTree::Kind::mapLocal) || lists.mapLocal == store.lists.mapLocal);
        FUZZ_CHECK(kinds.contains(RuleTree::Kind::rewrite) || lists.rewrite == store.lists.rewrite);
        store.lists = lists;
        store.saves.push_back(std::move(lists));
        co_return true;
    };
    import.itemCount = [&](UUID) -> Task<std::int64_t> { co_return 0; };
    import.moveRule = [&](UUID rule, UUID folder, std::int64_t) -> Task<bool> {
        if (!store.allow()) co_return false;
        store.placed[rule] = folder;
        co_return true;
    };
    if (onePlacement) {
        import.placeRules = [&](std::vector<RulePlacement> placements) -> Task<bool> {
            if (!store.allow()) co_return false;
            for (const auto& placement : placements) store.placed[placement.ruleID] = placement.folderID;
            co_return true;
        };
    }

    asio::io_context context;
    std::optional<std::optional<UUID>> result;
    asio::co_spawn(
        context, [&]() -> Task<void> { result = co_await import.run(file, "fuzz", UUID()); }, asio::detached);
    context.run();

    FUZZ_CHECK(result.has_value());
    FUZZ_CHECK(result->has_value() == !store.refused);
    if (!*result) return;
    const UUID folder = **result;
    FUZZ_CHECK(store.folders.size() == fileFolders + 1);
    FUZZ_CHECK(!store.folderEnabled.at(folder));
    // The first save holds every rule switched off under a new id.
    FUZZ_CHECK(!store.saves.empty());
    const RuleLists& first = store.saves.front();
    FUZZ_CHECK(first.breakpoints.size() + first.mapLocal.size() + first.rewrite.size() == fileRules.size());
    const auto checkOff = [&](const auto& rules) {
        for (const auto& rule : rules) {
            FUZZ_CHECK(!rule.isEnabled);
            FUZZ_CHECK(!fileIDs.contains(rule.id));
            FUZZ_CHECK(store.placed.contains(rule.id));
        }
    };
    checkOff(first.breakpoints);
    checkOff(first.mapLocal);
    checkOff(first.rewrite);
    // Every copy sits inside the import folder.
    for (const auto& [rule, inFolder] : store.placed) {
        std::optional<UUID> at = inFolder;
        while (at && *at != folder) at = store.folders.at(*at);
        FUZZ_CHECK(at == folder);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    importOnce(input);
    return 0;
}
