// The scene QR-code flow against the platform stand-in: what it prints, how it reads the
// ticket from the creation answer, and an image that arrives cut short.
#include "notice/qrcodes/qrcodes.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "notice/config/config.h"
#include "support/capture.h"
#include "support/fakes.h"
#include "support/service.h"
#include "support/tempdir.h"
#include "support/wx_sample.h"

namespace {

using support::FakeAnswer;
using ::testing::HasSubstr;
using ::testing::Not;

// Answers one request with a head that promises 100 bytes, sends 10 and closes.
class CutShortServer {
 public:
  // Binds to port 0 on loopback, so the system picks a free port, which getsockname then reads
  // back for URL(). The socket is already listening when the thread starts, so a client may
  // connect as soon as the constructor returns, even before accept runs.
  CutShortServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cut-short server: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      std::string request;
      char buf[4096];
      // Reads up to the blank line that ends the request head, since closing a socket with unread
      // input can reset the connection, and the client might then see a reset instead of a short
      // body.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      // The body is the ten digits after the blank line, so a client that trusts Content-Length
      // still waits for 90 bytes when the connection closes.
      std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: image/jpg\r\nContent-Length: 100\r\n\r\n0123456789";
      (void)!::write(conn, answer.data(), answer.size());
      ::close(conn);
    });
  }
  // The shutdown comes first because it wakes an accept that no client ever reached; without it
  // the join could wait forever. The descriptor is closed only after the join, when the thread no
  // longer uses it.
  ~CutShortServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/showqrcode"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

class QRCodeFlow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new support::FakePlatform(); }
  static void TearDownTestSuite() { delete fake_; }

  void SetUp() override {
    fake_->Reset();
    wx_.AppID = "wx0123456789abcdef";
    wx_.AppSecret = "0123456789abcdef0123456789abcdef";
    wx_.Token = "tok";
    wx_.EncodingAESKey = support::wxsample::kAESKey;
    wx_.ApiURL = fake_->URL();
    wx_.QRCodeURL = fake_->URL() + std::string(support::kQRImagePath);
    wx_.BindingURL = fake_->URL() + std::string(support::kBindingPath);
    parts_ = std::make_unique<support::ServiceParts>(
        wx::Settings{wx_.AppID, wx_.AppSecret, wx_.Token, wx_.EncodingAESKey, wx_.ApiURL}, wx_);
  }

  // The image of the scene's code, by a service whose image endpoint is qrcodeURL (default:
  // the stand-in's). The flow needs no database.
  base::StatusOr<std::string> CreateQRCode(std::string_view sceneID, std::string qrcodeURL = "") {
    // Works on a copy, so an image endpoint given for one call does not stay in wx_ for the next.
    notice::config::WXConfig wx = wx_;
    if (!qrcodeURL.empty()) wx.QRCodeURL = qrcodeURL;
    notice::qrcodes::QRCodes codes(parts_->Account(), parts_->Http(), parts_->Log(), wx.QRCodeURL);
    return codes.CreateQRCode(sceneID);
  }
  // Drops the error's details, so that a test can compare the outcome directly with either the
  // image bytes or std::nullopt.
  static std::optional<std::string> Image(const base::StatusOr<std::string>& r) {
    return r.ok() ? std::optional<std::string>(*r) : std::nullopt;
  }

  static support::FakePlatform* fake_;
  // Declared before parts_, and so created earlier and destroyed later than the service parts.
  support::TmpdirScope tmp_{"qrcodes"};  // a token cache of this test's own
  notice::config::WXConfig wx_;
  std::unique_ptr<support::ServiceParts> parts_;
};
support::FakePlatform* QRCodeFlow::fake_ = nullptr;

TEST_F(QRCodeFlow, PrintsTheAnswerAndFetchesTheImageForItsTicket) {
  // The ticket holds +, / and =, which have a meaning of their own in a query, so the test shows
  // that they are escaped: a+b/c= must arrive as a%2Bb%2Fc%3D.
  fake_->Script(support::kQRCreatePath, {{.body = R"({"ticket":"a+b/c="})"}});
  fake_->Script(support::kQRImagePath,
                {{.status = 200, .body = "IMG", .contentType = "image/jpg"}});
  support::Capture out;
  std::optional<std::string> image = Image(CreateQRCode("7"));
  out.Stop();
  EXPECT_EQ(image, "IMG");
  // The creation answer's bytes in source form, on a line of their own.
  EXPECT_THAT(out.Text(),
              HasSubstr("\n[]byte{0x7b, 0x22, 0x74, 0x69, 0x63, 0x6b, 0x65, 0x74, 0x22, 0x3a, "
                        "0x22, 0x61, 0x2b, 0x62, 0x2f, 0x63, 0x3d, 0x22, 0x7d}\n"));
  auto images = fake_->Requests(support::kQRImagePath);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].query, "ticket=a%2Bb%2Fc%3D");
}

// A ticket that is missing or not a string counts as empty: the flow does not fail, but still
// requests the image, with "ticket=" as the query.
TEST_F(QRCodeFlow, TicketIsReadLeniently) {
  struct Case {
    std::string answer, query;
  } cases[] = {
      {R"({"expire_seconds":259200,"ticket":"T1","url":"u","n":null,"o":{}})", "ticket=T1"},
      {R"({"expire_seconds":259200,"url":"u"})", "ticket="},
      {R"({"ticket":5})", "ticket="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // Each round starts afresh, as the check below expects exactly one image request per case.
    fake_->Reset();
    fake_->Script(support::kQRCreatePath, {{.body = c.answer}});
    // With an empty list of scripted answers, the last argument is the answer to every request on
    // this path.
    fake_->Script(support::kQRImagePath, {}, FakeAnswer{.body = "IMG"});
    EXPECT_EQ(Image(CreateQRCode("7")), "IMG");
    auto images = fake_->Requests(support::kQRImagePath);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].query, c.query);
  }
}

TEST_F(QRCodeFlow, NothingWithoutACodeOrAWholeImage) {
  // The creation fails: nothing printed, no image requested.
  fake_->Script(support::kQRCreatePath, {}, FakeAnswer{.body = R"({"errcode":45009})"});
  {
    // The block ends this capture before the later one starts.
    support::Capture out;
    EXPECT_EQ(Image(CreateQRCode("7")), std::nullopt);
    out.Stop();
    EXPECT_THAT(out.Text(), Not(HasSubstr("[]byte")));
    EXPECT_TRUE(fake_->Requests(support::kQRImagePath).empty());
  }

  // The image endpoint refuses.
  fake_->Reset();
  // The reset also removed the errcode answer, so the creation is unscripted again and the refusal
  // comes from the image endpoint.
  fake_->Script(support::kQRImagePath, {}, FakeAnswer{.status = 404, .body = "no"});
  EXPECT_EQ(Image(CreateQRCode("7")), std::nullopt);

  // The image is cut short: logged, and nothing.
  CutShortServer cut;
  support::Capture out;
  EXPECT_EQ(Image(CreateQRCode("7", cut.URL())), std::nullopt);
  out.Stop();
  auto lines = support::LogMessages(out.Text());
  ASSERT_FALSE(lines.empty());
  // Only the last line counts, and only up to the URL, so the wording of the read error itself is
  // left open.
  EXPECT_THAT(lines.back(), ::testing::StartsWith("ReadAll error: GET " + cut.URL() + ": "));
}

}  // namespace
