#pragma once

// On Linux nothing else creates the workspace database (no app runs a first
// start), so the core does it at start while it owns the database: a missing
// "Vyre.sqlite" is created and migrated (the migrations add the default
// Space), and a database without the configuration row gets the default
// configuration with the default Space active. An existing row is kept.

#include <memory>

#include "Platform/Foundation/Async.hpp"

namespace vyre {

class CoreDatabase;

namespace CoreDatabaseSetup {

// Nothing when `ownsDatabase` is false. A failure is logged and the core
// starts without a database of its own; nothing is thrown.
Task<void> prepare(std::shared_ptr<CoreDatabase> database, bool ownsDatabase);

}  // namespace CoreDatabaseSetup
}  // namespace vyre
