/*
 * Runs fetch_url against a local test server and checks the status, the body and the error text of
 * each outcome. The fixture writes small, exactly fitting and oversized files into a temporary
 * folder, serves that folder and fetches with tight limits. Its tests cover answers within the
 * ceiling, refusals, and a transfer ended by a callback. The TLS test stands apart from the
 * fixture, because its server needs a certificate made on the spot.
 */
#include "fetch.h"

#include "server.h"
#include "support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace {

class Fetch : public testing::Test {
 protected:
  void SetUp() override {
    write_file(dir / "feed.xml", "<rss/>");
    // The two added letters put this 2 bytes over the ceiling of 65536, while the next file comes
    // to exactly 65536 and must still be accepted.
    write_file(dir / "big.torrent", "d" + std::string(limits.size_ceiling, 'x') + "e");
    write_file(dir / "exact.torrent", "d" + std::string(limits.size_ceiling - 2, 'x') + "e");
    server_start(&server, dir.path());
  }
  void TearDown() override { server_stop(&server); }

  FetchStatus fetch(const std::string &url) { return fetch_url(url.c_str(), &limits, nullptr, nullptr, &body, &error); }

  TempDir dir;
  TestServer server;
  FetchLimits limits = [] {
    FetchLimits l;
    l.connect_timeout_seconds = 5;
    // Bounds the "silent" case, which ends only by running out of time.
    l.total_timeout_seconds = 2;
    l.size_ceiling = 64 * 1024;
    return l;
  }();
  FetchBody body;
  std::string error;
};

TEST_F(Fetch, ReadsAnswersUpToTheCeilingFollowingAFewRedirects) {
  EXPECT_EQ(fetch(server_url(&server, "feed.xml")), FetchStatus::ok) << error;
  EXPECT_EQ(body.view(), "<rss/>");
  // Two hops: the first leads to /redirect?to=/feed.xml, the second to the feed. The inner "?" and
  // "=" are escaped to stay part of the first target.
  EXPECT_EQ(fetch(server_url(&server, "redirect?to=/redirect%3Fto%3D/feed.xml")), FetchStatus::ok) << error;
  EXPECT_EQ(body.view(), "<rss/>");
  EXPECT_EQ(fetch(server_url(&server, "exact.torrent")), FetchStatus::ok) << error;
  EXPECT_EQ(body.size, limits.size_ceiling);
  EXPECT_EQ(body.view(), read_file(dir / "exact.torrent"));
}

TEST_F(Fetch, RefusesWhatIsNotASmallHttpAnswer) {
  const struct {
    std::string url;
    FetchStatus status;
    const char *error;
  } cases[] = {
      {server_url(&server, "status/404"), FetchStatus::failed, "404"},
      {server_url(&server, "missing.xml"), FetchStatus::failed, "404"},
      {server_url(&server, "loop"), FetchStatus::failed, "redirect"},
      {server_url(&server, "redirect?to=file:///etc/passwd"), FetchStatus::failed, "rotocol"},
      {"file:///etc/passwd", FetchStatus::failed, "rotocol"},
      {"ftp://127.0.0.1/x", FetchStatus::failed, "rotocol"},
      {server_url(&server, "big.torrent"), FetchStatus::too_large, "larger than 65536 bytes"},
      {server_url(&server, "endless"), FetchStatus::too_large, "larger than 65536 bytes"},
      {server_url(&server, "silent"), FetchStatus::timed_out, "timed out"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    // Emptied so that a message left by the case before cannot satisfy the search below.
    error.clear();
    EXPECT_EQ(fetch(c.url), c.status);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // Holds for "endless" too: bytes received before the ceiling was passed are not handed out.
    EXPECT_EQ(body.size, 0u);
    EXPECT_EQ(body.data, nullptr);
  }
}

TEST_F(Fetch, EndsATransferWhenCancelled) {
  // Raised from 2 seconds so that the time limit cannot end the transfer before the callback does
  // at 300 milliseconds.
  limits.total_timeout_seconds = 60;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  // Captures nothing, so it can convert to a plain function pointer. The deadline arrives through
  // the context pointer and must outlive the call.
  auto past_deadline = [](void *context) {
    return std::chrono::steady_clock::now() > *static_cast<std::chrono::steady_clock::time_point *>(context);
  };
  EXPECT_EQ(fetch_url(server_url(&server, "silent").c_str(), &limits, past_deadline, &deadline, &body, &error),
            FetchStatus::cancelled);
}

// A certificate nobody vouches for is refused, even for the right name.
TEST(FetchTls, RefusesAnUnverifiedCertificate) {
  TempDir dir;
  // The address is listed as an IP entry, so the name matches and the missing chain of trust
  // remains as the reason to refuse.
  std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                        "-addext subjectAltName=IP:127.0.0.1 -keyout " + (dir / "key.pem") + " -out " +
                        (dir / "cert.pem") + " 2>/dev/null";
  ASSERT_EQ(system(command.c_str()), 0) << "openssl cannot make a certificate";
  write_file(dir / "feed.xml", "<rss/>");
  TestServer server;
  server_start(&server, dir.path(), dir / "cert.pem", dir / "key.pem");
  std::string url = "https://127.0.0.1:" + std::to_string(server.port) + "/feed.xml", error;
  FetchLimits limits;
  limits.total_timeout_seconds = 10;
  FetchBody body;
  EXPECT_EQ(fetch_url(url.c_str(), &limits, nullptr, nullptr, &body, &error), FetchStatus::failed);
  // A server that could not be reached might give the same status, so the text has to name the
  // certificate.
  EXPECT_NE(error.find("certificate"), std::string::npos) << error;
  server_stop(&server);
}

}  // namespace
