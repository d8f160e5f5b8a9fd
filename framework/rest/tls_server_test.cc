// The server over HTTPS: the same session code through a TLS stream, its
// protocol versions, ciphers and ALPN, the handshake timeout, a plain-HTTP
// request sent to the TLS port, the checks of the certificate files and their
// reload. Certificates come from a CA the tests make with OpenSSL.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/rest/server.h"
#include "framework/tls/testing/pki.h"

namespace qel::rest {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Response = http::response<http::string_body>;
using tls::testing::Ca;
using tls::testing::Issued;

// A blocking TCP connection to the loopback port, with a read time limit.
int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // poll() skips a negative descriptor, so EndsWithin on this result waits out its limit and
    // returns false.
    return -1;
  }
  // Five seconds without a byte makes a blocking read fail, so a server that never answers fails a
  // test instead of hanging it.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// True when the peer ends the connection within `limit` (whatever it sends
// first); the bytes it sent go to `got`.
bool EndsWithin(int fd, std::chrono::milliseconds limit, std::string* got = nullptr) {
  // One deadline for the whole call: a peer that keeps sending bytes cannot stretch the limit.
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // The check for time left comes before poll() because a negative timeout would make it wait
    // for ever.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    // Not blocking, since poll() may report a socket readable that then has nothing to give;
    // EAGAIN goes round the loop again.
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return true;
    // A reset counts as an end as well: TCP may send one instead of a normal close when the
    // closing side still had unread bytes.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return errno == ECONNRESET;
    if (n > 0 && got != nullptr) got->append(buf, static_cast<size_t>(n));
  }
}

// What a TlsClient is built with. The setters return *this so that a test can chain them on a
// temporary; that holds because TlsClient reads the options in its constructor only and Connected
// takes a copy.
struct ClientOptions {
  // Trusted CA certificates, PEM; empty trusts nothing (the handshake fails).
  std::string ca_pem;
  int min_version = TLS1_VERSION;
  // Zero leaves the upper bound at the highest version OpenSSL has.
  int max_version = 0;
  // ALPN protocols offered; none when empty.
  std::vector<std::string> alpn;
  // TLS 1.2 cipher list; OpenSSL's default when empty.
  std::string ciphers;

  ClientOptions& Trust(std::string pem) {
    ca_pem = std::move(pem);
    return *this;
  }
  ClientOptions& Versions(int min, int max) {
    min_version = min;
    max_version = max;
    return *this;
  }
  ClientOptions& Offer(std::vector<std::string> protocols) {
    alpn = std::move(protocols);
    return *this;
  }
  ClientOptions& Ciphers(std::string list) {
    ciphers = std::move(list);
    return *this;
  }
};

