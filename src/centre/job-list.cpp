#include "centre/job-list.h"

#include <boost/json.hpp>

#include <array>

#include "centre/endpoints.h"
#include "centre/session.h"
#include "common/json-fields.h"
#include "common/patterns.h"
#include "common/text.h"

namespace campus {

namespace {

namespace js = boost::json;
using json::readBool;
using json::readText;
using json::sameKey;

const problem unreadablePage{"无法解析任务列表，请刷新。", "format", false};

// A null record leaves its fields empty, like a missing one; any other non-object fails.
bool readSpec(const js::value& v, job::spec& out) {
  if (v.is_null())
    return true;
  if (!v.is_object())
    return false;
  for (const auto& m : v.get_object()) {
    if (sameKey(m.key(), "Name") && !readText(m.value(), out.Name))
      return false;
  }
  return true;
}

bool readJob(const js::value& v, job& out) {
  if (v.is_null())
    return true;
  if (!v.is_object())
    return false;
  for (const auto& m : v.get_object()) {
    std::string_view k = m.key();
    const js::value& x = m.value();
    bool ok = true;
    if (sameKey(k, "ID")) {
      ok = readText(x, out.ID);
    } else if (sameKey(k, "Status")) {
      ok = readText(x, out.Status);
    } else if (sameKey(k, "Node")) {
      ok = readText(x, out.Node);
    } else if (sameKey(k, "Spec")) {
      ok = readSpec(x, out.Spec);
    } else if (sameKey(k, "delivery_state")) {
      ok = readText(x, out.Delivery);
    } else if (sameKey(k, "result_cleanup_state")) {
      ok = readText(x, out.Cleanup);
    } else if (sameKey(k, "result_disposal_state")) {
      ok = readText(x, out.Disposal);
    } else if (sameKey(k, "has_result")) {
      ok = readBool(x, out.Has);
    }
    if (!ok)
      return false;
  }
  return true;
}

bool readJobs(const js::value& v, std::vector<job>& out) {
  out.clear();
  if (v.is_null())
    return true;
  if (!v.is_array())
    return false;
  for (const auto& item : v.get_array()) {
    job j;
    if (!readJob(item, j))
      return false;
    out.push_back(std::move(j));
  }
  return true;
}

bool readPageInfo(const js::value& v, page::pageInfo& out) {
  if (v.is_null())
    return true;
  if (!v.is_object())
    return false;
  for (const auto& m : v.get_object()) {
    if (sameKey(m.key(), "next_cursor") && !readText(m.value(), out.Next))
      return false;
  }
  return true;
}

bool readAccount(const js::value& v, page::account& out) {
  if (v.is_null())
    return true;
  if (!v.is_object())
    return false;
  for (const auto& m : v.get_object()) {
    if (sameKey(m.key(), "Username") && !readText(m.value(), out.Username))
      return false;
    if (sameKey(m.key(), "Admin") && !readBool(m.value(), out.Admin))
      return false;
  }
  return true;
}

bool readNodes(const js::value& v, std::optional<std::vector<nodeLabel>>& out) {
  out.reset();
  if (v.is_null())
    return true;
  if (!v.is_array())
    return false;
  std::vector<nodeLabel> nodes;
  for (const auto& item : v.get_array()) {
    nodeLabel n;
    if (!item.is_null()) {
      if (!item.is_object())
        return false;
      for (const auto& m : item.get_object()) {
        if (sameKey(m.key(), "ID") && !readText(m.value(), n.ID))
          return false;
        if (sameKey(m.key(), "Label") && !readText(m.value(), n.Label))
          return false;
      }
    }
    nodes.push_back(std::move(n));
  }
  out = std::move(nodes);
  return true;
}

bool oneOf(const std::string& word, const std::array<std::string_view, 3>& words) {
  for (std::string_view w : words) {
    if (word == w)
      return true;
  }
  return false;
}

}  // namespace

std::string jobsQuery(const std::string& search, const std::string& cursor, bool all) {
  return formEncode({{"view", {"page"}},
                     {"page_size", {"24"}},
                     {"scope", {all ? "all" : "mine"}},
                     {"cursor", {cursor}},
                     {"q", {search}}});
}

std::optional<page> decodePage(std::string_view body) {
  // The reply is one document: white space may follow it, anything else makes it unreadable.
  boost::system::error_code ec;
  js::value doc = js::parse(js::string_view(body.data(), body.size()), ec);
  if (ec || !doc.is_object())
    return std::nullopt;
  page p;
  for (const auto& m : doc.get_object()) {
    std::string_view k = m.key();
    bool ok = true;
    if (sameKey(k, "Jobs")) {
      ok = readJobs(m.value(), p.Jobs);
    } else if (sameKey(k, "Page")) {
      ok = readPageInfo(m.value(), p.Page);
    } else if (sameKey(k, "Account")) {
      ok = readAccount(m.value(), p.Account);
    } else if (sameKey(k, "Nodes")) {
      ok = readNodes(m.value(), p.Nodes);
    }
    if (!ok)
      return std::nullopt;
  }
  return p;
}

std::string searchNeedle(std::string_view search) {
  return text::lower(text::trimSpace(search));
}

bool listed(const job& j, std::string_view needle) {
  if (!needle.empty() && j.ID.find(needle) == std::string::npos &&
      text::lower(j.Spec.Name).find(needle) == std::string::npos) {
    return false;
  }
  if (!validJobID(j.ID))
    return false;
  if (!j.Has && j.Delivery != "node_ready")
    return false;
  if (oneOf(j.Cleanup, {"removed", "quiescing", "removing"}))
    return false;
  if (oneOf(j.Disposal, {"removed", "quiescing", "retiring"}))
    return false;
  return true;
}

std::string encodePage(const page& p) {
  js::object out;
  js::array jobs;
  jobs.reserve(p.Jobs.size());
  for (const job& j : p.Jobs) {
    js::object o;
    o["ID"] = j.ID;
    o["Status"] = j.Status;
    o["Node"] = j.Node;
    o["Spec"] = js::object{{"Name", j.Spec.Name}};
    o["delivery_state"] = j.Delivery;
    o["result_cleanup_state"] = j.Cleanup;
    o["result_disposal_state"] = j.Disposal;
    o["has_result"] = j.Has;
    jobs.push_back(std::move(o));
  }
  out["Jobs"] = std::move(jobs);
  out["Page"] = js::object{{"next_cursor", p.Page.Next}};
  js::object account;
  account["Username"] = p.Account.Username;
  account["Admin"] = p.Account.Admin;
  out["Account"] = std::move(account);
  if (p.Nodes) {
    js::array nodes;
    for (const nodeLabel& n : *p.Nodes) {
      js::object o;
      o["ID"] = n.ID;
      o["Label"] = n.Label;
      nodes.push_back(std::move(o));
    }
    out["Nodes"] = std::move(nodes);
  } else {
    out["Nodes"] = nullptr;
  }
  return js::serialize(out);
}

result<page> session::jobs(const context& ctx, const std::string& search, const std::string& cursor,
                           bool all) const {
  result<std::string> body = call(
      ctx, endpointURL(where, endpoint::jobList, jobsQuery(search, cursor, all)), std::nullopt);
  if (!body)
    return body.error();
  std::optional<page> p = decodePage(body.value());
  if (!p || p->Account.Username.empty())
    return unreadablePage;
  std::string needle = searchNeedle(search);
  std::vector<job> kept;
  for (job& j : p->Jobs) {
    if (listed(j, needle))
      kept.push_back(std::move(j));
  }
  p->Jobs = std::move(kept);
  return std::move(*p);
}

}  // namespace campus
