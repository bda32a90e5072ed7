#include "VyrePersistence/Workspace/WorkspaceWrite.hpp"

namespace vyre {

void JSONCoding<WorkspaceWriteError>::write(JSONWriter& writer, const WorkspaceWriteError& error) {
    writer.beginCase(WorkspaceWriteError::caseNames[static_cast<std::size_t>(error.value())]).member("_0", error.id()).endCase();
}

WorkspaceWriteError JSONCoding<WorkspaceWriteError>::read(const JSONReader& reader) {
    const auto found = reader.keyedCase(WorkspaceWriteError::caseNames);
    return {static_cast<WorkspaceWriteError::Case>(found.index), found.values.read<UUID>("_0")};
}

}  // namespace vyre
