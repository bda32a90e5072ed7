#pragma once

// A journal its account retired: the account's own signed statement that a
// device's journal ends at a batch (the last one every reader can have
// taken: the journal up to its first gap or file no reader can take), for a
// device that is gone for good and so never writes back what the folder
// lost of its journal. Readers take nothing beyond that end and see no gap
// there; what they took of the journal up to it stays.
//
// It lies in the journal's folder ("retired.json", a name no batch has) and
// counts only as its author's: signed by the key whose hash is the author's
// name, for this container, zone, author and device. One copied from another
// journal, or signed by anybody else, is junk. It names the zone key the
// end batch is sealed with (or, of a journal that holds none, one of the
// zone's): a zone's keys are made in its container folder, so a reader
// (CloudJournalReader::journalEnd) takes it only where the zone's keys folder
// holds that key's folder and the batch at its end, when there, is the one it
// names, not one carried alone from another container folder. Any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Cloud/CloudBatch.hpp"
#include "Platform/Cloud/CloudIdentity.hpp"

namespace vyre {

struct CloudJournalEnd {
    static constexpr std::string_view fileName = "retired.json";

    CloudJournalID journal;
    std::int64_t sequence = 0;  // the journal's last batch; 0: it holds none
    std::string hash;           // that batch's hash; empty for none
    std::int64_t retired = 0;   // when, in seconds since 1970
    // The zone key that binds it to its container folder (see above); empty in
    // a statement of an earlier release, which the end batch's hash alone binds.
    std::string zoneKey;

    // The statement's file, signed by `author` (the journal's).
    std::string text(std::string_view container, const CloudIdentity& author) const;
    // The statement in `text` when it is the journal's author's own, for this
    // journal of `container`; nothing for anything else.
    static std::optional<CloudJournalEnd> parse(std::string_view text, std::string_view container,
                                                const CloudJournalID& journal);

    friend bool operator==(const CloudJournalEnd&, const CloudJournalEnd&) = default;
};

}  // namespace vyre
