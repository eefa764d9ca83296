// Placeholder until the downloads land.
#include "tool/actions.h"

namespace campus {

std::string startAction(app&, const actionRequest&) { return errorReply("操作无效"); }

}  // namespace campus