// A blocking HTTPS client over OpenSSL itself (an independent TLS end: not
// asio's stream), verifying the server as "localhost".
class TlsClient {
 public:
  // Connects and prepares the TLS state but does not shake hands, so a test can call Handshake
  // itself and look at the reason when it is refused.
  TlsClient(uint16_t port, const ClientOptions& o) : fd_(Connect(port)) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    // Security level 0 lets the client offer what OpenSSL's defaults would
    // refuse (TLS 1.1), so the server's own refusal is what is tried.
    SSL_CTX_set_security_level(ctx_, 0);
    SSL_CTX_set_min_proto_version(ctx_, o.min_version);
    if (o.max_version != 0) SSL_CTX_set_max_proto_version(ctx_, o.max_version);
    // A client held below TLS 1.2 also needs suites that the default list may leave out; otherwise
    // it could fail on its own side before the server has said anything.
    if (o.max_version != 0 && o.max_version < TLS1_2_VERSION) {
      SSL_CTX_set_cipher_list(ctx_, "ALL:@SECLEVEL=0");
    }
    // Comes after the list above and replaces it.
    if (!o.ciphers.empty()) SSL_CTX_set_cipher_list(ctx_, o.ciphers.c_str());
    X509_STORE* store = SSL_CTX_get_cert_store(ctx_);
    if (!o.ca_pem.empty()) {
      BIO* bio = BIO_new_mem_buf(o.ca_pem.data(), static_cast<int>(o.ca_pem.size()));
      while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        // The store takes its own reference, so the one from the PEM reader is released right
        // after.
        X509_STORE_add_cert(store, x);
        X509_free(x);
      }
      // The loop ends when the reader finds no further certificate, which leaves an error in the
      // queue; a later failed handshake would report that one first.
      ERR_clear_error();
      BIO_free(bio);
    }
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    // This name is only sent to the server (SNI). SSL_set1_host below is what makes verification
    // compare it with the certificate.
    SSL_set_tlsext_host_name(ssl_, "localhost");
    SSL_set1_host(ssl_, "localhost");
    if (!o.alpn.empty()) {
      std::string wire;
      // Wire form, a length byte before each name: {"h2", "http/1.1"} becomes 1 + 2 + 1 + 8 = 12
      // bytes. A name must fit that one byte, so 255 characters at most.
      for (const std::string& p : o.alpn) wire += static_cast<char>(p.size()) + p;
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
    }
  }
  // Sends no close_notify: the server sees just the TCP connection end, as when a client vanishes.
  // SSL_set_fd leaves the descriptor with its caller, so it is closed here.
  ~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  // The handshake; false with OpenSSL's reason in `error`.
  bool Handshake(std::string* error = nullptr) {
    if (SSL_connect(ssl_) == 1) return true;
    if (error != nullptr) {
      // Takes the oldest queued error. A reason that names an alert was sent by the server, while
      // "certificate verify failed" is this client's own verdict; the tests tell the two apart by
      // this text.
      unsigned long code = ERR_get_error();
      *error = code != 0 ? ERR_reason_error_string(code) : "connection ended";
    }
    ERR_clear_error();
    return false;
  }

  std::string Version() const { return SSL_get_version(ssl_); }
  std::string Cipher() const { return SSL_get_cipher_name(ssl_); }
  std::string Alpn() const {
    const unsigned char* p = nullptr;
    // With no protocol agreed the pointer is null and the length 0, which makes an empty string.
    unsigned n = 0;
    SSL_get0_alpn_selected(ssl_, &p, &n);
    return std::string(reinterpret_cast<const char*>(p), n);
  }
  // The common name of the server's certificate.
  std::string PeerName() const {
    // The call adds a reference, given back by X509_free below. A name longer than 255 characters
    // would be cut to fit `cn`.
    X509* peer = SSL_get1_peer_certificate(ssl_);
    if (peer == nullptr) return "";
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
    X509_free(peer);
    return cn;
  }

  void Send(std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      int n = SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done));
      // A failed write is not reported here; the caller notices when the next Read returns
      // nullopt.
      if (n <= 0) {
        ERR_clear_error();
        return;
      }
      done += static_cast<size_t>(n);
    }
  }

  // One answer, or nullopt when the connection ends first.
  std::optional<Response> Read(bool head = false) {
    http::response_parser<http::string_body> parser;
    // The answer to a HEAD request may carry a Content-Length but no body; unless told so, the
    // parser would wait for bytes that never come.
    parser.skip(head);
    // Makes one put() go on from the head into the body instead of stopping between them.
    parser.eager(true);
    // Lifts Beast's default cap on a response body.
    parser.body_limit(boost::none);
    for (;;) {
      // Buffered bytes are parsed before the socket is read. When two pipelined answers arrive in
      // one SSL_read, the second is already here, and reading first would block until the receive
      // timeout.
      if (!pending_.empty()) {
        boost::system::error_code ec;
        size_t used = parser.put(asio::buffer(pending_), ec);
        // Only what the parser used is dropped; the rest belongs to the body still being read or
        // to the next answer.
        pending_.erase(0, used);
        if (ec && ec != http::error::need_more) return std::nullopt;
        if (parser.is_done()) return parser.release();
        // Progress was made and bytes remain, so they get another turn. If nothing was used, the
        // parser needs more input and the loop reads on.
        if (used > 0 && !pending_.empty()) continue;
      }
      char buf[16384];
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) {
        ERR_clear_error();
        // The end of the stream is not passed to the parser, so an answer delimited by the close
        // alone counts as unfinished. Answers need a Content-Length or chunked coding to be read
        // here.
        return std::nullopt;
      }
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  std::optional<Response> Ask(std::string_view request, bool head = false) {
    Send(request);
    return Read(head);
  }

  // True when the server ended the TLS stream with its close_notify alert.
  bool ClosedCleanly() {
    // An unread byte of application data makes the result false, so read the last answer in full
    // before asking.
    char c;
    int n = SSL_read(ssl_, &c, 1);
    // Must run before the queue is cleared, because SSL_get_error looks at it. A TCP close without
    // the alert gives another code than SSL_ERROR_ZERO_RETURN.
    const int err = SSL_get_error(ssl_, n);
    ERR_clear_error();
    return n <= 0 && err == SSL_ERROR_ZERO_RETURN;
  }
  // True when the connection ends within `limit`, cleanly or not.
  bool EndsWithin(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      // Bytes that OpenSSL has already decrypted do not show in poll(), hence SSL_pending first.
      // The slices of 50 ms bring the loop back to its deadline.
      if (SSL_pending(ssl_) == 0 && ::poll(&p, 1, 50) <= 0) continue;
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) {
        ERR_clear_error();
        return true;
      }
    }
    return false;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  // Decrypted bytes not yet parsed, kept from one Read to the next.
  std::string pending_;
};

