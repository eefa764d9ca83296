#pragma once
// Dispatch of an admitted page action: one at a time under the app's lock, refused once the
// tool is closed, every action but "status" counted as user activity.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "tool/action-request.h"
#include "tool/app.h"

namespace campus {

// Takes the app's lock, runs the action and hands its reply (compact JSON and a line feed, in
// one piece) to write. The lock is released only after write has returned, so the next action
// cannot start before this reply has gone out.
void dispatch(app& a, const actionRequest& r, const context& request,
              const std::function<void(std::string_view)>& write);

// The reply (as dispatch writes it) of an action answered without waiting: a status poll while
// nobody holds the lock. It only reads, so its reply need not be out before the next action
// starts. None otherwise: the action then waits for dispatch.
std::optional<std::string> dispatchAtOnce(app& a, const actionRequest& r, const context& request);

// The reply object of one action, without the line feed.
std::string actionReply(app::locked& a, const actionRequest& r, const context& request);

}  // namespace campus
