#pragma once
// Every text that the tool itself shows, each once: the refusals of page actions and of the
// gate, the start-up failure, and the option parser's usage and complaints.

#include <string>
#include <string_view>

namespace campus::replies {

// Refusals of page actions.
inline constexpr std::string_view toolClosed = "工具已退出。";
inline constexpr std::string_view unknownAction = "操作无效";
inline constexpr std::string_view signInFirst = "请登录";
inline constexpr std::string_view signOutFirst = "请先退出当前账号";
inline constexpr std::string_view signInAndChoose = "请登录后选择有效任务";
inline constexpr std::string_view alreadyListed = "该任务已在下载列表中。";
inline constexpr std::string_view stillDownloading = "还有任务正在下载，请先取消或等待完成。";

// A download whose task could not be started.
inline constexpr std::string_view startFailed = "无法启动下载任务，请稍后重试。";

// The gate's plain-text refusals.
inline constexpr std::string_view notFound = "404 page not found";
inline constexpr std::string_view forbidden = "禁止访问";
inline constexpr std::string_view badParameter = "参数错误";
inline constexpr std::string_view badRequest = "400 Bad Request";
inline constexpr std::string_view headersTooLarge = "431 Request Header Fields Too Large";

// Start-up failed after the options were read.
inline constexpr std::string_view startUpFailed = "启动失败，请检查目录权限与默认浏览器。\n";

// The option parser: the usage listing's words, and its complaints.
inline constexpr std::string_view programName = "campus-download";
inline constexpr std::string_view dirUsage = "保存文件夹";
inline constexpr std::string_view noOpenUsage = "仅输出本机访问地址";
inline constexpr std::string_view dirNeedsValue = "flag needs an argument: -dir";

inline std::string badBoolean(const std::string& quotedValue) {
  return "invalid boolean value " + quotedValue + " for -no-open: parse error";
}
inline std::string undefinedOption(const std::string& name) {
  return "flag provided but not defined: -" + name;
}
inline std::string badSyntax(const std::string& word) {
  return "bad flag syntax: " + word;
}

}  // namespace campus::replies
