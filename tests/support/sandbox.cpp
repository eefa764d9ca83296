#include "support/sandbox.h"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

namespace campus::testing {

sandbox::sandbox() {
  std::string pattern = (std::filesystem::temp_directory_path() / "campus-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
}

sandbox::~sandbox() {
  std::error_code ec;
  // Tests may leave folders without write permission behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(root_, ec);
}

}  // namespace campus::testing
