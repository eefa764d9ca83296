#pragma once
// Which system the tests run on, for the few tests that check a behaviour only one of them has
// and skip with the reason elsewhere.

namespace campus::testing {

bool onWindows();

}  // namespace campus::testing
