#pragma once
// Dispatch of an admitted page action: one at a time under app.mu, refused once the tool is
// closed, every action but "status" counted as user activity.

#include <functional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "tool/action-request.h"
#include "tool/app.h"

namespace campus {

// Takes a.mu, runs the action and hands its reply (compact JSON and a line feed, in one piece)
// to write. The lock is released only after write has returned, so the next action cannot
// start before this reply has gone out.
void dispatch(app& a, const actionRequest& r, const context& request,
              const std::function<void(std::string_view)>& write);

// The reply object of one action, without the line feed. The caller holds a.mu.
std::string actionReply(app& a, const actionRequest& r, const context& request);

}  // namespace campus
