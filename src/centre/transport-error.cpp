#include "centre/transport-error.h"

namespace campus {

problem transportError(http::transportFailure why) {
  if (why == http::transportFailure::certificate) {
    return problem{"证书校验未通过。请核对系统时间和工具版本，已停止连接。", "tls", false};
  }
  return problem{"网络连接中断，请确认已连接校园网。", "network", true};
}

}  // namespace campus
