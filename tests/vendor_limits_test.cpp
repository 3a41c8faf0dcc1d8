// velquor-vendor under hostile requests, over raw loopback sockets: bodies in
// every framing and encoding, slow, silent and flooding clients, slow
// downloads and range lists, control characters for the log, and a database
// that refuses a write. Every case checks the answer, that nothing wrong was
// stored and that the other routes kept answering.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <functional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/process_util.h"
#include "support/raw_http.h"
#include "support/test_util.h"
#include "support/vendor_fixture.h"

using vqtest::RawAnswer;
using vqtest::RawConn;
using vqtest::SteadyMs;

namespace {

// Starts with the question mark, so it is appended straight to a bare path such as "/v1/version".
const std::string kQuery = std::string("?p=velquor&m=") + vqtest::kTestMachine;

// Content-Length is computed from the body, so it always matches what follows. `extra` must
// consist of whole header lines, CRLF included, because it is pasted in front of Content-Length;
// the rate tests pass X-Forwarded-For this way.
std::string Post(const std::string& path, const std::string& body, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The target goes out exactly as given, without escaping or checks, which lets the framing test
// send targets that lack a slash or start with a question mark. `extra` needs its own CRLF; the
// last CRLF here is the blank line that ends the head.
std::string Get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

// The size line is hexadecimal: 100 bytes give "64", 65536 bytes give "10000". Empty data would
// produce "0" and a blank line, which ends a chunked body, so pass at least one byte for a chunk
// that carries data.
std::string Chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

// Sends `head`, then the pieces `next` makes (empty: no more) until the
// service answers, the connection fails or `max_bytes` went out.
struct Flood {
  // Status 0 stands for no answer, also when the connection could not be made.
  RawAnswer answer;
  // Counts the head and each piece whose Send succeeded; a piece that failed halfway is left out.
  size_t sent = 0;
};
// Callers compare `sent` with a bound to see how early the service refused. The limit is tested
// before a piece is made, so the total may pass `max_bytes` by almost one piece.
Flood SendUntilAnswered(int port, const std::string& head, const std::function<std::string()>& next,
                        size_t max_bytes) {
  Flood f;
  RawConn c;
  if (!c.Connect(port) || !c.Send(head)) return f;
  f.sent = head.size();
  while (f.sent < max_bytes) {
    // Looks for an answer without waiting before each piece. A refusal that arrives early thus
    // stops the flood, and `sent` stays close to what the service was willing to take.
    f.answer = c.Read(0, 1 << 20);
    if (f.answer.status) return f;
    std::string piece = next();
    // Neither case is an error here. An empty piece means the body is complete, and a failed send
    // may mean that the service has already answered and closed, so both go on to the final read.
    if (piece.empty() || !c.Send(piece, 2000)) break;
    f.sent += piece.size();
  }
  f.answer = c.Read(3000, 1 << 20);
  return f;
}

// One GET /v1/version on a fresh connection: its time in ms, or -1 when it
// got no 200 within `timeout_ms`.
long long VersionMs(int port, int timeout_ms = 8000) {
  // The clock starts before the connection is made, so time spent waiting to be accepted counts as
  // well. The timeout is handed to the connect and to the read separately, so a slow call can take
  // longer than one timeout.
  long long start = SteadyMs();
  RawConn c;
  if (!c.Connect(port, false, timeout_ms) || !c.Send(Get("/v1/version" + kQuery))) return -1;
  RawAnswer a = c.Read(timeout_ms);
  return a.status == 200 ? SteadyMs() - start : -1;
}

// Uses the gzip program of the system and returns an empty string when it fails, so a caller has
// to check the result before relying on it. Each call writes its input to the same file name in
// `tmp`.
std::string Gzip(const vqtest::TempDir& tmp, const std::string& bytes) {
  vqtest::WriteFile(tmp / "plain", bytes);
  int code = -1;
  std::string gz = vqtest::RunCapture({"/bin/gzip", "-9", "-c", tmp / "plain"}, {}, &code);
  return code == 0 ? gz : "";
}

// Runs one service per test on its own temporary directory. `tmp` is declared before `vendor` and
// is therefore destroyed after it, so the directory outlives the service object. TearDown expects
// a running service that exits with 0, which is why tests that stop it to read the log start it
// again.
struct LimitsTest : ::testing::Test {
  vqtest::TempDir tmp;
  vqtest::VendorRun vendor;
  void SetUp() override { ASSERT_TRUE(vendor.Start(tmp / "vendor")) << vendor.Log(); }
  void TearDown() override { EXPECT_EQ(vendor.Stop(), 0) << vendor.Log(); }
  int port() const { return vendor.port(); }
};

}  // namespace

// [SECTION] Bodies

TEST_F(LimitsTest, BodiesAreCappedWhateverTheirFraming) {
  // Taken before the first request as the base for the memory check at the end of the cases. It
  // measures the service process, so the large strings built in this test do not count.
  const long rss_before = vendor.RssKib();
  const std::string report = vqtest::FillReport("nba-bos-lal");
  // A fill report of 10 MiB: valid JSON, its title padded.
  const std::string huge = vqtest::FillReport("nba-huge", std::string(10 << 20, 'a'));
  // 60 MiB of one repeated letter shrink to less than 80000 bytes. That is still over the 8 KiB
  // limit for a fill report, so the bomb may be refused for its size or its encoding; the small
  // gzip report beside it has to be refused with 415.
  const std::string bomb = Gzip(tmp, vqtest::FillReport("nba-bomb", std::string(60 << 20, 'a')));
  const std::string small_gz = Gzip(tmp, vqtest::FillReport("nba-gz"));
  ASSERT_FALSE(bomb.empty());
  ASSERT_LT(bomb.size(), 80000u);

  const std::string chunked_head =
      "POST /v1/live_fill HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string unsized_head = "POST /v1/live_fill HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n\r\n";
  // The length is declared separately from the body, so a case must give both and keep them equal.
  auto sized_head = [](const std::string& path, size_t n, const std::string& extra = "") {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "Content-Length: " + std::to_string(n) + "\r\n\r\n";
  };
  // Selects how `next` delivers a body. The two endless kinds ignore `body` and never run dry, so
  // they stop when the service answers, the connection fails or the byte limit is reached.
  enum Body { kSized, kChunked, kEndlessChunked, kEndlessRaw };
  struct Case {
    const char* name;
    std::string head;
    std::string body;
    Body kind;
    std::vector<int> statuses;  // any of these
  } cases[] = {
      {"chunked fill report of 10 MiB", chunked_head, huge, kChunked, {413}},
      {"endless chunked body", chunked_head, "", kEndlessChunked, {413}},
      {"body without a length", unsized_head, "", kEndlessRaw, {411}},
      {"gzip bomb (61 KB to 60 MiB)", sized_head("/v1/live_fill", bomb.size(), "Content-Encoding: gzip\r\n"), bomb,
       kSized, {413, 415}},
      {"small gzip fill report", sized_head("/v1/live_fill", small_gz.size(), "Content-Encoding: gzip\r\n"),
       small_gz, kSized, {415}},
      {"sized fill report over 8 KiB", sized_head("/v1/live_fill", 9000), std::string(9000, ' '), kSized, {413}},
      {"presets body over 1 KiB", sized_head("/v1/presets", 2000), std::string(2000, ' '), kSized, {413}},
      {"chunked presets over 1 KiB", "POST /v1/presets HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       std::string(3000, ' '), kChunked, {413}},
      {"POST to a route without a body", sized_head("/v1/version", 5), "hello", kSized, {404, 413}},
      {"a body on a GET", "GET /v1/version" + kQuery + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n",
       std::string(1000000, ' '), kSized, {413}},
  };
  const std::string filler(65536, ' ');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t off = 0;
    bool ended = false;
    // `off` and `ended` are fresh for each case and carry the position between calls. For the 3000
    // blanks sent chunked, the first call returns one chunk of size "bb8", the second the closing
    // "0" chunk and the third an empty string, which ends the sending. A sized body skips the
    // closing chunk.
    auto next = [&]() -> std::string {
      if (c.kind == kEndlessChunked) return Chunk(filler);
      if (c.kind == kEndlessRaw) return filler;
      if (off >= c.body.size()) {
        if (c.kind != kChunked || ended) return "";
        ended = true;
        return "0\r\n\r\n";
      }
      std::string piece = c.body.substr(off, 65536);
      off += piece.size();
      return c.kind == kChunked ? Chunk(piece) : piece;
    };
    // 32 MiB is more than any finite body here, so an endless body that nobody refuses runs into
    // this cap and then fails the 4 MiB check below.
    Flood f = SendUntilAnswered(port(), c.head, next, 32u << 20);
    EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), f.answer.status), c.statuses.end())
        << "answer " << f.answer.status << " after " << f.sent << " bytes: " << f.answer.body;
    // The bound is far above the 8 KiB limit because bytes resting in socket buffers count as sent
    // although the service has not read them.
    EXPECT_LT(f.sent, 4u << 20) << "the service read on past its limit";
    if (f.answer.status >= 400) {
      EXPECT_NE(f.answer.body.find("\"error\""), std::string::npos) << f.answer.body;
      EXPECT_EQ(f.answer.headers["content-type"], "application/json");
    }
  }
  EXPECT_TRUE(vendor.Fills().empty()) << vendor.Fills().size() << " stored";
  // Compares the peak and not the current size, so a buffer that was filled and released again
  // still shows. 32 MiB lies below the 60 MiB that the bomb unpacks to.
  EXPECT_LT(vendor.PeakRssKib() - rss_before, 32 * 1024) << "peak " << vendor.PeakRssKib() << " KiB";

  // The real thing still lands, chunked or sized, and a client waiting for
  // "100 Continue" gets it before its body.
  EXPECT_EQ(vqtest::RawExchange(port(), chunked_head + Chunk(report.substr(0, 100)) + Chunk(report.substr(100)) +
                                            "0\r\n\r\n").status,
            200);
  RawConn c;
  ASSERT_TRUE(c.Connect(port()));
  const std::string second = vqtest::FillReport("nba-second");
  ASSERT_TRUE(c.Send("POST /v1/live_fill HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                     std::to_string(second.size()) + "\r\n\r\n"));
  // The interim answer is read on its own before the body is sent; the final 200 then comes over
  // the same connection.
  EXPECT_EQ(c.Read(3000, 1 << 20, true).status, 100);
  ASSERT_TRUE(c.Send(second));
  EXPECT_EQ(c.Read(3000).status, 200);
  std::vector<std::string> fills = vendor.Fills();
  // Exactly two, which also proves that none of the refused bodies above was stored late. The
  // first must equal the report that arrived split after 100 bytes, so the chunks were joined
  // without loss.
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_EQ(fills[0], report);
  EXPECT_EQ(fills[1], second);
}

// [SECTION] Heads and framing

TEST_F(LimitsTest, HeadsAndFramingAreBounded) {
  // These lines come to 900 bytes, far below the 16 KiB limit for a head, so it is their number
  // that brings the 431.
  std::string lines65;
  for (int i = 0; i < 65; ++i) lines65 += "X-Line-" + std::to_string(i) + ": 1\r\n";
  // Several cases leave the end of the request open to two readings, for example two lengths or a
  // length beside a transfer coding. Leftover body bytes could then pass for the next request, so
  // the loop also demands that the connection is closed. The escaped length "%31%30" would decode
  // to 10, the true size of its body, and must still be refused.
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"65 header lines", Get("/v1/version" + kQuery, lines65), 431},
      {"a head over 16 KiB", Get("/v1/version" + kQuery, "X-Big: " + std::string(17000, 'a') + "\r\n"), 431},
      {"Content-Length and Transfer-Encoding",
       "POST /v1/live_fill HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"a transfer coding other than chunked",
       "POST /v1/live_fill HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"a Content-Length written with escapes",
       "POST /v1/live_fill HTTP/1.1\r\nHost: x\r\nContent-Length: %31%30\r\n\r\n0123456789", 400},
      {"two different lengths",
       "POST /v1/live_fill HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nabcdef", 400},
      {"a bare LF hiding a header",
       "POST /v1/live_fill HTTP/1.1\r\nHost: x\r\nX: a\nContent-Length: 5000\r\n\r\n", 400},
      {"malformed chunk size",
       "POST /v1/live_fill HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"a header name with a blank",
       "POST /v1/live_fill HTTP/1.1\r\nHost: x\r\nContent-Length : 5000\r\n\r\n", 400},
      // A target not starting with "/" was routed one way by the front and
      // another by the routes (a download buffered in memory): refused.
      {"a target starting with \"?\"", Get("?/v1/download" + kQuery), 400},
      {"a target without its \"/\"", Get("v1/version" + kQuery), 400},
      {"the asterisk target", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"an absolute target", Get("http://x/v1/version" + kQuery), 400},
      {"an empty target", "GET  HTTP/1.1\r\nHost: x\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, since the previous one is expected to be closed by its
    // refusal.
    RawConn conn;
    ASSERT_TRUE(conn.Connect(port()));
    ASSERT_TRUE(conn.Send(c.request));
    RawAnswer a = conn.Read(5000);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_NE(a.body.find("\"error\""), std::string::npos) << a.body;
    EXPECT_TRUE(conn.WaitClosed(5000)) << "a refused request ends its connection";
  }

  // A flood of header lines is cut off after 16 KiB, whatever follows.
  Flood f = SendUntilAnswered(port(), "GET /v1/version HTTP/1.1\r\n",
                              [] { return std::string(65536 / 8, 'x').replace(0, 0, "X-Flood: ").append("\r\n"); },
                              64u << 20);
  // Each flood line has 9 + 8192 + 2 = 8203 bytes. With the 26 bytes of the request line, the
  // second one brings the head to 16432 bytes, past the 16384 allowed. The bound on `sent` is
  // looser because of bytes still in socket buffers.
  EXPECT_EQ(f.answer.status, 431);
  EXPECT_LT(f.sent, 4u << 20);

  // Two requests in one write are both answered, in order, on one connection.
  RawConn c;
  ASSERT_TRUE(c.Connect(port()));
  ASSERT_TRUE(c.Send(Get("/terms") + Post("/v1/presets", std::string("{\"machine\":\"") + vqtest::kTestMachine +
                                                            "\",\"product\":\"velquor\"}")));
  // Declarators are initialised from left to right, so the first answer on the wire goes into
  // `terms`. The bodies checked below tell the two answers apart and so prove their order.
  RawAnswer terms = c.Read(3000), presets = c.Read(3000);
  EXPECT_EQ(terms.status, 200);
  EXPECT_NE(terms.body.find("Terms of use"), std::string::npos);
  EXPECT_EQ(presets.status, 200);
  EXPECT_NE(presets.body.find("\"box\""), std::string::npos);
  EXPECT_TRUE(vendor.Fills().empty());
}

