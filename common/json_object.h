#pragma once

#include "common/json_text.h"

#include <cstddef>

namespace velmora {

// An empty object with room for `members` members. An ordered object keeps its members in a
// vector, and when that vector grows it copies the members already in it rather than moving
// them (a key is const), so a reply whose large list is its first member was copied whole when
// the next member came. An object given its room up front is not copied as it fills.
inline Json json_object(std::size_t members) {
    Json object = Json::object();
    object.get_ref<Json::object_t&>().reserve(members);
    return object;
}

}  // namespace velmora
