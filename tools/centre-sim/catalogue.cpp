// The simulator's accounts and jobs: what the centre's job list, result interface and file
// service answer from. Jobs come in every state the centre knows, including many that the tool
// filters out (no result, removed, being removed, malformed identifiers).

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cctype>

#include "common/patterns.h"
#include "common/text.h"
#include "sim-util.h"
#include "sim.h"

namespace sim {

namespace json = boost::json;

namespace {

// locate tells the client the same lifetime as 900 seconds, so the two have to change together.
constexpr auto ticketLifetime = std::chrono::minutes(15);
// A flaky job fails this many locate calls before one succeeds.
constexpr int flakyFailures = 2;
// Not an index into the machine list: nodeId turns it into "center", while the pending helper
// reads any negative number as no machine assigned.
constexpr int centreNode = -1;
constexpr int retiredNode = 6;

// Stable identifiers: the same job has the same identifier in every run.
std::string stableId(const std::string& owner, int n) {
  // For example job/demo/13. The digest is cut to 16 bytes, which gives 32 hex digits.
  std::string text = "job/" + owner + "/" + std::to_string(n);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_sha256(), nullptr);
  std::string out;
  campus::text::appendHex(out, digest.data(), 16);
  return out;
}

std::string lowerAscii(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Text that is empty or only blanks gives an empty string, which listPage treats as no search.
std::string trimAscii(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos)
    return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string errorJson(const std::string& text, const std::string& reason = {}) {
  json::object o;
  if (!reason.empty())
    o["Reason"] = reason;
  o["Error"] = text;
  return json::serialize(o);
}

// Any one of these states makes locate answer 410. The two fields have different words for the
// middle stage, "removing" for cleanup and "retiring" for disposal.
bool removedOrGoing(const jobRecord& j) {
  return j.cleanup == "removed" || j.cleanup == "removing" || j.cleanup == "quiescing" ||
         j.disposal == "removed" || j.disposal == "retiring" || j.disposal == "quiescing";
}

}  // namespace

// random_ is seeded anew in each run, so tickets, sessions and forms differ between runs, although
// job identifiers stay the same.
catalogue::catalogue(archiveShelf& shelf, const campus::deployment& where, faults f)
    : shelf_(shelf), where_(where), faults_(f), random_(std::random_device{}()) {
  accounts_ = {{"demo", "demo-pass", false}, {"admin", "admin-pass", true}};
  static const char* names[] = {"一号结果机（A 区）", "二号结果机（A 区）", "三号结果机（B 区）",
                                "四号结果机（B 区）"};
  // The fifth machine comes without a label and the sixth is missing from the list, as happens
  // while the centre's machine table is being edited: the page shows their identifiers.
  for (std::size_t i = 0; i < where_.nodeAddresses.size() && i < 5; ++i) {
    labels_.push_back(
        {where_.nodeAddresses[i].id, i < 4 ? std::optional<std::string>(names[i]) : std::nullopt});
  }
  // The ID has to equal the node name that centre-held jobs carry, or the page could not match
  // them to this label.
  labels_.push_back({"center", "算力中心"});
}

// Takes no lock, because accounts_ is filled in the constructor and callers look accounts up
// before locking mu_. The pointer leads into that list; adding accounts later could make it
// dangle.
const account* catalogue::find(const std::string& username) const {
  for (const auto& a : accounts_) {
    if (a.username == username)
      return &a;
  }
  return nullptr;
}

// Call with mu_ held, since random_ is shared. Each byte gives two digits, so 16 bytes make a
// 32-digit ticket.
std::string catalogue::randomHex(std::size_t bytes) {
  std::string raw;
  for (std::size_t i = 0; i < bytes; ++i)
    raw += static_cast<char>(random_() & 0xFF);
  return campus::text::hexOf(raw);
}

// The serial is the job's place in the list and goes into its identifier, so inserting a job in
// the middle of addJobs changes the identifiers and times of those after it. Callers adjust the
// returned record before adding the next.
jobRecord& catalogue::add(std::string owner, std::string name, std::string status, std::string node,
                          route where, archiveKind kind) {
  const int serial = static_cast<int>(jobs_.size()) + 1;
  jobRecord j;
  // Has to come before owner is moved from on the next line.
  j.id = stableId(owner, serial);
  j.owner = std::move(owner);
  j.name = std::move(name);
  j.status = std::move(status);
  j.node = std::move(node);
  j.where = where;
  j.kind = kind;
  j.hasResult = where != route::none;
  j.delivery = where == route::none ? "pending" : "node_ready";
  j.cleanup = "none";
  j.disposal = "kept";
  // Newest first: each job was submitted a little before the one listed above it.
  int minutes = serial * 97;
  char when[32];
  std::snprintf(when, sizeof when, "2024-05-%02dT%02d:%02d:00+08:00", 28 - minutes / 1440 % 27,
                23 - minutes / 60 % 24, 59 - minutes % 60);
  j.submitted = when;
  jobs_.push_back(std::move(j));
  return jobs_.back();
}

// Runs under build's lock. The order of the calls is the order of the list, so it decides what
// each page shows.
void catalogue::addJobs() {
  auto nodeId = [this](int index) -> std::string {
    if (index == centreNode)
      return "center";
    // Tested before the remainder below, which with six machines would turn index 6 into the first
    // one.
    if (index == retiredNode)
      return "node07";
    // The remainder lets a deployment with fewer machines work: index 5 of 4 becomes machine 1. At
    // least one address must be configured.
    return where_.nodeAddresses[static_cast<std::size_t>(index) % where_.nodeAddresses.size()].id;
  };
  using enum archiveKind;
  // A finished job with a stored result, held by the centre or by a machine. The reference lets
  // the call site set the one field that makes its case special.
  auto ok = [&](const std::string& owner, const std::string& name, const std::string& status,
                int node, archiveKind kind) -> jobRecord& {
    route r = node == centreNode ? route::centre : route::direct;
    return add(owner, name, status, nodeId(node), r, kind);
  };
  // A job without a result. A negative node leaves the machine empty here, whereas for ok it means
  // the centre. The kind is only a filler.
  auto pending = [&](const std::string& owner, const std::string& name, const std::string& status,
                     int node) -> jobRecord& {
    return add(owner, name, status, node < 0 ? "" : nodeId(node), route::none, tiny);
  };

  // The newest jobs belong to the administrator and to other users; scope=all shows them first.
  ok("admin", "集群健康巡检 2024-05", "succeeded", 0, tiny);
  ok("admin", "存储压测 fio-seq", "succeeded", 5, small);
  pending("admin", "运维脚本回归测试", "running", 2);
  ok("li.na", "[li.na] 燃烧室大涡模拟", "succeeded", 2, small);
  ok("li.na", "[li.na] 单细胞测序聚类", "failed", 3, tiny);
  pending("li.na", "[li.na] 催化剂筛选（运行中）", "running", 4);
  ok("li.na", "[li.na] 城市热岛数值试验", "succeeded", centreNode, tiny);
  ok("li.na", "[li.na] 结构优化 已清理", "succeeded", 0, tiny).cleanup = "removed";
  ok("wang.fang", "[wang.fang] 大模型微调 lora-7b", "succeeded", 1, medium);
  ok("wang.fang", "[wang.fang] 声学仿真 房间 3", "cancelled", 4, tiny);
  // Overrides the "pending" set by add: a job not yet given to a machine has no delivery state at
  // all.
  pending("wang.fang", "[wang.fang] 图神经网络训练", "queued", -1).delivery = "";
  ok("wang.fang", "[wang.fang] 湍流统计后处理", "succeeded", 5, small);

  // The regular user's first page: downloadable results among jobs that the tool filters out.
  ok("demo", "风洞湍流模拟 wing-v3", "succeeded", 0, small);
  pending("demo", "正在运行：叶片气动优化", "running", 1);
  ok("demo", "GPU 训练 resnet50 第 4 批", "succeeded", 1, medium);
  ok("demo", "气象集合预报 2024-07", "succeeded", centreNode, medium);
  ok("demo", "全基因组比对 batch-17", "succeeded", 2, big);
  ok("demo", "蛋白质折叠 MD 模拟 #12", "failed", 3, tiny);
  pending("demo", "排队中：材料相图计算", "queued", -1).delivery = "";
  ok("demo", "有限元热分析 chip-a", "cancelled", 4, small);
  ok("demo", "量子化学 DFT 扫描", "timeout", 5, tiny);
  ok("demo", "结果已清理：旧版网格测试", "succeeded", 0, tiny).cleanup = "removed";
  {
    auto& j = ok("demo", "地震波反演 区块 B", "succeeded", 1, small);
    j.hasResult = false;  // still listed: delivered to its machine
  }
  ok("demo", "结果迁移中：海洋环流月报", "succeeded", 2, tiny).disposal = "retiring";
  ok("demo", "损坏归档示例 lammps-9", "succeeded", 3, corrupt);
  // Goes straight to add, because ok can only choose the centre or direct route.
  add("demo", "旧结果机归档 2019 批次", "succeeded", nodeId(retiredNode), route::retired, small);
  ok("demo", "结果清理中：图像分割", "succeeded", 4, tiny).cleanup = "removing";
  add("demo", "节点繁忙示例 lammps-10", "succeeded", nodeId(5), route::flaky, small);
  ok("demo", "结果冻结中：统计抽样", "succeeded", 0, tiny).cleanup = "quiescing";
  {
    auto& j = ok("demo", "编号异常：大写编号作业", "succeeded", 1, tiny);
    // Changed after add, so the altered form is the job's real identifier: lookups compare exactly
    // and find nothing under the original spelling.
    std::transform(j.id.begin(), j.id.end(), j.id.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  }
  // Leaves 31 of the 32 digits.
  ok("demo", "编号异常：31 位编号作业", "succeeded", 2, tiny).id.pop_back();
  ok("demo", "分子对接 虚拟筛选 第 2 轮", "succeeded", 3, tiny).disposal = "removing";
  {
    auto& j = ok("demo", "交付状态大写 NODE_READY", "succeeded", 4, tiny);
    j.hasResult = false;
    j.delivery = "NODE_READY";
  }
  ok("demo", "结果已处置：2023 年度汇总", "succeeded", 5, tiny).disposal = "removed";
  ok("demo", "结果冻结处置：基准测试", "succeeded", 0, tiny).disposal = "quiescing";
  ok("demo", "时间序列预测 LSTM", "succeeded", 1, tiny);

  // A whole page of old jobs whose results are gone: the tool shows an empty page with a way on.
  static const char* statuses[] = {"succeeded", "failed", "cancelled", "succeeded"};
  // Names count down from #400 to #377, in line with newest first. Status repeats every four jobs
  // and machine every six.
  for (int i = 0; i < 24; ++i) {
    ok("demo", "2023 年归档作业 #" + std::to_string(400 - i), statuses[i % 4], i % 6, tiny)
        .cleanup = "removed";
  }

  // The last page.
  ok("demo", "早期基准 HPL 测试", "succeeded", 1, tiny);
  ok("demo", "早期基准 STREAM 测试", "succeeded", centreNode, tiny);
  pending("demo", "早期实验（无结果）", "failed", -1).delivery = "";
  ok("demo", "早期 IO 压测", "succeeded", 2, small);
  ok("demo", "已移除：早期 IO 压测 2", "succeeded", 3, tiny).cleanup = "removed";
  pending("demo", "早期编译测试", "cancelled", -1).delivery = "";
}

// Call once before serving. Archives come first, one of each kind, because the jobs then point at
// them. If one cannot be made, it returns false with error set by the shelf and no jobs are added.
bool catalogue::build(std::string& error) {
  std::lock_guard g(mu_);
  for (archiveKind kind : {archiveKind::tiny, archiveKind::small, archiveKind::medium,
                           archiveKind::big, archiveKind::corrupt}) {
    auto made = shelf_.make(kind, error);
    if (!made)
      return false;
    shared_[kind] = made;
  }
  addJobs();
  for (auto& j : jobs_) {
    // All jobs of a kind share one archive until replaceArchive gives a job its own. Jobs without
    // a result get the tiny one too, so a set current does not prove a result; locate and listPage
    // also test the route.
    j.current = shared_[j.kind];
    j.busyLeft = faults_.busyBurst;
    j.flakyLeft = j.where == route::flaky ? flakyFailures : 0;
  }
  return true;
}

std::size_t catalogue::jobCount() const {
  std::lock_guard g(mu_);
  return jobs_.size();
}

// The cookie finds the form again and the csrf value must come back with it; takeSignInForm checks
// the pair.
std::pair<std::string, std::string> catalogue::newSignInForm() {
  std::lock_guard g(mu_);
  // Forms that are never sent back would pile up. Past the limit all are dropped, and a sign-in
  // page opened earlier is then refused and has to be loaded again.
  if (forms_.size() > 10000)
    forms_.clear();
  std::string cookie = randomHex(16);
  std::string csrf = randomHex(20);
  forms_[cookie] = csrf;
  return {cookie, csrf};
}

// A form works once: the matching pair is erased on success. A wrong csrf value leaves the form in
// place, so the right one can still be used.
bool catalogue::takeSignInForm(const std::string& cookie, const std::string& csrf) {
  std::lock_guard g(mu_);
  auto it = forms_.find(cookie);
  if (it == forms_.end() || it->second != csrf)
    return false;
  forms_.erase(it);
  return true;
}

// The random token is the whole session; sessionUser maps it back to the name. Sessions here carry
// no expiry time.
std::string catalogue::newSession(const std::string& username) {
  std::lock_guard g(mu_);
  std::string token = randomHex(24);
  sessions_[token] = username;
  return token;
}

std::optional<std::string> catalogue::sessionUser(const std::string& cookie) const {
  std::lock_guard g(mu_);
  auto it = sessions_.find(cookie);
  if (it == sessions_.end())
    return std::nullopt;
  return it->second;
}

bool catalogue::mayRead(const account& who, const jobRecord& job) const {
  return who.admin || job.owner == who.username;
}

// Filters jobs in list order, finds the cursor's place among the matches and serialises one page.
// The lock is kept to the end because matched holds pointers into jobs_.
catalogue::reply catalogue::listPage(const std::string& username, const std::string& scope,
                                     const std::string& cursor, const std::string& query,
                                     int pageSize) const {
  const account* who = find(username);
  if (who == nullptr)
    return {401, errorJson("请先登录。", "unauthenticated"), {}};
  if (scope != "mine" && scope != "all")
    return {400, errorJson("scope 只能是 mine 或 all。"), {}};
  // An ordinary user asking for all gets their own jobs, not an error.
  const bool everyone = scope == "all" && who->admin;
  // Search ignores ASCII case and outer blanks: " ResNet " finds the job named resnet50. The name
  // or the identifier may match.
  const std::string needle = lowerAscii(trimAscii(query));

  std::lock_guard g(mu_);
  std::vector<const jobRecord*> matched;
  for (const auto& j : jobs_) {
    if (!everyone && j.owner != who->username)
      continue;
    if (!needle.empty() && lowerAscii(j.name).find(needle) == std::string::npos &&
        lowerAscii(j.id).find(needle) == std::string::npos)
      continue;
    matched.push_back(&j);
  }
  // Keyset paging: the cursor names the last job of the page before.
  std::size_t from = 0;
  // The cursor is looked up among the filtered jobs, so one taken from another search or scope can
  // be refused with 400. If it names the tenth match, index 9, the page starts at index 10.
  if (!cursor.empty()) {
    auto it = std::find_if(matched.begin(), matched.end(),
                           [&](const jobRecord* j) { return "after-" + j->id == cursor; });
    if (it == matched.end())
      return {400, errorJson("翻页标记已失效，请刷新列表。"), {}};
    from = static_cast<std::size_t>(it - matched.begin()) + 1;
  }
  // pageSize must be at least 1, because the next cursor is read from matched[to - 1].
  const std::size_t to = std::min(matched.size(), from + static_cast<std::size_t>(pageSize));

  json::array jobs;
  for (std::size_t i = from; i < to; ++i) {
    const jobRecord& j = *matched[i];
    json::object o;
    o["ID"] = j.id;
    o["Owner"] = j.owner;
    o["Status"] = j.status;
    o["Node"] = j.node;
    o["Spec"] = json::object{{"Name", j.name},
                             {"Partition", j.kind == archiveKind::medium ? "gpu" : "cpu"}};
    o["delivery_state"] = j.delivery;
    o["result_cleanup_state"] = j.cleanup;
    o["result_disposal_state"] = j.disposal;
    o["has_result"] = j.hasResult;
    o["submitted_at"] = j.submitted;
    // Follows the route, not hasResult, so a job flagged as having no result can still show a
    // size.
    if (j.current && j.where != route::none)
      o["result_bytes"] = j.current->size;
    jobs.push_back(std::move(o));
  }
  json::array nodes;
  for (const auto& n : labels_) {
    json::object o;
    o["ID"] = n.id;
    // An unlabelled machine is sent with an explicit null, which keeps the key present in every
    // entry.
    if (n.label)
      o["Label"] = *n.label;
    else
      o["Label"] = nullptr;
    nodes.push_back(std::move(o));
  }
  json::object page;
  page["Jobs"] = std::move(jobs);
  // An empty cursor marks the last page. total counts all matches, not just those on this page.
  page["Page"] =
      json::object{{"next_cursor", to < matched.size() ? "after-" + matched[to - 1]->id : ""},
                   {"page_size", pageSize},
                   {"total", matched.size()}};
  page["Account"] = json::object{{"Username", who->username},
                                 {"Admin", who->admin},
                                 {"Groups", json::array{who->admin ? "hpc-admin" : "hpc-users"}}};
  page["Nodes"] = std::move(nodes);
  return {200, json::serialize(page), {}};
}

// Answers where a result can be fetched: for a machine, a direct link with a fresh ticket; for the
// centre, no link, as grantCentre goes by the signed-in user. The checks run from access to
// existence to state, so a stranger learns nothing about a job's state.
catalogue::reply catalogue::locate(const std::string& username, const std::string& id) {
  const account* who = find(username);
  if (who == nullptr)
    return {401, errorJson("请先登录。", "unauthenticated"), {}};
  std::lock_guard g(mu_);
  auto it =
      std::find_if(jobs_.begin(), jobs_.end(), [&](const jobRecord& j) { return j.id == id; });
  // An unknown job and someone else's job get the same 404, so the answer does not reveal which
  // identifiers exist.
  if (it == jobs_.end() || !mayRead(*who, *it))
    return {404, errorJson("任务不存在或无权查看。"), {}};
  jobRecord& j = *it;
  if (j.where == route::none || !j.current)
    return {404, errorJson("该任务没有可下载的结果。"), {}};
  if (removedOrGoing(j))
    return {410, errorJson("结果已清理或正在清理。"), {}};
  // Counts down across calls, whoever makes them: a flaky job with 2 left fails twice and succeeds
  // on the third try. Nothing sets the count back, not even a new archive.
  if (j.flakyLeft > 0) {
    --j.flakyLeft;
    return {
        503, errorJson("result machine unreachable", "node_connection"), {{"Retry-After", "2"}}};
  }

  json::object m;
  // Etag, version and size are read under one lock from one archive, so they belong together even
  // if the archive is replaced right afterwards.
  m["Etag"] = j.current->etag;
  m["Version"] = j.current->version;
  m["Size"] = j.current->size;
  m["Name"] = "result-" + j.id + ".zip";
  if (j.where == route::centre) {
    m["Node"] = "center";
    m["Direct"] = "";
    m["Source"] = "center";
  } else {
    std::string address;
    if (j.where == route::retired) {
      address = "127.0.0.8";  // a machine taken out of service; the tool knows no such node
    } else if (const std::string* a = where_.nodeAddressOf(j.node)) {
      address = *a;
    }
    const auto now = std::chrono::steady_clock::now();
    // Expired tickets are cleared whenever a new one is issued, so no timer is needed. The steady
    // clock keeps lifetimes right when the system time is changed.
    std::erase_if(tickets_, [&](const auto& t) { return t.second.expires < now; });
    std::string t = randomHex(16);
    // Bound to this job and this machine, both of which grantNode compares. Use does not remove
    // it, so one ticket serves repeated requests until it expires.
    tickets_[t] = {j.id, j.node, now + ticketLifetime};
    m["Node"] = j.node;
    m["Direct"] = "https://" + address + ":" + std::to_string(where_.nodePort) + "/result/" + j.id +
                  "?ticket=" + t;
    m["Source"] = "node";
    m["Expires"] = 900;
  }
  return {200, json::serialize(m), {}};
}

// The last step of both grant functions; call with mu_ held, as it changes busyLeft and uses
// random_. The fixed burst is used up first, then chance decides: with chaosPercent 20, 20 of 400
// draws, or 5 %, are refused.
catalogue::fetchGrant catalogue::burstOrGo(jobRecord& job) {
  if (job.busyLeft > 0) {
    --job.busyLeft;
    return {503, errorJson("file service busy"), nullptr};
  }
  // A 503 takes a quarter of the chaos share, the faults inside a response the rest.
  if (faults_.chaosPercent > 0 && random_() % 400 < static_cast<unsigned>(faults_.chaosPercent))
    return {503, errorJson("file service busy"), nullptr};
  // The grant holds the archive that is current now. If replaceArchive swaps it later, a response
  // already under way keeps its own.
  return {200, {}, job.current};
}

// Access rests on the ticket alone, with no account involved. A missing, expired or mismatched
// ticket gives the same 403.
catalogue::fetchGrant catalogue::grantNode(const std::string& id, const std::string& node,
                                           const std::string& ticketText) {
  std::lock_guard g(mu_);
  auto t = tickets_.find(ticketText);
  if (t == tickets_.end() || t->second.job != id || t->second.node != node ||
      t->second.expires < std::chrono::steady_clock::now())
    return {403, errorJson("ticket invalid or expired"), nullptr};
  auto it =
      std::find_if(jobs_.begin(), jobs_.end(), [&](const jobRecord& j) { return j.id == id; });
  if (it == jobs_.end() || it->node != node || !it->current)
    return {404, errorJson("no such result on this machine"), nullptr};
  return burstOrGo(*it);
}

// The centre's counterpart to grantNode: no ticket, but the user must be allowed to read the job.
catalogue::fetchGrant catalogue::grantCentre(const std::string& username, const std::string& id) {
  const account* who = find(username);
  if (who == nullptr)
    return {401, errorJson("请先登录。", "unauthenticated"), nullptr};
  std::lock_guard g(mu_);
  auto it =
      std::find_if(jobs_.begin(), jobs_.end(), [&](const jobRecord& j) { return j.id == id; });
  if (it == jobs_.end() || !mayRead(*who, *it))
    return {404, errorJson("任务不存在或无权查看。"), nullptr};
  // Results on a machine are refused here, so they can be fetched only with a ticket.
  if (it->where != route::centre || !it->current)
    return {404, errorJson("该结果不在中心保存。"), nullptr};
  return burstOrGo(*it);
}

// With changeArchive set, the first dropped transfer of a job gives it a new archive, so a client
// that resumes meets a different etag.
void catalogue::noteDropped(const std::string& id) {
  if (!faults_.changeArchive)
    return;
  {
    std::lock_guard g(mu_);
    auto it =
        std::find_if(jobs_.begin(), jobs_.end(), [&](const jobRecord& j) { return j.id == id; });
    if (it == jobs_.end() || it->changed)
      return;
    // Set under the lock and before the replacement starts, so two drops at the same time cause
    // only one change. The block then ends because replaceArchive locks mu_ itself.
    it->changed = true;
  }
  replaceArchive(id);
}

// Decides the fault for one response of length bytes. An empty response or a chaos share of zero
// gets the default value, without drawing a random number.
chaosFault catalogue::drawFault(std::int64_t length) {
  std::lock_guard g(mu_);
  if (faults_.chaosPercent <= 0 || length <= 0 ||
      random_() % 100 >= static_cast<unsigned>(faults_.chaosPercent))
    return {};
  chaosFault f;
  // From 0 to length - 1, so the fault falls before the last byte has gone out.
  f.atBytes = static_cast<std::int64_t>(random_() % static_cast<std::uint64_t>(length));
  // Two in five are drops, two in five stalls and one in five a change. With chaosPercent 20, that
  // is 8, 8 and 4 % of the responses that get this far.
  switch (random_() % 5) {
    case 0:
    case 1:
      f.what = chaosFault::kind::drop;
      break;
    case 2:
    case 3:
      // Short pauses last 500 to 4999 ms; one stall in eight takes the full 50 seconds.
      f.what = chaosFault::kind::stall;
      // Mostly short pauses; now and then one past the tool's 45 s stall limit.
      f.stall = random_() % 8 == 0 ? std::chrono::milliseconds(50'000)
                                   : std::chrono::milliseconds(500 + random_() % 4500);
      break;
    default:
      f.what = chaosFault::kind::change;
      break;
  }
  return f;
}

// Works in three steps: read the kind under the lock, write the file without it, then lock again
// to swap. Other jobs that shared the old archive keep it.
void catalogue::replaceArchive(const std::string& id) {
  archiveKind kind;
  {
    std::lock_guard g(mu_);
    auto it =
        std::find_if(jobs_.begin(), jobs_.end(), [&](const jobRecord& j) { return j.id == id; });
    if (it == jobs_.end() || !it->current)
      return;
    kind = it->kind;
  }
  // Written outside the lock: the big archive takes a moment.
  std::string error;
  auto made = shelf_.make(kind, error);
  // On failure the job keeps its old archive and the message is dropped.
  if (!made)
    return;
  std::lock_guard g(mu_);
  // Looked up again, since a position found before the lock was released may no longer hold.
  auto it =
      std::find_if(jobs_.begin(), jobs_.end(), [&](const jobRecord& j) { return j.id == id; });
  if (it != jobs_.end()) {
    it->current = std::move(made);
    // The new archive starts with a full busy burst, so the next fetches are refused again before
    // one goes through.
    it->busyLeft = faults_.busyBurst;
  }
}

}  // namespace sim