// `extra` goes in front of the blank line that ends the head, so it must be whole header lines,
// each with its own CRLF.
std::string Get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(extra) +
         "\r\n";
}

std::string Post(std::string_view target, std::string_view body, std::string_view extra = "") {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra) + "\r\n" + std::string(body);
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  // The timer runs on the coroutine's own executor, so the loop serves other connections
  // meanwhile. As a tuple, a cancelled wait comes back as an error code and does not throw.
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Puts what the handler saw into words a test can compare: GET /x?1 on Echo("x") answers "x GET
// ?1", and a POST of hello on Echo("up") answers "up POST body=hello".
Handler Echo(std::string name) {
  return [name](RequestContext& rc) -> asio::awaitable<void> {
    std::string text = name + " " + std::string(rc.request().method_string());
    if (!rc.RawQuery().empty()) text += " ?" + std::string(rc.RawQuery());
    if (!rc.request().body().empty()) text += " body=" + rc.request().body();
    rc.Write(http::status::ok, "text/plain", text);
    co_return;
  };
}

// Gives each test its own CA, a directory with a valid pair named "first", and a place for the
// server. A test calls Start before Connected, since the port is known only then.
class TlsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run in parallel out of each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("tls_server_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    ca_.Issue("first").Write(Path("cert.pem"), Path("key.pem"));
  }
  void TearDown() override {
    // The server goes before the files it was configured with.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  RestConf Conf() const {
    RestConf c;
    c.Name = "test";
    c.Host = "127.0.0.1";
    // Port 0 lets the system pick a free one; port() gives the number it picked.
    c.Port = 0;
    c.Log.Level = "error";
    c.DevServer.Enabled = false;
    c.CertFile = Path("cert.pem");
    c.KeyFile = Path("key.pem");
    return c;
  }

  void Start(RestConf conf, std::vector<Route> routes, ServerOptions options = {}) {
    // Overrides whatever the caller put there.
    options.threads = 2;
    auto made = Server::New(conf, options);
    // A failed ASSERT leaves this function only; the test that called it goes on.
    ASSERT_FALSE(made.error) << made.error.Text();
    server_ = std::move(made.value);
    ASSERT_TRUE(server_->tls());
    ASSERT_FALSE(server_->AddRoutes(std::move(routes)));
    ASSERT_FALSE(server_->Start());
  }
  uint16_t port() const { return server_->Port(); }

  // A client of the test CA that has done its handshake.
  std::unique_ptr<TlsClient> Connected(ClientOptions o = {}) {
    // An empty CA is replaced by the test's own, so a client meant to trust nothing or another CA
    // has to be a TlsClient built directly.
    if (o.ca_pem.empty()) o.ca_pem = ca_.CertPem();
    auto c = std::make_unique<TlsClient>(port(), o);
    std::string error;
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. The
    // client is returned even when the handshake failed.
    EXPECT_TRUE(c->Handshake(&error)) << error;
    return c;
  }

  // Signs each pair a test issues through it, so a client that trusts it also accepts certificates
  // made later in the test.
  Ca ca_;
  std::filesystem::path dir_;
  std::unique_ptr<Server> server_;
};

