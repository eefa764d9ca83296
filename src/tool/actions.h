#pragma once
// The page actions. Each runs on the app's locked view and returns the one reply object as
// compact JSON text (without the final line feed, which dispatch adds).

#include <string>
#include <string_view>

#include "common/context.h"
#include "tool/action-request.h"
#include "tool/app.h"

namespace campus {

std::string errorReply(std::string_view message);
std::string okReply();

// request is the context of the local request being served: it ends when the page's
// connection goes away.
std::string loginAction(app::locked& a, const actionRequest& r, const context& request);
std::string listAction(app::locked& a, const actionRequest& r, const context& request);
std::string startAction(app::locked& a, const actionRequest& r);
std::string statusAction(app::locked& a);
std::string cancelAction(app::locked& a, const actionRequest& r);
std::string exitAction(app::locked& a);

}  // namespace campus
