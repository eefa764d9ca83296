#include "tool/actions.h"

namespace campus {

std::string exitAction(app::locked& a) {
  if (a.busy())
    return errorReply("还有任务正在下载，请先取消或等待完成。");
  a.close();
  return okReply();
}

}  // namespace campus