TEST_F(TlsServerTest, ServesTheSameSessionOverTls) {
  RestConf conf = Conf();
  conf.MaxBytes = 64;
  Start(conf, {{"GET", "/x", Echo("x")}, {"HEAD", "/x", Echo("x")}, {"POST", "/up", Echo("up")}});
  auto client = Connected();
  // Three rounds on one connection: keep-alive has to hold after the first answer too.
  for (int i = 0; i < 3; ++i) {
    auto res = client->Ask(Get("/x"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), "x GET");
    EXPECT_TRUE(res->keep_alive());
  }
  // Two requests in one write are answered in order.
  client->Send(Get("/x?1") + Get("/x?2"));
  EXPECT_EQ(client->Read()->body(), "x GET ?1");
  EXPECT_EQ(client->Read()->body(), "x GET ?2");
  auto posted = client->Ask(Post("/up", "hello"));
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->body(), "up POST body=hello");
  auto head = client->Ask("HEAD /x HTTP/1.1\r\nHost: localhost\r\n\r\n", true);
  ASSERT_TRUE(head);
  // The length a GET would have had: "x HEAD" is six bytes, though none of them are sent.
  EXPECT_EQ((*head)[http::field::content_length], "6");
  auto missing = client->Ask(Get("/none"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->result_int(), 404u);
  auto last = client->Ask(Get("/x", "Connection: close\r\n"));
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->keep_alive());
  // An announced close has to end the TLS stream with its alert, not just drop the connection.
  EXPECT_TRUE(client->ClosedCleanly());

  // A body over MaxBytes: 413, then the close.
  auto over = Connected();
  // 65 bytes against a MaxBytes of 64, the smallest body that is too large.
  auto refused = over->Ask(Post("/up", std::string(65, 'b')));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result_int(), 413u);
  EXPECT_TRUE(over->EndsWithin(3s));
}

TEST_F(TlsServerTest, WritesLargeAnswersAndReadsLargeBodies) {
  // 3 MiB is far more than one TLS record, which holds at most 16,384 bytes: it takes at least 192
  // of them. As 16,384 leaves 4 when divided by 26, each full record starts four letters further
  // on than the last, so a lost or repeated one shows in the comparison.
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  RestConf conf = Conf();
  // Leaves room for the 3 MiB body posted below.
  conf.MaxBytes = 8 << 20;
  Start(conf, {{"GET", "/big",
                [&big](RequestContext& rc) -> asio::awaitable<void> {
                  rc.Write(http::status::ok, "text/plain", big);
                  co_return;
                }},
               {"POST", "/size", [](RequestContext& rc) -> asio::awaitable<void> {
                  rc.Write(http::status::ok, "text/plain",
                           std::to_string(rc.request().body().size()));
                  co_return;
                }}});
  auto client = Connected();
  auto res = client->Ask(Get("/big"));
  ASSERT_TRUE(res);
  // Compared inside EXPECT_TRUE so that a failure does not print both 3 MiB strings.
  EXPECT_TRUE(res->body() == big);
  auto size = client->Ask(Post("/size", big));
  ASSERT_TRUE(size);
  EXPECT_EQ(size->body(), std::to_string(big.size()));
}

