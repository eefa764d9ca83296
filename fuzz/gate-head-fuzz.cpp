// The gate's decision on a request head. Input: method, target, Host, Origin and Content-Type,
// one per line.

#include <cstdint>

#include "fuzz-input.h"
#include "tool/gate.h"

namespace campus {

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const app a("127.0.0.1:8080",
                     "/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef/", "dir",
                     nullptr, deployment{}, tuning{});
  const auto f = fuzzing::fields(fuzzing::bytesOf(data, size), '\n', 5);
  const gate::request head{f[0], f[1], 1, f[2], f[3], f[4]};
  const gate::verdict v = gate::judge(a, head);
  if (v.what == gate::verdict::next::runAction)
    fuzzing::broken("an action runs before its body has been read");
  const bool readsBody = v.what == gate::verdict::next::readBody;
  // Only a same-origin JSON POST gets as far as its body.
  if (readsBody && (head.method != "POST" || head.origin != "http://127.0.0.1:8080" ||
                    head.contentType != gate::jsonType))
    fuzzing::broken("a body is read for a request that is not a same-origin JSON POST");
  const gate::response& r = v.answer;
  if (!readsBody && r.status != 200 && r.status != 403 && r.status != 404)
    fuzzing::broken("unexpected status");
  if (!readsBody && r.status == 200 && head.method != "GET")
    fuzzing::broken("the page is served to a method other than GET");
  if (!readsBody && head.method == "HEAD" && !r.body.empty())
    fuzzing::broken("a reply to HEAD carries a body");
  return 0;
}

}  // namespace campus
