// The gate's verdicts on a whole request, its head and then its body as the server reads it. Input:
// method, target, Host, Origin, Content-Type and the number of Host headers, one per line, then the
// body.

#include <cstdint>

#include "fuzz-input.h"
#include "tool/gate.h"

namespace campus {
namespace {

// Takes the answers of both judgeHead and judgeBody, so it accepts the statuses of either stage.
void checkAnswer(const gate::response& answer, const gate::request& r) {
  const unsigned s = answer.status;
  if (s != 200 && s != 400 && s != 403 && s != 404 && s != 405)
    fuzzing::broken("unexpected status");
  if (s == 200 && r.method != "GET" && r.method != "HEAD")
    fuzzing::broken("the page is served to a method that does not read it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const app a("127.0.0.1:8080",
                     "/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef/", "dir",
                     nullptr, deployment{}, tuning{});
  // Exactly seven fields come back, so each index below exists even for empty input; the body
  // comes last and keeps its own newlines.
  const auto f = fuzzing::fields(fuzzing::bytesOf(data, size), '\n', 7);
  // An empty sixth field means one Host header; otherwise its first character gives 0 to 3, so "2"
  // means 2 and "5" means 1.
  gate::request r{.method = f[0],
                  .target = f[1],
                  .hostCount = f[5].empty() ? 1 : static_cast<std::size_t>(f[5][0] - '0') % 4,
                  .host = f[2],
                  .origin = f[3],
                  .contentType = f[4]};
  const gate::headVerdict head = gate::judgeHead(a, r);
  if (head.answer) {
    checkAnswer(*head.answer, r);
    return 0;
  }
  // No answer from the head means the body is to be read; the Origin must match the address the
  // app was built with.
  if (r.method != "POST" || r.origin != "http://127.0.0.1:8080" || r.contentType != gate::jsonType)
    fuzzing::broken("a body is read for a request that is not a same-origin JSON POST");
  if (head.bodyAllowance == 0 || head.bodyAllowance > gate::bodyLimit)
    fuzzing::broken("a body allowance outside the body limit");
  gate::actionDecoder body;
  body.feed(f[6]);
  // Marks the end of input: a body cut short must leave the wanting stage here.
  body.finish();
  if (body.current() == gate::actionDecoder::stage::wanting)
    fuzzing::broken("a finished body is still wanted");
  // No answer at this point lets the action run, which requires a decoded body.
  const gate::bodyVerdict judged = gate::judgeBody(r, body);
  if (judged.answer)
    checkAnswer(*judged.answer, r);
  else if (body.current() != gate::actionDecoder::stage::decoded)
    fuzzing::broken("an action runs from a body that was not decoded");
  return 0;
}

}  // namespace campus