TEST_F(TlsServerTest, SpeaksTls12And13OnlyWithModernCiphersAndAlpn) {
  // HTTP/2 off: the one protocol offered is HTTP/1.1.
  RestConf conf = Conf();
  conf.Http2.Enabled = false;
  Start(conf, {{"GET", "/x", Echo("x")}});
  {
    auto c =
        Connected(ClientOptions().Versions(TLS1_VERSION, TLS1_3_VERSION).Offer({"h2", "http/1.1"}));
    EXPECT_EQ(c->Version(), "TLSv1.3");
    // The client puts h2 first, yet the server takes the one protocol it has switched on.
    EXPECT_EQ(c->Alpn(), "http/1.1");
    auto res = c->Ask(Get("/x"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), "x GET");
  }
  {
    auto c = Connected(ClientOptions().Versions(TLS1_VERSION, TLS1_2_VERSION));
    EXPECT_EQ(c->Version(), "TLSv1.2");
    // The first suite in the server's list that fits the ECDSA certificate, so this changes if the
    // order of that list does.
    EXPECT_EQ(c->Cipher(), "ECDHE-ECDSA-AES128-GCM-SHA256");
    // Nothing was offered, so no protocol is chosen and the connection goes on as HTTP/1.1.
    EXPECT_EQ(c->Alpn(), "");
    auto res = c->Ask(Get("/x"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), "x GET");
  }
  const int old_versions[] = {TLS1_1_VERSION, TLS1_VERSION};
  for (int version : old_versions) {
    // Lowest and highest version are the same, so the client cannot settle on a newer one.
    TlsClient old(port(), ClientOptions().Trust(ca_.CertPem()).Versions(version, version));
    std::string error;
    EXPECT_FALSE(old.Handshake(&error)) << version;
    EXPECT_EQ(error, "tlsv1 alert protocol version") << version;
  }
  // A TLS 1.2 client whose only ciphers are CBC or static RSA ones finds
  // none in common.
  std::string error;
  TlsClient cbc(port(), ClientOptions()
                            .Trust(ca_.CertPem())
                            .Versions(TLS1_VERSION, TLS1_2_VERSION)
                            .Ciphers("ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA:"
                                     "AES128-GCM-SHA256"));
  // The cap at TLS 1.2 matters: the cipher list does not govern TLS 1.3, where this client would
  // have found a common suite.
  EXPECT_FALSE(cbc.Handshake(&error));
  // The "sslv3" is part of OpenSSL's name for this alert and says nothing about the version in
  // use.
  EXPECT_EQ(error, "sslv3 alert handshake failure");
  // ALPN without a protocol spoken is refused, as RFC 7301 asks.
  TlsClient h2(port(), ClientOptions().Trust(ca_.CertPem()).Offer({"h2"}));
  EXPECT_FALSE(h2.Handshake(&error));
  // This is how the fatal result of the server's ALPN callback reaches the client.
  EXPECT_EQ(error, "tlsv1 alert no application protocol");
  // A client that does not trust the CA gives up.
  Ca other("other CA");
  TlsClient untrusting(port(), ClientOptions().Trust(other.CertPem()));
  EXPECT_FALSE(untrusting.Handshake(&error));
  EXPECT_EQ(error, "certificate verify failed");
  // None of this harmed the server.
  EXPECT_EQ(Connected()->Ask(Get("/x"))->body(), "x GET");
}

