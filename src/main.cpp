// Process entry: the options, start-up, and the exit status.

#include <string>
#include <vector>

#include "common/deployment.h"
#include "common/patterns.h"
#include "platform/platform.h"
#include "tool/launch.h"
#include "tool/options.h"
#include "tool/replies.h"

int main(int argc, char** argv) {
  using namespace campus;
  preparePatterns();

  // Without a home there is no default directory; this is decided before the options are read.
  auto home = platform::homeDirectory();
  if (!home)
    platform::exitNow(1);

  std::vector<std::string> args = platform::arguments(argc, argv);
  if (!args.empty())
    args.erase(args.begin());
  parsedOptions parsed = parseOptions(args, platform::joinPath(*home, "Downloads"));
  if (!parsed.errText.empty())
    platform::writeErr(parsed.errText);
  if (!parsed.run)
    platform::exitNow(parsed.status);

  launchEnd end =
      launch(parsed.run->dir, !parsed.run->noOpen, nullptr, builtInDeployment(), tuning{});
  // Ends at once: connections still closing and other threads are not waited for.
  if (end.serverClosed())
    platform::exitNow(0);
  platform::writeErrVisibly(replies::startUpFailed);
  platform::exitNow(1);
}
