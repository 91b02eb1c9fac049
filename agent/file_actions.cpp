#include "agent/file_actions.h"

namespace velmora::agent {

void add_file_actions(ActionTable&) {}

}  // namespace velmora::agent
