#include "tool/command-line.h"

#include <string>
#include <vector>

#include "common/deployment.h"
#include "common/patterns.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/library-search.h"
#include "platform/path.h"
#include "platform/process.h"
#include "tool/launch.h"
#include "tool/options.h"
#include "tool/replies.h"

namespace campus {

void runCommandLine(int argc, char** argv, const tuning& tune) {
  platform::loadSystemLibrariesOnly();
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

  launchEnd end = launch(parsed.run->dir, !parsed.run->noOpen, nullptr, builtInDeployment(), tune);
  // Ends at once: connections still closing and other threads are not waited for.
  if (end.serverClosed())
    platform::exitNow(0);
  platform::writeErrVisibly(replies::startUpFailed);
  platform::exitNow(1);
}

}  // namespace campus
