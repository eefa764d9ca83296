/*
 * Fetches one page of the centre's jobs, drops those that should not be shown, and writes a page
 * as JSON for the browser. The field tables serve both directions: decodePage reads through them
 * and encodePage writes through them, so a changed key changes both. session::jobs sends the
 * query, decodes the reply and filters it. Encoding is a separate step on the page it returns.
 */
#include "centre/job-list.h"

#include <boost/json.hpp>

#include <array>

#include "centre/endpoints.h"
#include "centre/problems.h"
#include "centre/session.h"
#include "common/json-fields.h"
#include "common/patterns.h"
#include "common/text.h"

namespace campus {

namespace {

namespace js = boost::json;

// The keys of the centre's page, in the order the browser receives them.
constexpr json::fields<job::spec, 1> specFields{json::text<&job::spec::Name>("Name")};
constexpr json::fields<job, 8> jobFields{
    json::text<&job::ID>("ID"),
    json::text<&job::Status>("Status"),
    json::text<&job::Node>("Node"),
    json::record<&job::Spec, specFields>("Spec"),
    json::text<&job::Delivery>("delivery_state"),
    json::text<&job::Cleanup>("result_cleanup_state"),
    json::text<&job::Disposal>("result_disposal_state"),
    json::flag<&job::Has>("has_result"),
};
constexpr json::fields<page::pageInfo, 1> pageInfoFields{
    json::text<&page::pageInfo::Next>("next_cursor")};
constexpr json::fields<page::account, 2> accountFields{
    json::text<&page::account::Username>("Username"),
    json::flag<&page::account::Admin>("Admin"),
};
constexpr json::fields<nodeLabel, 2> nodeFields{json::text<&nodeLabel::ID>("ID"),
                                                json::text<&nodeLabel::Label>("Label")};
constexpr json::fields<page, 4> pageFields{
    json::list<&page::Jobs, jobFields>("Jobs"),
    json::record<&page::Page, pageInfoFields>("Page"),
    json::record<&page::Account, accountFields>("Account"),
    json::optionalList<&page::Nodes, nodeFields>("Nodes"),
};

bool oneOf(const std::string& word, const std::array<std::string_view, 3>& words) {
  for (std::string_view w : words) {
    if (word == w)
      return true;
  }
  return false;
}

}  // namespace

// The pairs leave in the order of their names, not as written here: search "a b" with cursor "c1"
// and all false gives "cursor=c1&page_size=24&q=a+b&scope=mine&view=page".
std::string jobsQuery(const std::string& search, const std::string& cursor, bool all) {
  return formEncode({{"view", {"page"}},
                     {"page_size", {"24"}},
                     {"scope", {all ? "all" : "mine"}},
                     {"cursor", {cursor}},
                     {"q", {search}}});
}

std::optional<page> decodePage(std::string_view body) {
  // The reply is one document: white space may follow it, anything else makes it unreadable.
  return json::readDocument(body, pageFields);
}

std::string searchNeedle(std::string_view search) {
  return text::lower(text::trimSpace(search));
}

bool listed(const job& j, std::string_view needle) {
  // The needle is already lower-case and only the name is lowered to meet it; the ID is compared
  // as written. An empty needle matches every job.
  if (!needle.empty() && j.ID.find(needle) == std::string::npos &&
      text::lower(j.Spec.Name).find(needle) == std::string::npos) {
    return false;
  }
  if (!jobId::of(j.ID))
    return false;
  // A job without a result stays only while its delivery state is exactly "node_ready".
  if (!j.Has && j.Delivery != "node_ready")
    return false;
  // Exact, case-sensitive words: any other state, an empty one included, passes.
  if (oneOf(j.Cleanup, {"removed", "quiescing", "removing"}))
    return false;
  if (oneOf(j.Disposal, {"removed", "quiescing", "retiring"}))
    return false;
  return true;
}

std::string encodePage(const page& p) {
  return js::serialize(json::writeObject(p, pageFields));
}

result<page> session::jobs(const context& ctx, const std::string& search, const std::string& cursor,
                           bool all) const {
  result<std::string> body =
      call(ctx, requestOf(where, endpoint::jobList, jobsQuery(search, cursor, all)));
  // The problem from call goes on unchanged, so a 401 arrives as sessionExpired, not as an
  // unreadable page.
  if (!body)
    return body.error();
  std::optional<page> p = decodePage(body.value());
  // A page that decodes but names no user counts as unreadable too.
  if (!p || p->Account.Username.empty())
    return centreProblems::unreadablePage;
  std::string needle = searchNeedle(search);
  std::vector<job> kept;
  for (job& j : p->Jobs) {
    if (listed(j, needle))
      kept.push_back(std::move(j));
  }
  // Page.Next stays as the centre sent it, so a page may hold fewer than 24 jobs, or none, and
  // still have a successor.
  p->Jobs = std::move(kept);
  return std::move(*p);
}

}  // namespace campus
