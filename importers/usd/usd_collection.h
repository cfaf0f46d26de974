#pragma once
// Collection membership on a composed stage. A collection is named by a
// property path "/Prim.collection:NAME" on a prim that applies the schema
// "CollectionAPI:NAME"; its includes, excludes, includeRoot and expansion
// rule say which prims it holds (membership expressions are not read).
#include <string>

#include "importers/usd/usd_stage.h"

namespace qel::usd {

// True when the collection holds the prim. A collection that its prim does
// not declare holds nothing; collections that include one another in a loop
// are cut with a log line.
bool collection_includes(const Stage& stage, const std::string& collectionPath, const std::string& primPath);

// True when the path names a collection ("/Prim.collection:NAME").
bool is_collection_path(const std::string& path);

}  // namespace qel::usd