TEST_F(TlsServerTest, ChoosesHttp2ByAlpnBeforeHttp11WhenOn) {
  Start(Conf(), {{"GET", "/x", Echo("x")}});
  // Offered in the opposite order to the server's, so h2 can win only by the server's preference.
  auto both = Connected(ClientOptions().Offer({"http/1.1", "h2"}));
  EXPECT_EQ(both->Alpn(), "h2");
  auto only_h2 = Connected(ClientOptions().Offer({"h2"}));
  EXPECT_EQ(only_h2->Alpn(), "h2");
  auto h1 = Connected(ClientOptions().Offer({"http/1.1"}));
  EXPECT_EQ(h1->Alpn(), "http/1.1");
  // Only this connection carries a request, because TlsClient writes and parses HTTP/1.1 alone.
  auto res = h1->Ask(Get("/x"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "x GET");
}

TEST_F(TlsServerTest, ClosesAStalledHandshakeAtItsTimeout) {
  ServerOptions options;
  options.handshake_timeout = 300ms;
  Start(Conf(), {{"GET", "/x", Echo("x")}}, options);
  // Taken before either connection is opened, so the measured time cannot come out shorter than
  // the server's own wait.
  const auto begin = std::chrono::steady_clock::now();
  // Nothing sent; the start of a ClientHello and then nothing.
  int silent = Connect(port());
  int partial = Connect(port());
  const char hello_start[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01};
  // Six bytes are too few for a whole ClientHello, so the server can only wait for the rest.
  ASSERT_EQ(::send(partial, hello_start, sizeof hello_start, 0), 6);
  // Meanwhile others are served.
  EXPECT_EQ(Connected()->Ask(Get("/x"))->body(), "x GET");
  EXPECT_TRUE(EndsWithin(silent, 3s));
  // Both handshakes began together, so by the time the silent one has ended this one is due as
  // well.
  EXPECT_TRUE(EndsWithin(partial, 3s));
  const auto took = std::chrono::steady_clock::now() - begin;
  // Allows 20 ms below the 300 ms timeout for clock and timer rounding. The upper bound of 2 s is
  // tighter than the two 3 s limits above, so a late close fails here.
  EXPECT_GE(took, 280ms);
  EXPECT_LT(took, 2s);
  ::close(silent);
  ::close(partial);
}

TEST_F(TlsServerTest, PlainHttpToTheTlsPortIsAnsweredAndClosed) {
  Start(Conf(), {{"GET", "/x", Echo("x")}});
  // A raw socket, since the answer comes back in clear text that a TLS client could not read.
  int plain = Connect(port());
  const std::string request = Get("/x");
  ASSERT_EQ(::send(plain, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string got;
  EXPECT_TRUE(EndsWithin(plain, 3s, &got));
  // Compared byte for byte. The Content-Length of 48 counts the sentence with its newline, so a
  // change to the text must change the number too.
  EXPECT_EQ(got,
            "HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\nContent-Length: 48\r\n\r\n"
            "Client sent an HTTP request to an HTTPS server.\n");
  ::close(plain);
  // Bytes that are neither TLS nor HTTP: closed without a word.
  int garbage = Connect(port());
  ASSERT_EQ(::send(garbage, "\x01\x02\x03", 3, 0), 3);
  // EndsWithin appends to the string, so the previous answer has to go first.
  got.clear();
  EXPECT_TRUE(EndsWithin(garbage, 3s, &got));
  EXPECT_EQ(got, "");
  ::close(garbage);
  EXPECT_EQ(Connected()->Ask(Get("/x"))->body(), "x GET");
}

TEST_F(TlsServerTest, ClientGoingAwayCancelsTheContext) {
  // Atomic because the handler sets both flags on a server thread while the test polls them.
  std::atomic<bool> cancelled{false};
  std::atomic<bool> entered{false};
  Start(Conf(), {{"GET", "/wait", [&](RequestContext& rc) -> asio::awaitable<void> {
                    entered = true;
                    // At most 300 waits of 10 ms, about 3 s: the handler ends even if no
                    // cancellation arrives, and then stores false.
                    for (int i = 0; i < 300 && !rc.ctx().Cancelled(); ++i) co_await Sleep(10ms);
                    cancelled = rc.ctx().Cancelled();
                  }}});
  {
    auto client = Connected();
    client->Send(Get("/wait"));
    for (int i = 0; i < 300 && !entered; ++i) std::this_thread::sleep_for(10ms);
    // The handler must be running before the client goes; a connection closed earlier might end
    // without reaching it. Leaving this block destroys the client and closes its socket.
    ASSERT_TRUE(entered.load());
  }
  for (int i = 0; i < 300 && !cancelled; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(cancelled.load());
}

TEST_F(TlsServerTest, KeepsTheConnectionBoundAndStopsGracefully) {
  ServerOptions options;
  // The idle and the busy client below take both places, so the third connection is the one over
  // the bound.
  options.max_connections = 2;
  options.shutdown_timeout = 3000ms;
  std::atomic<bool> entered{false};
  Start(Conf(),
        {{"GET", "/slow",
          [&](RequestContext& rc) -> asio::awaitable<void> {
            entered = true;
            co_await Sleep(300ms);
            rc.Write(http::status::ok, "text/plain", "finished");
          }},
         {"GET", "/x", Echo("x")}},
        options);
  auto idle = Connected();
  // One request served first makes this a connection waiting for its next one; a connection still
  // without its first request gets a short grace at the stop.
  ASSERT_TRUE(idle->Ask(Get("/x")));
  auto busy = Connected();
  // Over the bound: closed at once, without a handshake.
  int over = Connect(port());
  EXPECT_TRUE(EndsWithin(over, 3s));
  ::close(over);
  busy->Send(Get("/slow"));
  for (int i = 0; i < 300 && !entered; ++i) std::this_thread::sleep_for(10ms);
  // The stop has to find the request in progress, or there would be nothing to finish.
  ASSERT_TRUE(entered.load());
  const auto begin = std::chrono::steady_clock::now();
  // On a thread of its own, so that this one can read the answer while the server is stopping.
  std::thread stopper([&] {
    server_->Stop();
    server_->Wait();
  });
  auto res = busy->Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "finished");
  // The handler began before the stop but answers after it, and that answer must announce the
  // close.
  EXPECT_FALSE(res->keep_alive());
  EXPECT_TRUE(busy->ClosedCleanly());
  EXPECT_TRUE(idle->EndsWithin(3s));
  stopper.join();
  // Below the shutdown timeout of 3000 ms: the server ended because its work was done, about 300
  // ms of it, and not because time ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2500ms);
}

TEST_F(TlsServerTest, RefusesToStartWithBadFiles) {
  ca_.Issue("other").Write(Path("other.pem"), Path("other-key.pem"));
  // Valid from 48 hours ago until one hour ago, so the pair matches and is refused for its expiry
  // alone.
  ca_.Issue("old", {.from = -std::chrono::hours(48), .to = -std::chrono::hours(1)})
      .Write(Path("old.pem"), Path("old-key.pem"));
  // Removing the file later still works, as that depends on the directory's permissions and not on
  // the file's.
  std::filesystem::permissions(Path("other-key.pem"), std::filesystem::perms::none);
  struct Case {
    std::string cert, key, want;
  };
  const Case cases[] = {
      {Path("missing.pem"), Path("key.pem"),
       "HTTPS not started: certificate file: open " + Path("missing.pem") +
           ": no such file or directory"},
      {Path("cert.pem"), Path("old-key.pem"),
       "HTTPS not started: key file " + Path("old-key.pem") +
           " does not match the certificate of " + Path("cert.pem")},
      {Path("old.pem"), Path("old-key.pem"),
       "HTTPS not started: the certificate of " + Path("old.pem") + " expired at "},
      {Path("cert.pem"), "",
       "HTTPS not started: CertFile and KeyFile go together; set both or neither"},
  };
  for (const Case& c : cases) {
    RestConf conf = Conf();
    conf.CertFile = c.cert;
    conf.KeyFile = c.key;
    auto made = Server::New(conf);
    // Only the start is compared, because the expiry message goes on with a time that differs from
    // run to run.
    EXPECT_TRUE(made.error.Text().starts_with(c.want)) << made.error.Text();
  }
  // Unreadable for this user (root reads anything: then it is only a mismatch).
  RestConf conf = Conf();
  conf.KeyFile = Path("other-key.pem");
  auto made = Server::New(conf);
  // The expected text stops before the reason, so it fits both an unreadable key and a mismatch.
  EXPECT_TRUE(made.error.Text().starts_with("HTTPS not started: key file")) << made.error.Text();
}

TEST_F(TlsServerTest, ReloadsTheCertificateForNewConnectionsOnly) {
  Start(Conf(), {{"GET", "/x", Echo("x")}});
  auto before = Connected();
  EXPECT_EQ(before->PeerName(), "first");
  // Overwrites the files the server was started with; nothing changes for its clients until
  // ReloadCertificate is called.
  ca_.Issue("second").Write(Path("cert.pem"), Path("key.pem"));
  ASSERT_FALSE(server_->ReloadCertificate());
  auto after = Connected();
  EXPECT_EQ(after->PeerName(), "second");
  EXPECT_EQ(after->Ask(Get("/x"))->body(), "x GET");
  // The connection made before goes on with its own.
  EXPECT_EQ(before->Ask(Get("/x"))->body(), "x GET");

  // A bad new pair: the one in force stays.
  Issued third = ca_.Issue("third");
  // Only the certificate is replaced. key.pem still holds the key of "second", so the two no
  // longer match.
  Issued::WriteFile(Path("cert.pem"), third.CertPem());
  errors::Error e = server_->ReloadCertificate();
  // The same mismatch as at the start, but without "HTTPS not started: ", since the server goes on
  // serving.
  EXPECT_EQ(e.Text(), "key file " + Path("key.pem") + " does not match the certificate of " +
                          Path("cert.pem"));
  EXPECT_EQ(Connected()->PeerName(), "second");
  // This time both files are written and match, so the refusal comes from the expiry check.
  ca_.Issue("expired", {.from = -std::chrono::hours(48), .to = -std::chrono::hours(1)})
      .Write(Path("cert.pem"), Path("key.pem"));
  EXPECT_TRUE(server_->ReloadCertificate().Text().starts_with("the certificate of"));
  // Two failed reloads in a row have left the context of the last good one in place.
  EXPECT_EQ(Connected()->PeerName(), "second");
}

}  // namespace
}  // namespace qel::rest
