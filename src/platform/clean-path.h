#pragma once
// Lexical path cleaning shared by both platforms' joinPath.

#include <string>
#include <string_view>

namespace campus::platform::detail {

// The shortest path naming the same file by text alone, without looking at the file system:
// repeated separators and "." elements dropped, "name/.." pairs resolved. ".." elements that
// climb above a relative start are kept; above the root they vanish. Every character for which
// isSeparator holds counts as a separator; separator is the one written. An empty result stays
// empty. path holds no volume name (the Windows side strips it first).
std::string cleanElements(std::string_view path, char separator, bool (*isSeparator)(char));

}  // namespace campus::platform::detail
