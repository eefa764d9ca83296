// One fetch attempt against real result machines: what it accepts, what it refuses, and what
// the file and the byte count hold afterwards.

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <span>

#include "centre/archive-fetch.h"
#include "download-fixture.h"
#include "download/fetch.h"
#include "download/transfer.h"
#include "platform/file.h"
#include "platform/temporary-file.h"
#include "support/problem-kind.h"

namespace campus {
namespace {

using testing::fault;
using testing::faultSpec;

// Every archive in these tests has this size, and the figures in the tables follow from it: a
// resume at 300 leaves 600 bytes, the last of which has index 899.
constexpr std::int64_t archiveBytes = 900;

// One row of the table: what is in the file beforehand, how the server misbehaves, and how the
// attempt must end. A row that gives only the first three fields expects success with the whole
// archive in the file.
struct fetchCase {
  const char* name;
  std::int64_t offset;  // bytes already in the file
  faultSpec served;
  std::string node = "node-a";  // "center" for the centre route
  std::string kind;             // empty: success
  // Compared only when kind is set, as a successful attempt has no error to ask.
  bool retry = false;
  // Counts the prefilled bytes too, while a fault's bytes count only what that answer sends. In
  // oneByteShort, 300 in the file and 599 served make 899. An answer refused at its head leaves
  // this equal to offset.
  std::int64_t bytesAfter = archiveBytes;
  std::string message;  // checked when not empty
};

// Test names in listings show the case, not its bytes.
void PrintTo(const fetchCase& c, std::ostream* os) {
  *os << c.name;
}

// GoogleTest builds a new fixture for each row, so every row has its own centre, file service and
// directory, and no fault or recorded request carries over to the next.
class fetchTest : public testing::downloadFixture,
                  public ::testing::WithParamInterface<fetchCase> {};

// A temporary file that already holds the first `offset` bytes of the archive, counted in t.
std::unique_ptr<platform::file> prefilled(const std::string& dir, const std::string& archive,
                                          std::int64_t offset, transfer& t) {
  // The helper returns a value, so it cannot use ASSERT itself. A null pointer tells the caller
  // that no file could be made.
  auto made = platform::createTemporary(dir, ".campus-" + testing::jobID + "-", ".part");
  if (!made)
    return nullptr;
  std::unique_ptr<platform::file> f = std::move(made.value());
  if (offset > 0) {
    // The file and the count must move together: the tests later compare both with the same
    // number, and a resumed attempt is expected to ask from exactly this position.
    EXPECT_TRUE(f->write(std::span<const char>(archive.data(), static_cast<std::size_t>(offset))));
    t.add(offset);
  }
  return f;
}

// The file's bytes, read through its own handle: on Windows its name admits no other reader
// while it is open and goes with the close.
std::string contentOf(platform::file& f) {
  // A failure comes back as text in place of the content, so the caller's comparison fails and
  // prints the reason.
  auto in = f.readBack();
  if (!in)
    return "<cannot read back: " + in.error().text + ">";
  std::string out;
  char buffer[65536];
  // n gets its value in the condition, before the body uses it. For 900 bytes the first pass
  // appends them all and the second reads 0 and ends the loop. A read error ends it too and shows
  // up as content that is too short.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in.value())) > 0;)
    out.append(buffer, n);
  std::fclose(in.value());
  return out;
}

// Publishing comes first because the location and the expected ETag are those of the published
// archive, and the fault must be in place before read sends its request. The state of the file is
// checked after failures as well as after success.
TEST_P(fetchTest, servesOrRefuses) {
  const fetchCase& c = GetParam();
  const std::string archive = publishArchive(archiveBytes, c.node);
  files.injectFault(testing::jobID, c.served);
  // The callback does nothing here, so cancelling the transfer would not reach the context. The
  // tests below that need a cancellation call ctx.cancel() themselves.
  transfer t([] {});
  std::unique_ptr<platform::file> f = prefilled(dir, archive, c.offset, t);
  ASSERT_TRUE(f);

  context ctx;
  outcome got = read(t, ctx, job(), *f, files.location(testing::jobID));

  if (c.kind.empty()) {
    EXPECT_TRUE(got) << got.error().text();
  } else {
    ASSERT_FALSE(got);
    const problem* p = got.error().asProblem();
    // An error can also be a bare cancellation, for which asProblem returns null, so this stops
    // the test before p is dereferenced.
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(testing::kindWord(p->Kind), c.kind);
    EXPECT_EQ(p->Retry, c.retry);
    if (!c.message.empty()) {
      EXPECT_EQ(p->Message, c.message);
    }
  }
  EXPECT_EQ(t.status().Bytes, c.bytesAfter);
  // A broken attempt must leave an exact prefix, since the next one continues from its end. After
  // closedMidway the file holds the first 500 bytes and nothing else.
  EXPECT_EQ(contentOf(*f), archive.substr(0, c.bytesAfter));
  ASSERT_TRUE(f->close());

  // Every attempt asks for the archive as it was located, as it is, from where the file ends.
  auto asked = files.fetches(testing::jobID);
  // One attempt means one request, even for failures marked as retryable: trying again is left to
  // the caller of read.
  ASSERT_EQ(asked.size(), 1u);
  // The etag faults alter the answer, not the published archive, so the request must still carry
  // the published value.
  EXPECT_EQ(asked[0].header("If-Match"), files.published(testing::jobID).etag);
  EXPECT_EQ(asked[0].header("Accept-Encoding"), "identity");
  if (c.offset > 0) {
    // The range is open at its end: an offset of 300 gives "bytes=300-".
    EXPECT_EQ(asked[0].header("Range"), "bytes=" + std::to_string(c.offset) + "-");
  } else {
    // A fresh fetch must leave the header out altogether, which nullopt tells apart from a header
    // with an empty value.
    EXPECT_EQ(asked[0].header("Range"), std::nullopt);
  }
}

// A weak ETag and each refused answer in the resume table below end with this same text, so a
// failing row is told apart by its name and not by the message.
const std::string identityText = "文件版本、长度或续传位置不符，已停止。";
const std::string networkText = "网络连接中断，请确认已连接校园网。";

// The rows built with this settle which statuses may be retried: 403, 408, 429, 500 and 503 may,
// while 302, 404, 412 and 416 may not.
faultSpec answer(int code) {
  return {.kind = fault::status, .code = code};
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(behaviours, fetchTest, ::testing::Values(
    fetchCase{"whole",               0,   {}},
    fetchCase{"resumed",             300, {}},
    fetchCase{"centreWhole",         0,   {},                                           "center"},
    fetchCase{"centreResumed",       300, {},                                           "center"},
    fetchCase{"closedMidway",        0,   {.kind = fault::closeAfter, .bytes = 500},    "node-a", "network",  true,  500, networkText},
    fetchCase{"oneByteShort",        300, {.kind = fault::closeAfter, .bytes = 599},    "node-a", "network",  true,  899},
    fetchCase{"reset",               0,   {.kind = fault::resetAfter, .bytes = 100},    "node-a", "network",  true,  100},
    fetchCase{"noReply",             0,   {.kind = fault::noReply},                     "node-a", "network",  true,  0},
    fetchCase{"weakEtag",            0,   {.kind = fault::etag, .text = "W/\"384-1\""}, "node-a", "identity", false, 0,   identityText},
    fetchCase{"unquotedEtag",        0,   {.kind = fault::etag, .text = "384-1"},       "node-a", "identity", false, 0},
    fetchCase{"noLength",            0,   {.kind = fault::noLength},                    "node-a", "identity", false, 0},
    fetchCase{"shortLength",         0,   {.kind = fault::wrongLength, .bytes = -1},    "node-a", "identity", false, 0},
    fetchCase{"rangeIgnored",        300, {.kind = fault::ignoreRange},                 "node-a", "identity", false, 300},
    fetchCase{"partialToPlain",      0,   {.kind = fault::rangeToPlain},                "node-a", "identity", false, 0},
    fetchCase{"redirect",            0,   answer(302),                                  "node-a", "http",     false, 0,   "文件服务返回 HTTP 302，请刷新任务列表。"},
    fetchCase{"preconditionFailed",  0,   answer(412),                                  "node-a", "http",     false, 0},
    fetchCase{"notFound",            0,   answer(404),                                  "node-a", "http",     false, 0},
    fetchCase{"rangeNotSatisfiable", 300, answer(416),                                  "node-a", "http",     false, 300},
    fetchCase{"forbidden",           0,   answer(403),                                  "node-a", "http",     true,  0},
    fetchCase{"timeout",             0,   answer(408),                                  "node-a", "http",     true,  0},
    fetchCase{"tooMany",             0,   answer(429),                                  "node-a", "http",     true,  0},
    fetchCase{"unavailable",         300, answer(503),                                  "node-a", "http",     true,  300, "文件服务返回 HTTP 503，请刷新任务列表。"},
    fetchCase{"centreUnavailable",   0,   answer(500),                                  "center", "http",     true,  0}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// The exact answer a resumed fetch accepts, written by hand, and its near misses.
struct rangeCase {
  const char* name;
  int status;
  // Length and range are text that goes into the answer as written, so a row can hold a form that
  // no number could express, such as the doubled space in extraSpace.
  std::string length;
  std::string range;
  bool accepted;
};

// Test names in listings show the case, not its bytes.
void PrintTo(const rangeCase& c, std::ostream* os) {
  *os << c.name;
}

class resumeAnswerTest : public testing::downloadFixture,
                         public ::testing::WithParamInterface<rangeCase> {};

// The handler writes the whole answer by hand. With 300 of 900 bytes present, only status 206,
// length 600 and range 300-899/900 fit together. The end of a range is inclusive, so 300-900
// reaches one byte past the archive, and a 200 is refused even with a perfect range.
TEST_P(resumeAnswerTest, acceptsOnlyTheExactRange) {
  const rangeCase& c = GetParam();
  const std::string archive = publishArchive(archiveBytes);
  const metadata where = files.location(testing::jobID);
  std::vector<testing::recordedRequest> seen;
  std::mutex seenMu;
  files.machine(0).setHandler([&](const testing::recordedRequest& r, testing::connection& conn) {
    {
      std::lock_guard g(seenMu);
      seen.push_back(r);
    }
    // The ETag is the right one and the body is the correct 600 bytes in each row, whatever the
    // headers claim. A refusal can therefore come only from the status, the length or the range.
    conn.writeRaw("HTTP/1.1 " + std::to_string(c.status) + " X\r\nETag: " + where.Etag +
                  "\r\nContent-Length: " + c.length + "\r\nContent-Range: " + c.range +
                  "\r\nConnection: close\r\n\r\n" + archive.substr(300));
  });
  transfer t([] {});
  std::unique_ptr<platform::file> f = prefilled(dir, archive, 300, t);
  ASSERT_TRUE(f);
  context ctx;
  outcome got = read(t, ctx, job(), *f, where);

  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Range"), "bytes=300-");
  EXPECT_EQ(seen[0].header("If-Match"), where.Etag);
  if (c.accepted) {
    EXPECT_TRUE(got) << got.error().text();
    EXPECT_EQ(t.status().Bytes, archiveBytes);
    EXPECT_EQ(contentOf(*f), archive);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), identityText);
    // The refusal must come before the body is taken: the count stays at 300 although the bytes
    // that followed were the right ones.
    EXPECT_EQ(t.status().Bytes, 300);
    EXPECT_EQ(contentOf(*f), archive.substr(0, 300));
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(answers, resumeAnswerTest, ::testing::Values(
    rangeCase{"exact",         206, "600", "bytes 300-899/900",  true},
    rangeCase{"unknownTotal",  206, "600", "bytes 300-899/*",    false},
    rangeCase{"endPastSize",   206, "600", "bytes 300-900/900",  false},
    rangeCase{"otherStart",    206, "600", "bytes 301-899/900",  false},
    rangeCase{"extraSpace",    206, "600", "bytes  300-899/900", false},
    rangeCase{"longerLength",  206, "601", "bytes 300-899/900",  false},
    rangeCase{"shorterLength", 206, "599", "bytes 300-899/900",  false},
    rangeCase{"plainStatus",   200, "600", "bytes 300-899/900",  false}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

class fetchTiming : public testing::downloadFixture {};

// The server pauses for 20 s and the limit is 300 ms. Ending within 5 s shows that the limit ended
// the fetch and not the server, with room for a slow machine.
TEST_F(fetchTiming, givesUpAfterTheStallLimit) {
  const std::string archive = publishArchive(archiveBytes);
  files.injectFault(testing::jobID,
                    {.kind = fault::stallAfter, .bytes = 300, .pause = std::chrono::seconds(20)});
  transfer t([] {});
  std::unique_ptr<platform::file> f = prefilled(dir, archive, 0, t);
  context ctx;
  const auto start = std::chrono::steady_clock::now();
  outcome got =
      read(t, ctx, job(std::chrono::milliseconds(300)), *f, files.location(testing::jobID));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().asProblem()->Kind, problemKind::network);
  EXPECT_TRUE(got.error().retry());
  EXPECT_LT(took, std::chrono::seconds(5));
  // The bytes that came before the stall are kept and counted, so a later attempt can go on from
  // 300.
  EXPECT_EQ(t.status().Bytes, 300);
}

TEST_F(fetchTiming, steadyDataOutlastsTheStallLimit) {
  const std::string archive = publishArchive(archiveBytes);
  // 12 pieces, 60 ms apart: about 0.7 s in all, no gap near the limit.
  files.injectFault(testing::jobID,
                    {.kind = fault::trickle, .bytes = 75, .pause = std::chrono::milliseconds(60)});
  transfer t([] {});
  std::unique_ptr<platform::file> f = prefilled(dir, archive, 0, t);
  context ctx;
  const auto start = std::chrono::steady_clock::now();
  outcome got =
      read(t, ctx, job(std::chrono::milliseconds(500)), *f, files.location(testing::jobID));
  EXPECT_TRUE(got) << got.error().text();
  // Without this lower bound a server that sent its pieces faster would let the test pass without
  // proving anything. Having outlasted 500 ms, the fetch shows that the limit applies to the gaps
  // between pieces and not to the whole transfer.
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(t.status().Bytes, archiveBytes);
}

TEST_F(fetchTiming, bytesWaitingInTheChunkAreCountedSoonOnASlowLink) {
  const std::string archive = publishArchive(archiveBytes);
  files.injectFault(testing::jobID,
                    {.kind = fault::stallAfter, .bytes = 300, .pause = std::chrono::seconds(20)});
  transfer t([] {});
  std::unique_ptr<platform::file> f = prefilled(dir, archive, 0, t);
  context ctx;
  // Declared after t, f and ctx, the thread is joined before they are destroyed, so its references
  // stay valid.
  std::jthread fetching([&] {
    outcome got = read(t, ctx, job(std::chrono::seconds(20)), *f, files.location(testing::jobID));
    EXPECT_FALSE(got);
  });
  // Far from a full chunk, the 300 bytes still reach the file and the progress while the
  // server holds back the rest.
  EXPECT_TRUE(testing::eventually([&] { return t.status().Bytes == 300; }));
  // This ends the fetch, which would otherwise hold up the join for the rest of the stall. The
  // wait above is an EXPECT so that the cancellation still happens when it fails.
  ctx.cancel();
}

TEST_F(fetchTiming, endsAtOnceWhenTheDownloadIsCancelled) {
  const std::string archive = publishArchive(archiveBytes);
  files.injectFault(testing::jobID,
                    {.kind = fault::stallAfter, .bytes = 300, .pause = std::chrono::seconds(20)});
  transfer t([] {});
  std::unique_ptr<platform::file> f = prefilled(dir, archive, 0, t);
  context ctx;
  // The bytes before the stall are still collecting in memory then: Bytes cannot tell when
  // the stall has begun, the request's arrival and a moment's grace can.
  std::jthread canceller([&] {
    // The result is not checked: if the request never arrives, the cancellation still follows and
    // the fetch does not hang on it.
    testing::eventually([&] { return files.fetches(testing::jobID).size() == 1; });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  outcome got = read(t, ctx, job(), *f, files.location(testing::jobID));
  ASSERT_FALSE(got);
  // At this level a cancelled fetch looks like a broken connection. It is save that turns it into
  // a cancellation, when it meets the cancelled context in its wait before the next attempt.
  EXPECT_EQ(got.error().asProblem()->Kind, problemKind::network);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

class fetchRefusals : public testing::downloadFixture {};

TEST_F(fetchRefusals, unusableAddressIsARouteFailure) {
  const std::string archive = publishArchive(archiveBytes);
  for (std::string direct : {"https://[127.0.0.2/result/x", "http://127.0.0.2/result/x", ""}) {
    SCOPED_TRACE(direct);
    // Taken afresh on each pass, because the next line overwrites its direct address.
    metadata where = files.location(testing::jobID);
    where.Direct = direct;
    transfer t([] {});
    std::unique_ptr<platform::file> f = prefilled(dir, archive, 0, t);
    context ctx;
    outcome got = read(t, ctx, job(), *f, where);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "无效的下载地址");
    EXPECT_EQ(got.error().asProblem()->Kind, problemKind::route);
    EXPECT_FALSE(got.error().retry());
  }
  // Checked once after the loop, which covers all the addresses: each was refused before a request
  // reached the file service.
  EXPECT_TRUE(files.fetches(testing::jobID).empty());
}

TEST_F(fetchRefusals, directAddressIsUsedAsWritten) {
  // The route check accepts the scheme in capitals; the fetch must then work with it too.
  const std::string archive = publishArchive(archiveBytes);
  // The change below swaps five characters for five, so the host, path and ticket stay as they
  // were located.
  metadata where = files.location(testing::jobID);
  where.Direct.replace(0, 5, "HTTPS");
  transfer t([] {});
  std::unique_ptr<platform::file> f = prefilled(dir, archive, 0, t);
  context ctx;
  outcome got = read(t, ctx, job(), *f, where);
  EXPECT_TRUE(got) << got.error().text();
  EXPECT_EQ(t.status().Bytes, archiveBytes);
}

TEST_F(fetchRefusals, failedWriteIsADiskFailure) {
  const std::string archive = publishArchive(archiveBytes);
  transfer t([] {});
  std::unique_ptr<platform::file> f = prefilled(dir, archive, 0, t);
  ASSERT_TRUE(f->close());  // every write now fails
  context ctx;
  outcome got = read(t, ctx, job(), *f, files.location(testing::jobID));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "写入失败，请检查下载目录和可用空间。");
  EXPECT_EQ(got.error().asProblem()->Kind, problemKind::disk);
  EXPECT_FALSE(got.error().retry());
  // Bytes count once they are written, not when they arrive, so a failed write leaves the count at
  // what the file really holds.
  EXPECT_EQ(t.status().Bytes, 0);
}

// A sink that ends the fetch at its head or at its first body piece, with a reason of its own.
class stoppingSink final : public archiveSink {
 public:
  explicit stoppingSink(bool atHead) : atHead_(atHead) {}
  // Returning true lets the fetch go on. With atHead false the head passes, and the first body
  // piece then ends the fetch in bytes().
  bool accepts(const archiveHead&) override { return !atHead_; }
  bool bytes(std::string_view) override { return false; }
  bool idle() override { return true; }
  problem stopReason() const override { return reason; }

  // A disk problem is nothing that a fetch from a healthy server would report by itself, so
  // finding this kind and text in the result shows that they came from the sink.
  const problem reason{"the sink's own reason", problemKind::disk, false};

 private:
  bool atHead_;
};

TEST_F(fetchRefusals, aFetchEndedByItsSinkFailsWithTheSinksReason) {
  publishArchive(archiveBytes);
  const metadata where = files.location(testing::jobID);
  for (bool atHead : {true, false}) {
    SCOPED_TRACE(atHead ? "at the head" : "at the body");
    stoppingSink sink(atHead);
    context ctx;
    // Calls the source directly instead of going through read, so no file or transfer takes part
    // and the error is the one the source made from the sink's reason.
    outcome got =
        job().source->fetch(ctx, {testing::checkedJob, where, 0}, sink, defaultStallLimit);
    ASSERT_FALSE(got);
    ASSERT_NE(got.error().asProblem(), nullptr);
    EXPECT_EQ(got.error().text(), sink.reason.Message);
    EXPECT_EQ(got.error().asProblem()->Kind, sink.reason.Kind);
  }
}

TEST_F(fetchRefusals, expiredTicketMayBeRetried) {
  const std::string archive = publishArchive(archiveBytes);
  metadata where = files.location(testing::jobID);
  where.Direct = where.Direct.substr(0, where.Direct.find("ticket=")) + "ticket=stale";
  transfer t([] {});
  std::unique_ptr<platform::file> f = prefilled(dir, archive, 0, t);
  context ctx;
  outcome got = read(t, ctx, job(), *f, where);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "文件服务返回 HTTP 403，请刷新任务列表。");
  // A retry makes sense here because save locates the archive again before each attempt and so
  // gets a new ticket.
  EXPECT_TRUE(got.error().retry());
}

}  // namespace
}  // namespace campus
