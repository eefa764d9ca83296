#include "tool/actions.h"

namespace campus {

std::string exitAction(app& a) {
  if (a.busy())
    return errorReply("还有任务正在下载，请先取消或等待完成。");
  // Nothing is sent to the centre: the session is simply forgotten.
  a.session.reset();
  a.closed = true;
  return okReply();
}

}  // namespace campus
