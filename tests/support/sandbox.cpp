#include "support/sandbox.h"

#include <cstdint>
#include <stdexcept>
#include <system_error>

#include "platform/random.h"

namespace campus::testing {

sandbox::sandbox() {
  // A fresh name made exclusively: create_directory reports a folder that was already there.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint32_t n = 0;
    platform::randomBytes(std::span(reinterpret_cast<std::uint8_t*>(&n), sizeof n));
    auto candidate = std::filesystem::temp_directory_path() / ("campus-test-" + std::to_string(n));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      std::filesystem::permissions(candidate, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, ec);
      root_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot make a test folder");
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
