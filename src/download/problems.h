#pragma once
// Every sentence that a download shows, each once: its failures (the target and the temporary
// file, the disk, the archive's identity, the file service's status, the ZIP check) and the
// progress texts of its transfer record.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/problem.h"

namespace campus::downloadProblems {

// The download directory and the local file.
inline const problem targetTaken{"目标文件已存在或不可写，请先核对下载目录。", problemKind::disk,
                                 false};
inline const problem noTemporary{"不能创建临时文件，请检查下载目录权限。", problemKind::disk,
                                 false};
inline const problem tooManyOpen{"不能创建临时文件，系统打开的文件过多，请稍后重试。",
                                 problemKind::disk, false};
inline const problem writeFailed{"写入失败，请检查下载目录和可用空间。", problemKind::disk, false};
inline const problem flushFailed{"写入磁盘失败。", problemKind::disk, false};
inline const problem linkFailed{"无法保存，文件已存在或下载目录不支持硬链接。", problemKind::disk,
                                false};

// The archive is no longer the one the download began with, or a reply does not fit it.
inline const problem identityChanged{"归档身份发生变化，已停止拼接。请刷新列表。",
                                     problemKind::identity, false};
inline const problem mismatch{"文件版本、长度或续传位置不符，已停止。", problemKind::identity,
                              false};

// The file answered with a status other than 200 or 206; retry says whether another attempt
// may follow.
inline problem unexpectedStatus(long code, bool retry) {
  return problem{"文件服务返回 HTTP " + std::to_string(code) + "，请刷新任务列表。",
                 problemKind::http, retry};
}

// The downloaded file is not a readable ZIP archive.
inline const problem badArchive{"ZIP 目录校验失败，请联系管理员。", problemKind::archive, false};

}  // namespace campus::downloadProblems

namespace campus::progressTexts {

inline constexpr std::string_view checkingVersion = "正在核对文件版本";
inline constexpr std::string_view downloading = "正在下载";
inline constexpr std::string_view checkingZip = "正在检查 ZIP 目录";
inline constexpr std::string_view cancelled = "已取消本地下载";

// The wait before attempt index + 1 of count, after a transient failure.
inline std::string retrying(std::chrono::milliseconds wait, std::size_t index, std::size_t count) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  return "连接中断，" + std::to_string(seconds) + " 秒后重试（" + std::to_string(index + 1) + "/" +
         std::to_string(count) + "）";
}

// The end of a download, naming the archive's path.
inline std::string savedTo(const std::string& path) {
  return "已保存到 " + path + "，请回中心核验保存。";
}

}  // namespace campus::progressTexts