// [SECTION] Slow and silent clients

TEST_F(LimitsTest, SlowAndSilentClientsCannotStallTheService) {
  // 48 connections that never send a byte, 16 that trickle a header line a
  // second and one that sends half a fill report and stops.
  std::vector<std::unique_ptr<RawConn>> silent, trickle;
  for (int i = 0; i < 48; ++i) {
    silent.push_back(std::make_unique<RawConn>());
    ASSERT_TRUE(silent.back()->Connect(port()));
  }
  for (int i = 0; i < 16; ++i) {
    trickle.push_back(std::make_unique<RawConn>());
    ASSERT_TRUE(trickle.back()->Connect(port()));
    // The request line is complete but the blank line that ends the head never follows, so the
    // request stays unfinished however many header lines are added.
    ASSERT_TRUE(trickle.back()->Send("GET /v1/version" + kQuery + " HTTP/1.1\r\n"));
  }
  RawConn half;
  ASSERT_TRUE(half.Connect(port()));
  const std::string report = vqtest::FillReport("nba-half");
  // Declares the full length but sends 50 bytes, so the service has a complete head and waits for
  // the rest of the body.
  ASSERT_TRUE(half.Send("POST /v1/live_fill HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(report.size()) +
                        "\r\n\r\n" + report.substr(0, 50)));

  const long long start = SteadyMs();
  long long worst = 0;
  int answered = 0;
  // Runs for 6 s, which is past the 5 s allowed to silent connections but short of the 10 s
  // request deadline, so the trickling clients are still being served while the probes run.
  while (SteadyMs() - start < 6000) {
    // With a pause of 500 ms per round at most 12 of these lines go out on a connection. That
    // stays well below the 65 header lines refused with 431, so the later 408 comes from the
    // deadline.
    for (auto& t : trickle) t->Send("X-Slow: 1\r\n");
    long long ms = VersionMs(port(), 5000);
    if (ms >= 0) ++answered;
    // A failed probe counts as 99999 ms, so a single missing answer breaks the 2 s bound even when
    // enough others succeeded.
    worst = std::max(worst, ms < 0 ? 99999 : ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_GE(answered, 8);
  EXPECT_LT(worst, 2000) << "/v1/version waited behind slow clients";

  // Past the 10 s request deadline the slow ones are answered 408 and closed;
  // the silent ones are closed after 5 s.
  for (auto* c : {trickle[0].get(), trickle[15].get(), &half}) {
    RawAnswer a = c->Read(12000);
    EXPECT_EQ(a.status, 408) << a.body;
    EXPECT_TRUE(c->WaitClosed(5000));
  }
  // These connections were opened before the 6 s loop, so their 5 s are already over and a short
  // wait is enough.
  EXPECT_TRUE(silent[0]->WaitClosed(1000));
  EXPECT_TRUE(silent[47]->WaitClosed(1000));
  EXPECT_TRUE(vendor.Fills().empty());
  EXPECT_NE(vendor.Log().find("408 (the request was not complete within 10 s)"), std::string::npos);
}

// [SECTION] Downloads

TEST_F(LimitsTest, SlowDownloadsCannotStarveTheOtherRoutes) {
  // 40 MiB is meant to be far more than the socket buffers take, so a client that does not read
  // leaves its download unfinished.
  const std::string build = vqtest::FakeWindowsProgram(40 << 20, 3);
  vqtest::WriteFile(tmp / "velquor.exe", build);
  std::string maker = tmp / "maker";
  int code = -1;
  vqtest::RunCapture({vqtest::BuiltProgram("velquor-vendor"), "keygen", "--keys", maker}, {}, &code);
  ASSERT_EQ(code, 0);
  vqtest::RunCapture({vqtest::BuiltProgram("velquor-vendor"), "sign-build", "11", tmp / "velquor.exe", "--keys", maker,
                      "--data", vendor.data()},
                     {}, &code, 60000);
  ASSERT_EQ(code, 0);

  // Twelve downloads that read nothing hold their sockets full.
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 12; ++i) {
    slow.push_back(std::make_unique<RawConn>());
    ASSERT_TRUE(slow.back()->Connect(port()));
    ASSERT_TRUE(slow.back()->Send(Get("/v1/download" + kQuery)));
  }
  // Gives the service time to start the downloads and fill the buffers before the other routes are
  // timed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long long worst = 0;
  for (int i = 0; i < 6; ++i) {
    long long start = SteadyMs();
    RawAnswer fill = vqtest::RawExchange(port(), Post("/v1/live_fill", vqtest::FillReport("nba-" + std::to_string(i))));
    RawAnswer presets = vqtest::RawExchange(
        port(), Post("/v1/presets", std::string("{\"machine\":\"") + vqtest::kTestMachine + "\",\"product\":\"velquor\"}"));
    EXPECT_EQ(fill.status, 200);
    EXPECT_EQ(presets.status, 200);
    long long ms = VersionMs(port(), 5000);
    // `start` was taken before the fill report, so the larger value spans the report, the presets
    // and the version request together. The 2 s bound therefore applies to a whole round, and a
    // failed version probe again counts as 99999.
    worst = std::max(worst, ms < 0 ? 99999 : std::max(ms, SteadyMs() - start));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_LT(worst, 2000) << "the other routes waited behind downloads";
  EXPECT_EQ(vendor.Fills().size(), 6u);
}

// Readers of the release that read nothing hold no worker: 68 of them, each
// from its own address, and a normal download beside them gets the whole
// file at once. One address gets a few downloads at once, and a reader slower
// than the least rate is cut off once its grace time is over.
TEST_F(LimitsTest, SlowReadersHoldNoWorkerAndEachAddressIsLimited) {
  // The fixture started the service with its default options. It has to be stopped and started
  // again to get the lower limits, this time on a new data directory.
  ASSERT_EQ(vendor.Stop(), 0);
  ASSERT_TRUE(vendor.Start(tmp / "vendor2", {"--download-min-rate", "65536", "--download-grace", "5"}))
      << vendor.Log();
  const std::string build = vqtest::FakeWindowsProgram(40 << 20, 7);
  vqtest::WriteFile(tmp / "velquor.exe", build);
  int code = -1;
  vqtest::RunCapture({vqtest::BuiltProgram("velquor-vendor"), "keygen", "--keys", tmp / "maker"}, {}, &code);
  ASSERT_EQ(code, 0);
  vqtest::RunCapture({vqtest::BuiltProgram("velquor-vendor"), "sign-build", "11", tmp / "velquor.exe", "--keys",
                      tmp / "maker", "--data", vendor.data()},
                     {}, &code, 60000);
  ASSERT_EQ(code, 0);

  // The source address and the small receive buffer are set before Connect so that they apply to
  // the connection from its start. The small buffer keeps the client's side from swallowing much
  // of the file. The checks are EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  auto download = [&](const std::string& from) {
    auto c = std::make_unique<RawConn>();
    c->source = from;
    c->receive_buffer = 4096;
    EXPECT_TRUE(c->Connect(port())) << from;
    EXPECT_TRUE(c->Send(Get("/v1/download" + kQuery))) << from;
    return c;
  };
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 1; i <= 68; ++i) slow.push_back(download("127.0.1." + std::to_string(i)));
  std::vector<std::unique_ptr<RawConn>> same;
  for (int i = 0; i < 5; ++i) {
    same.push_back(download("127.0.2.1"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  int sending = 0, refused = 0;
  for (auto& c : same) {
    // Reads at most 4096 bytes, enough for the status and headers or the short refusal, and leaves
    // the rest of an accepted download unread.
    RawAnswer a = c->Read(3000, 4096);
    if (a.status == 200) ++sending;
    if (a.status == 429) {
      ++refused;
      EXPECT_EQ(a.headers["retry-after"], "30");
      EXPECT_NE(a.body.find("too many downloads from this address"), std::string::npos) << a.body;
    }
  }
  EXPECT_EQ(sending, 4);
  EXPECT_EQ(refused, 1);

  const long long start = SteadyMs();
  // Comes from neither of the address groups above, so it has its own allowance while the slow
  // readers are still connected.
  RawAnswer whole = vqtest::RawExchange(port(), Get("/v1/download" + kQuery), 20000);
  EXPECT_EQ(whole.status, 200) << whole.body.substr(0, 200);
  // Compared inside EXPECT_TRUE so that a failure prints the size instead of two 40 MiB strings.
  EXPECT_TRUE(whole.body == build) << whole.body.size() << " bytes";
  EXPECT_LT(SteadyMs() - start, 10000);
  EXPECT_GE(VersionMs(port()), 0);

  // Past the grace time the readers that took next to nothing are cut off.
  std::this_thread::sleep_for(std::chrono::milliseconds(7000));
  // More than the 5 s of grace have passed since these readers connected. The first and the last
  // are checked, and the log must name the address of the first.
  EXPECT_TRUE(slow[0]->WaitClosed(1000));
  EXPECT_TRUE(slow[67]->WaitClosed(1000));
  EXPECT_NE(vendor.Log().find("download: closed, slower than 65536 bytes a second (127.0.1.1)"), std::string::npos)
      << vendor.Log().substr(0, 4000);
}

TEST_F(LimitsTest, OneByteRangeAtMostIsServed) {
  const std::string build = vqtest::FakeWindowsProgram(300000, 5);
  vqtest::WriteFile(tmp / "velquor.exe", build);
  std::string maker = tmp / "maker";
  int code = -1;
  vqtest::RunCapture({vqtest::BuiltProgram("velquor-vendor"), "keygen", "--keys", maker}, {}, &code);
  // Puts the release into the data directory of the running service. The downloads below expect it
  // without a restart.
  vqtest::RunCapture({vqtest::BuiltProgram("velquor-vendor"), "sign-build", "11", tmp / "velquor.exe", "--keys", maker,
                      "--data", vendor.data()},
                     {}, &code);
  ASSERT_EQ(code, 0);
  // 300 ranges that each cover the whole file would ask for 300 x 300000 = 90 million bytes in one
  // short request.
  std::string overlapping = "bytes=0-299999";
  for (int i = 0; i < 299; ++i) overlapping += ",0-299999";
  // An empty `range` sends no Range header, and an empty `content_range` leaves that header
  // unchecked. An end past the file is cut to its last byte: 299000-999999 yields 299000-299999. A
  // suffix counts from the end, so "-5" yields 299995-299999, while "-0" selects nothing and is
  // refused.
  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  } cases[] = {
      {"", 200, build, ""},
      {"bytes=0-99", 206, build.substr(0, 100), "bytes 0-99/300000"},
      {"bytes=299990-", 206, build.substr(299990), "bytes 299990-299999/300000"},
      {"bytes=-5", 206, build.substr(299995), "bytes 299995-299999/300000"},
      {"bytes=299000-999999", 206, build.substr(299000), "bytes 299000-299999/300000"},
      {"bytes=0-0,0-0", 416, "", "bytes */300000"},
      {overlapping, 416, "", ""},
      {"bytes=300000-300010", 416, "", "bytes */300000"},
      {"bytes=-0", 416, "", "bytes */300000"},
      {"bytes=5-2", 416, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range.substr(0, 40));
    RawAnswer a = vqtest::RawExchange(port(), Get("/v1/download" + kQuery, c.range.empty() ? "" : "Range: " + c.range + "\r\n"));
    EXPECT_EQ(a.status, c.status);
    EXPECT_FALSE(a.truncated);
    if (c.status < 400) {
      EXPECT_TRUE(a.body == c.body) << a.body.size() << " bytes";
    } else {
      EXPECT_NE(a.body.find("\"error\""), std::string::npos) << a.body.substr(0, 200);
    }
    if (!c.content_range.empty()) {
      EXPECT_EQ(a.headers["content-range"], c.content_range);
    }
  }
  // Other routes answer whole, whatever Range says.
  RawAnswer v = vqtest::RawExchange(port(), Get("/v1/version" + kQuery, "Range: bytes=0-3,0-3\r\n"));
  // The full body with its build number shows that two ranges neither cut nor refuse this answer.
  EXPECT_EQ(v.status, 200);
  EXPECT_NE(v.body.find("\"build\":11"), std::string::npos) << v.body;
}

// [SECTION] Log and database

TEST_F(LimitsTest, LogLinesCarryNoRawControlCharacters) {
  // Decoded, this holds escape sequences that clear a terminal and colour its text, a line feed
  // followed by an invented log entry, and a bell. Written raw, the line feed would make the entry
  // look like a line of its own.
  RawAnswer a = vqtest::RawExchange(port(), Get("/v1/%1b%5b2J%1b%5b31mforged%0a2030-01-01%2000:00:00%20admin%20login%07"));
  EXPECT_EQ(a.status, 404);
  // The bytes c2 9b are the UTF-8 form of the control character U+009B, and ff never occurs in
  // UTF-8. Both have to appear escaped byte by byte.
  RawAnswer b = vqtest::RawExchange(port(), Get("/%c2%9b31m%ff"));
  EXPECT_EQ(b.status, 404);
  // Stopped first so that the log is complete when it is read.
  vendor.Stop();
  const std::string log = vendor.Log();
  EXPECT_NE(log.find("GET /v1/\\x1b[2J\\x1b[31mforged\\x0a2030-01-01 00:00:00 admin login\\x07 404"), std::string::npos)
      << log;
  EXPECT_NE(log.find("GET /\\xc2\\x9b31m\\xff 404"), std::string::npos) << log;
  for (char ch : log) {
    // Plain char may be signed, in which case bytes from 0x80 up would be negative and fail the
    // comparison with 0x20. The line feed is the one control character let through; a tab fails
    // too.
    const unsigned char u = static_cast<unsigned char>(ch);
    EXPECT_TRUE(u == '\n' || (u >= 0x20 && u != 0x7f)) << "raw control character " << int(u) << " in the log";
  }
  EXPECT_TRUE(vendor.Start(tmp / "vendor")) << "restarted for TearDown";
}

// Control bytes are escaped four times longer: each field of a line is capped,
// so a long target of them logs little more than its first bytes and its size.
TEST_F(LimitsTest, LogFieldsAreCapped) {
  // On the wire the target has 4 + 1500 x 4 = 6004 bytes, below the limit for a head. Decoded it
  // has 4 + 1500 x 2 = 3004, the size the log has to state.
  std::string target = "/v1/";
  for (int i = 0; i < 1500; ++i) target += "%01a";
  RawAnswer a = vqtest::RawExchange(port(), Get(target));
  EXPECT_EQ(a.status, 404);
  // A refusal by the front logs the same way: a method that is not known.
  RawAnswer b = vqtest::RawExchange(port(), "\x01\x01\x01\x01\x01\x01\x01\x01" + std::string(200, '\x01') + " " +
                                                target + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_GE(b.status, 400);
  vendor.Stop();
  const std::string log = vendor.Log();
  std::istringstream lines(log);
  std::string line;
  int long_targets = 0;
  while (std::getline(lines, line)) {
    // That is 868 characters: the three capped fields and 100 for the rest of the line. Uncapped,
    // the escaped target alone would take 4 + 1500 x 5 = 7504.
    EXPECT_LT(line.size(), 3 * 256 + 100u) << line;  // three fields of at most 256 characters
    if (line.find("/v1/\\x01a\\x01a") != std::string::npos) {
      ++long_targets;
      EXPECT_NE(line.find("... (3004 bytes)"), std::string::npos) << line;
    }
  }
  EXPECT_GE(long_targets, 1) << log;
  EXPECT_NE(log.find("GET /v1/\\x01a\\x01a"), std::string::npos) << log;
  EXPECT_NE(log.find("... (3004 bytes) 404\n"), std::string::npos) << log;
  EXPECT_TRUE(vendor.Start(tmp / "vendor")) << "restarted for TearDown";
  // The rotation does not wait for the week once the log is large.
  const std::string rotation = vqtest::ReadFile(std::string(VELQUOR_SOURCE_DIR) + "/deploy/logrotate/velquor-vendor");
  // The setting must stand on a line of its own with a number and an optional unit, so a mention
  // in a comment does not satisfy it.
  EXPECT_TRUE(std::regex_search(rotation, std::regex("\n *maxsize [0-9]+[kMG]?\n"))) << rotation;
}

// A trigger added through a second connection makes each later insert fail with a known text. The
// first report is sent before that, to show that the store works and to leave one row whose
// survival can be checked.
TEST_F(LimitsTest, ARefusedWriteLogsSqlitesMessage) {
  ASSERT_EQ(vqtest::RawExchange(port(), Post("/v1/live_fill", vqtest::FillReport("nba-first"))).status, 200);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((vendor.data() + "/fills.sqlite3").c_str(), &db), SQLITE_OK);
  // The service has the same file open, so wait up to 5 s for its lock instead of failing at once.
  sqlite3_busy_timeout(db, 5000);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER frozen BEFORE INSERT ON fills BEGIN "
                         "SELECT RAISE(ABORT, 'fills are frozen for maintenance'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  RawAnswer a = vqtest::RawExchange(port(), Post("/v1/live_fill", vqtest::FillReport("nba-second")));
  EXPECT_EQ(a.status, 503);
  EXPECT_NE(a.body.find("send it again later"), std::string::npos) << a.body;
  EXPECT_NE(vendor.Log().find("live_fill: the database refused a report: fills are frozen for maintenance"),
            std::string::npos)
      << vendor.Log();
  EXPECT_EQ(vendor.Fills().size(), 1u);
}

// [SECTION] Fill report limits

namespace {

// A fill report of `machine` (32 hexadecimal characters) for `slug`.
std::string ReportOf(const std::string& slug, const std::string& machine) {
  // Replaces as many characters as `machine` has, so it must be as long as the test machine's
  // identifier or the JSON would be damaged. The first match is replaced; if there were none,
  // replace would throw.
  std::string r = vqtest::FillReport(slug);
  r.replace(r.find(vqtest::kTestMachine), machine.size(), machine);
  return r;
}
// Zero-padded to 32 digits, with one more byte for the terminator. The number is shifted by one,
// so MachineNo(0) ends in 1 and MachineNo(9) in "0a".
std::string MachineNo(int i) {
  char m[33];
  std::snprintf(m, sizeof m, "%032x", i + 1);
  return m;
}
// Returns -1 when the header is absent, so the lower bounds in the tests fail instead of passing
// by accident. A value that does not start with a number makes stoi throw.
int RetryAfter(const RawAnswer& a) {
  auto h = a.headers.find("retry-after");
  return h == a.headers.end() ? -1 : std::stoi(h->second);
}

}  // namespace

// Nobody fills the disk with valid reports: each limit answers 429 with
// Retry-After (or 503 when the store or the disk is full) and stores nothing.
TEST(FillLimits, RatesPerAddressAndMachineAndADailyQuota) {
  vqtest::TempDir tmp;
  // Per address: 5 a minute, whichever machines report.
  {
    // Each block runs its own service on its own directory with one limit lowered, so counts from
    // one block cannot reach the next.
    vqtest::VendorRun v;
    ASSERT_TRUE(v.Start(tmp / "address", {"--fill-address-rate", "5"})) << v.Log();
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(vqtest::RawExchange(v.port(), Post("/v1/live_fill", ReportOf("a" + std::to_string(i), MachineNo(i))))
                    .status,
                200);
    // The sixth report comes from a machine not seen before, so the address must be what is
    // refused.
    RawAnswer a = vqtest::RawExchange(v.port(), Post("/v1/live_fill", ReportOf("a9", MachineNo(9))));
    EXPECT_EQ(a.status, 429);
    EXPECT_GE(RetryAfter(a), 1);
    EXPECT_LE(RetryAfter(a), 12);  // one report a 12 s
    EXPECT_NE(a.body.find("too many reports from this address"), std::string::npos) << a.body;
    // Behind the web server the peer is loopback: the address it adds last
    // counts, not one the client wrote in front of it.
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(vqtest::RawExchange(v.port(), Post("/v1/live_fill", ReportOf("b" + std::to_string(i), MachineNo(i)),
                                                   "X-Forwarded-For: 10.9.9.9, 203.0.113.7\r\n"))
                    .status,
                200);
    // The front address differs from the five before, but the last one is the same, so the report
    // still falls under the used-up allowance.
    EXPECT_EQ(vqtest::RawExchange(v.port(), Post("/v1/live_fill", ReportOf("b9", MachineNo(9)),
                                                 "X-Forwarded-For: 10.9.9.8, 203.0.113.7\r\n"))
                  .status,
              429);
    // The same machine number gets through from a new last address.
    EXPECT_EQ(vqtest::RawExchange(v.port(), Post("/v1/live_fill", ReportOf("c", MachineNo(9)),
                                                 "X-Forwarded-For: 203.0.113.8\r\n"))
                  .status,
              200);
    // An IPv6 client counts by its /64.
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(vqtest::RawExchange(v.port(), Post("/v1/live_fill", ReportOf("d" + std::to_string(i), MachineNo(i)),
                                                   "X-Forwarded-For: 2001:db8:1:2::" + std::to_string(i + 1) + "\r\n"))
                    .status,
                200);
    // Shares the first 64 bits, 2001:db8:1:2, with the five clients before it and differs after
    // them.
    EXPECT_EQ(vqtest::RawExchange(v.port(), Post("/v1/live_fill", ReportOf("d9", MachineNo(9)),
                                                 "X-Forwarded-For: 2001:db8:1:2:ffff::9\r\n"))
                  .status,
              429);
    EXPECT_EQ(v.Fills().size(), 5u + 5u + 1u + 5u);
    EXPECT_EQ(v.Stop(), 0) << v.Log();
  }
  // Per machine: 3 a minute; another machine from the same address goes on.
  {
    vqtest::VendorRun v;
    ASSERT_TRUE(v.Start(tmp / "machine", {"--fill-machine-rate", "3"})) << v.Log();
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(vqtest::RawExchange(v.port(), Post("/v1/live_fill", ReportOf("a" + std::to_string(i), MachineNo(1))))
                    .status,
                200);
    RawAnswer a = vqtest::RawExchange(v.port(), Post("/v1/live_fill", ReportOf("a3", MachineNo(1))));
    EXPECT_EQ(a.status, 429);
    EXPECT_GE(RetryAfter(a), 1);
    // Three a minute is one report in 20 s, so the wait is never longer than that.
    EXPECT_LE(RetryAfter(a), 20);
    EXPECT_NE(a.body.find("too many reports from this machine"), std::string::npos) << a.body;
    EXPECT_EQ(vqtest::RawExchange(v.port(), Post("/v1/live_fill", ReportOf("a3", MachineNo(2)))).status, 200);
    EXPECT_EQ(v.Fills().size(), 4u);
    EXPECT_EQ(v.Stop(), 0) << v.Log();
  }
  // Per machine and UTC day: 4 stored; a repeat of a stored one is still
  // acknowledged; the next new one waits for the next day.
  {
    vqtest::VendorRun v;
    ASSERT_TRUE(v.Start(tmp / "day", {"--fill-machine-day", "4"})) << v.Log();
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(vqtest::RawExchange(v.port(), Post("/v1/live_fill", ReportOf("a" + std::to_string(i), MachineNo(1))))
                    .status,
                200);
    // The quota is used up by now, yet a client that repeats a stored report gets a 200 and can
    // stop sending it. The body says that nothing new was stored.
    RawAnswer again = vqtest::RawExchange(v.port(), Post("/v1/live_fill", ReportOf("a0", MachineNo(1))));
    EXPECT_EQ(again.status, 200);
    EXPECT_NE(again.body.find("\"stored\":false"), std::string::npos) << again.body;
    RawAnswer a = vqtest::RawExchange(v.port(), Post("/v1/live_fill", ReportOf("a4", MachineNo(1))));
    EXPECT_EQ(a.status, 429);
    const long long now = static_cast<long long>(std::time(nullptr));
    // Seconds left until the next UTC midnight: at 01:00, 86400 - 3600 = 82800. The tolerance of 3
    // covers the time between the answer and this clock reading.
    EXPECT_NEAR(RetryAfter(a), 86400 - now % 86400, 3);
    EXPECT_NE(a.body.find("as many reports as a day takes"), std::string::npos) << a.body;
    EXPECT_EQ(vqtest::RawExchange(v.port(), Post("/v1/live_fill", ReportOf("a4", MachineNo(2)))).status, 200);
    EXPECT_EQ(v.Fills().size(), 5u);
    EXPECT_EQ(v.Stop(), 0) << v.Log();
  }
}

TEST(FillLimits, AFullStoreOrDiskRefusesBeforeWriting) {
  vqtest::TempDir tmp;
  // The store past its size: a report is refused, the store stays as it is.
  {
    vqtest::VendorRun v;
    ASSERT_TRUE(v.Start(tmp / "store", {"--fill-store-max-mb", "1"})) << v.Log();
    ASSERT_EQ(vqtest::RawExchange(v.port(), Post("/v1/live_fill", ReportOf("a", MachineNo(1)))).status, 200);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((v.data() + "/fills.sqlite3").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    // The blob of 1200000 bytes lifts the file past 1 MiB (1048576 bytes) without sending
    // thousands of reports, which the rate limits would stop.
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE ballast (b BLOB); INSERT INTO ballast VALUES (zeroblob(1200000));",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    RawAnswer a = vqtest::RawExchange(v.port(), Post("/v1/live_fill", ReportOf("b", MachineNo(2))));
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(RetryAfter(a), 3600);
    EXPECT_NE(a.body.find("send it again later"), std::string::npos) << a.body;
    // A second refusal right after the first, needed for the log check below: both are refused but
    // a single line is written.
    a = vqtest::RawExchange(v.port(), Post("/v1/live_fill", ReportOf("c", MachineNo(3))));
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(v.Fills().size(), 1u);
    EXPECT_EQ(v.Stop(), 0) << v.Log();
    const std::string log = v.Log();
    // The search text ends at the bracket because the figures after it vary. The second search
    // starts one character further on and must find nothing.
    const size_t said = log.find("live_fill: refused, the fill store is full (");
    EXPECT_NE(said, std::string::npos) << log;
    EXPECT_EQ(log.find("live_fill: refused, the fill store is full (", said + 1), std::string::npos) << "said once a minute at most";
  }
  // Less free space on the disk than the service leaves.
  {
    vqtest::VendorRun v;
    // A thousand million megabytes is about a petabyte, more than a test machine will have free,
    // so the check refuses the first report without the disk being filled.
    ASSERT_TRUE(v.Start(tmp / "disk", {"--fill-min-free-mb", "1000000000"})) << v.Log();
    RawAnswer a = vqtest::RawExchange(v.port(), Post("/v1/live_fill", ReportOf("a", MachineNo(1))));
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(v.Fills().size(), 0u);
    EXPECT_EQ(v.Stop(), 0) << v.Log();
  }
  // A limit that is not a whole number stops the service with a clear message.
  {
    vqtest::VendorRun v;
    // Zero is below the smallest allowed value. Start has to report failure, and the message has
    // to name the option, its range and the rejected text.
    EXPECT_FALSE(v.Start(tmp / "bad", {"--fill-machine-day", "0"}));
    EXPECT_NE(v.Log().find("--fill-machine-day wants a whole number from 1 to 1000000000, not \"0\""),
              std::string::npos)
        << v.Log();
  }
}
