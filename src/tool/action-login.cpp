// Placeholder until the centre client lands.
#include "tool/actions.h"

namespace campus {

std::string loginAction(app&, const actionRequest&, const context&) { return errorReply("操作无效"); }

}  // namespace campus
