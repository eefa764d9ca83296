#pragma once
// Every failure that the centre client reports, each sentence once: the transport, sign-in, the
// centre's refusals, the job list, and the location and route of a result.

#include <string>
#include <utility>

#include "common/problem.h"

namespace campus::centreProblems {

// The transport: the server's certificate failed verification, or any other failure of the
// exchange itself.
inline const problem tlsRefused{"证书校验未通过。请核对系统时间和工具版本，已停止连接。",
                                problemKind::tls, false};
inline const problem networkBroken{"网络连接中断，请确认已连接校园网。", problemKind::network,
                                   true};

// Sign-in: the centre refused the account, or its sign-in page holds no form.
inline const problem signInRefused{"登录失败，请核对中心账号和密码。连续失败时请稍候再试。",
                                   problemKind::auth, false};
inline const problem noSignInForm{"未找到登录表单，请检查中心版本。", problemKind::auth, false};

// The centre's refusals of a request.
inline const problem sessionExpired{"会话已失效，请重新登录。", problemKind::auth, false};
inline const problem nodeBusy{"节点暂时不可用，请稍后重试。", problemKind::node, true};

// A refusal with the centre's own explanation, shown as the centre gave it.
inline problem refused(std::string explanation) {
  return problem{std::move(explanation), problemKind::denied, false};
}

// A refusal without an explanation of its own.
inline problem notProvided(long status) {
  return problem{"中心未提供结果（HTTP " + std::to_string(status) + "）", problemKind::denied,
                 false};
}

// The job list could not be read.
inline const problem unreadablePage{"无法解析任务列表，请刷新。", problemKind::format, false};

// No acceptable address to fetch a result from: none of the machines that the tool knows, or
// one of which no request can be made.
inline const problem noRoute{"没有匹配的校园网直连地址，请核对校园网和工具版本。",
                             problemKind::route, false};
inline const problem badAddress{"无效的下载地址", problemKind::route, false};

}  // namespace campus::centreProblems
