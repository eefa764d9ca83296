/*
 * Marks the tool closed on request, unless a download is still unfinished.
 */
#include "tool/actions.h"
#include "tool/replies.h"

namespace campus {

std::string exitAction(app::locked& a) {
  if (a.busy())
    return errorReply(replies::stillDownloading);
  a.close();
  return okReply();
}

}  // namespace campus
