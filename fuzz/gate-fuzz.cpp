// The gate's verdict on a whole request, its body read as the server reads it. Input: method,
// target, Host, Origin, Content-Type and the number of Host headers, one per line, then the body.

#include <cstdint>

#include "fuzz-input.h"
#include "tool/gate.h"

namespace campus {

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const app a("127.0.0.1:8080",
                     "/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef/", "dir",
                     nullptr, deployment{}, tuning{});
  const auto f = fuzzing::fields(fuzzing::bytesOf(data, size), '\n', 7);
  gate::request r{.method = f[0],
                  .target = f[1],
                  .hostCount = f[5].empty() ? 1 : static_cast<std::size_t>(f[5][0] - '0') % 4,
                  .host = f[2],
                  .origin = f[3],
                  .contentType = f[4]};
  gate::verdict v = gate::judge(a, r);
  if (v.what == gate::verdict::next::readBody) {
    if (r.method != "POST" || r.origin != "http://127.0.0.1:8080" ||
        r.contentType != gate::jsonType)
      fuzzing::broken("a body is read for a request that is not a same-origin JSON POST");
    gate::actionDecoder body;
    body.feed(f[6]);
    body.finish();
    r.body = &body;
    v = gate::judge(a, r);
    if (v.what == gate::verdict::next::readBody)
      fuzzing::broken("a finished body is still wanted");
  } else if (v.what == gate::verdict::next::runAction) {
    fuzzing::broken("an action runs before its body was read");
  }
  if (v.what == gate::verdict::next::answer) {
    const unsigned s = v.answer.status;
    if (s != 200 && s != 400 && s != 403 && s != 404 && s != 405)
      fuzzing::broken("unexpected status");
    if (s == 200 && r.method != "GET" && r.method != "HEAD")
      fuzzing::broken("the page is served to a method that does not read it");
  }
  return 0;
}

}  // namespace campus
