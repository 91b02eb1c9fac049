#pragma once

#include "agent/action_table.h"

namespace velmora::agent {

// Adds the workspace file actions ("listLudwix", "listCsv", "fetchFile", "readFile",
// "saveFile", "delFile", "listFiles") to the session's action table.
void add_file_actions(ActionTable& table);

}  // namespace velmora::agent
