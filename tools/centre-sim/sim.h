#pragma once
// The centre simulator: a stand-in for the computing centre and its six result machines, so the
// tool can be tried and tested end to end on one machine. Its parts: archives written to a
// temporary folder, the catalogue of accounts and jobs, and the services that answer the tool
// (the web service with sign-in and the job list, the result interface, the file service).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/deployment.h"

namespace sim {

constexpr std::int64_t mebibyte = 1024 * 1024;

// ---- Archives ------------------------------------------------------------------------------

struct member {
  std::string name;
  std::int64_t size = 0;
  bool text = false;  // log-like lines instead of incompressible bytes
};

// One archive file on disk. Immutable once made; a changed archive is a new one.
struct archive {
  std::filesystem::path file;
  std::int64_t size = 0;
  std::string etag;     // "\"<hex>-<hex>\"", as the file service sends it
  std::string version;  // 64 lowercase hex digits
};

enum class archiveKind { tiny, small, medium, big, corrupt };

// Writes a stored (uncompressed) ZIP archive member by member through a fixed buffer, so even
// an archive of several GiB never sits in memory. Returns an error text on failure.
std::optional<std::string> writeZip(const std::filesystem::path& file,
                                    const std::vector<member>& members, std::uint64_t seed);

// The archives of one run, in a folder that the shelf owns.
class archiveShelf {
 public:
  archiveShelf(std::filesystem::path dir, std::int64_t bigBytes);

  // Makes a fresh archive of the kind (a new file, a new identity). nullptr and error set on
  // failure.
  std::shared_ptr<const archive> make(archiveKind kind, std::string& error);

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::vector<member> membersOf(archiveKind kind) const;

  std::filesystem::path dir_;
  std::int64_t bigBytes_;
  std::mutex mu_;
  std::uint64_t next_ = 1;
};

// ---- Faults --------------------------------------------------------------------------------

struct faults {
  std::int64_t dropEveryBytes = 0;       // drop a response after this many body bytes; 0: off
  std::chrono::milliseconds stall{0};    // pause each response this long once; 0: off
  std::int64_t stallAtBytes = mebibyte;  // ... after this many body bytes
  int busyBurst = 0;                     // answer this many fetches of each archive with 503
  bool changeArchive = false;            // replace an archive once, when a drop ends a fetch
  std::int64_t bytesPerSecond = 0;       // per response; 0: as fast as the connection goes
  int chaosPercent = 0;                  // chance of one random fault per archive fetch; 0: off
};

// The random fault one archive response meets under the chaos switch.
struct chaosFault {
  enum class kind { none, drop, stall, change } what = kind::none;
  std::int64_t atBytes = 0;  // where in the response body it strikes
  std::chrono::milliseconds stall{0};
};

// ---- Catalogue -----------------------------------------------------------------------------

struct account {
  std::string username;
  std::string password;
  bool admin = false;
};

enum class route {
  direct,   // on a result machine, fetched with a ticket
  centre,   // served by the centre itself
  retired,  // on a machine that the tool does not know: its route check refuses it
  flaky,    // direct, but the first locations fail as if the machine were unreachable
  none,     // no result to fetch
};

struct jobRecord {
  std::string id;
  std::string owner;
  std::string name;
  std::string status;
  std::string node;
  std::string delivery;
  std::string cleanup;
  std::string disposal;
  bool hasResult = false;
  std::string submitted;  // for the listing only
  route where = route::none;
  archiveKind kind = archiveKind::small;

  // Run-time state, guarded by the catalogue's lock.
  std::shared_ptr<const archive> current;
  int busyLeft = 0;
  int flakyLeft = 0;
  bool changed = false;
};

struct nodeLabel {
  std::string id;
  std::optional<std::string> label;  // nullopt: sent as null
};

struct ticket {
  std::string job;
  std::string node;
  std::chrono::steady_clock::time_point expires;
};

class catalogue {
 public:
  catalogue(archiveShelf& shelf, const campus::deployment& where, faults f);

  // Makes every archive and fills the job table; false and error on failure.
  bool build(std::string& error);

  const std::vector<account>& accounts() const { return accounts_; }
  const account* find(const std::string& username) const;
  const campus::deployment& where() const { return where_; }
  const faults& faultSettings() const { return faults_; }

  // Sign-in: a pending form (cookie -> csrf) and signed-in sessions (cookie -> user).
  std::pair<std::string, std::string> newSignInForm();  // {cookie, csrf}
  bool takeSignInForm(const std::string& cookie, const std::string& csrf);
  std::string newSession(const std::string& username);
  std::optional<std::string> sessionUser(const std::string& cookie) const;

  // One page of the job list as JSON, or an error status with its JSON body.
  struct reply {
    int status = 200;
    std::string json;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  reply listPage(const std::string& username, const std::string& scope, const std::string& cursor,
                 const std::string& query, int pageSize) const;
  reply locate(const std::string& username, const std::string& id);

  // What a fetch of a job's archive may use: the archive now, and whether this fetch is one of
  // the 503s of a burst. node empty: the centre's own route.
  struct fetchGrant {
    int status = 200;  // 200: go ahead; otherwise answer this status with json
    std::string json;
    std::shared_ptr<const archive> file;
  };
  fetchGrant grantNode(const std::string& id, const std::string& node,
                       const std::string& ticketText);
  fetchGrant grantCentre(const std::string& username, const std::string& id);

  // Called when a drop has cut a fetch of a job's archive short: with the archive-change fault
  // on, the job gets a new archive (once).
  void noteDropped(const std::string& id);

  // Under the chaos switch: the fault of one response of length bytes (often none).
  chaosFault drawFault(std::int64_t length);
  // Gives a job a new archive (a new identity) at once.
  void replaceArchive(const std::string& id);

  std::size_t jobCount() const;

 private:
  void addJobs();
  jobRecord& add(std::string owner, std::string name, std::string status, std::string node,
                 route where, archiveKind kind);
  bool mayRead(const account& who, const jobRecord& job) const;
  fetchGrant burstOrGo(jobRecord& job);
  std::string randomHex(std::size_t bytes);

  archiveShelf& shelf_;
  campus::deployment where_;
  faults faults_;
  std::vector<account> accounts_;
  std::vector<nodeLabel> labels_;

  mutable std::mutex mu_;
  std::vector<jobRecord> jobs_;                  // newest first, as the centre lists them
  std::map<std::string, std::string> forms_;     // sign-in cookie -> csrf
  std::map<std::string, std::string> sessions_;  // session cookie -> user
  std::map<std::string, ticket> tickets_;
  std::map<archiveKind, std::shared_ptr<const archive>> shared_;
  std::mt19937_64 random_;
};

// ---- Services ------------------------------------------------------------------------------

struct endpoints {
  std::string centreAddress;
  std::uint16_t webPort = 0;
  std::uint16_t resultPort = 0;
  std::uint16_t nodePort = 0;
  std::vector<campus::nodeAddress> nodes;
};

class services {
 public:
  // Starts every server; nullptr and error on failure (a port taken, a certificate not made).
  static std::unique_ptr<services> start(catalogue& c, const endpoints& at,
                                         const std::string& caCertPem, const std::string& caKeyPem,
                                         bool quiet, std::string& error);
  ~services();
  void stop();

  struct impl;

 private:
  explicit services(std::unique_ptr<impl> i);
  std::unique_ptr<impl> impl_;
};

}  // namespace sim
