/*
 * Checks how failures on the way to a provider are turned into texts for the user and sorted into
 * those worth another try, and how payloads are shortened before they are logged. HTTP statuses
 * and error wording are tested from fixed tables. Transport failures are also produced for real,
 * by a client talking to loopback peers that refuse, stay silent or hang up, so that the sorting
 * is checked against errors the client itself reports. The last tests cover the cutting of long
 * image data.
 */
#include "ai/common/provider_errors.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "net/http_client.hpp"
#include "net/transport_errors.hpp"
#include "peers/loopback_server.hpp"

namespace dovize::ai {
namespace {

using nlohmann::json;

// A message in the body is preferred to the fixed text for the status. The top-level message is
// looked at before error.message, and it wins by being there: in the 503 row it is empty, so the
// nested "hidden" is not used and the fixed text appears.
TEST(FriendlyHttpError, Table) {
  struct Case {
    unsigned status;
    const char* body;
    const char* text;
  };
  // A message that is not a string, as in the 403 row, or an error that is a plain string, as in
  // the 429 row, counts as no message. One Chinese character is enough to have a message replaced
  // by the general text. A status without a text of its own, such as 418 or 600, is shown by its
  // number.
  const Case cases[] = {
      {401, R"({"error":{"message":"Invalid key"}})", "Invalid key"},
      {401, "not json", "Authentication failed; check your API key"},
      {503, R"({"message":"","error":{"message":"hidden"}})", "Server error; try again later"},
      {600, "", "Request failed (600)"},
      {418, "{}", "Request failed (418)"},
      {400, R"({"message":"服务繁忙"})", "Request failed; please try again later"},
      {400, R"({"message":"Bad 字 input"})", "Request failed; please try again later"},
      {400, R"({"message":"top","error":{"message":"inner"}})", "top"},
      {403, R"({"message":5})",
       "Model service access denied; check your API key, model permissions, service activation, or account status"},
      {404, "[]", "Endpoint not found; check your configuration"},
      {429, R"({"error":"plain"})", "Too many requests; try again later"},
      {500, "", "Server error; try again later"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(friendly_http_error(static_cast<std::uint16_t>(c.status), c.body), c.text) << c.status << c.body;
}

// Request addresses can carry keys in their query, so they must not reach an error text.
TEST(SanitizeErrorText, SuffixAndAddresses) {
  // The whole " for url (...)" part goes, with its leading blank, so the colon joins up with
  // "request" again.
  EXPECT_EQ(net::sanitize_error_text("error sending request for url (http://h/x?key=1): timed out"),
            "error sending request: timed out");
  EXPECT_EQ(net::sanitize_error_text("see https://a.b/c?d and wss://x/y, ws://q http://r"), "see *** and *** *** ***");
  EXPECT_EQ(net::sanitize_error_text("no address here"), "no address here");
}

// Errors are recognised by their wording, in any case. Time-outs are worth another try; a bad key
// or a filter hit would only fail again.
TEST(TransportTests, KeywordsAndKinds) {
  EXPECT_TRUE(net::looks_like_transport_error("recv failure: connection reset by peer"));
  EXPECT_TRUE(net::is_transport_error("Something: Connection RESET"));
  EXPECT_TRUE(is_retryable_correction_error("OpenAI API timeout after 1s"));
  EXPECT_FALSE(is_retryable_correction_error("Authentication failed; check your API key"));
  EXPECT_FALSE(is_retryable_correction_error("OpenAI content filtered (unknown safety signal)"));
  // Text that fits no known failure gets this general answer, which differs from the "Network
  // request failed" of a transfer that broke off.
  EXPECT_EQ(net::network_error_message("plain"), "Network error");
}

// Real transfers: a refused port is a connect failure, a head that does not
// come in time a time-out, a reset after the request a request failure.
TEST(TransportTests, RealClientErrors) {
  auto client = net::ClientBuilder{}.build();
  ASSERT_TRUE(client);
  unsigned short closed_port;
  {
    // Port 0 lets the system choose a free port. The acceptor closes at the end of this block, so
    // nothing listens there when the client connects and the connection is refused.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  net::HttpRequest refused;
  refused.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/x";
  auto r1 = client->send(refused);
  ASSERT_FALSE(r1);
  EXPECT_EQ(net::classify_transport_error(r1.error()), net::TransportFailure::connect);
  EXPECT_TRUE(net::is_transport_error(r1.error()));
  EXPECT_EQ(net::network_error_message(r1.error()), "Unable to connect to the server; check your network");

  // Reads and never answers, so the client waits for a head until its own limit. The loop ends
  // once the client closes the connection and the read reports an error.
  testing::LoopbackServer silent([](boost::asio::ip::tcp::socket& s) {
    char buf[4096];
    boost::system::error_code ec;
    while (!ec) s.read_some(boost::asio::buffer(buf), ec);
  });
  net::HttpRequest slow;
  slow.url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/x";
  // Kept short because the test really waits this long.
  slow.head_timeout = std::chrono::milliseconds(300);
  auto r2 = client->send(slow);
  ASSERT_FALSE(r2);
  EXPECT_EQ(net::classify_transport_error(r2.error()), net::TransportFailure::timeout);
  EXPECT_EQ(net::network_error_message(r2.error()), "Connection timed out; check your network");
  EXPECT_TRUE(is_retryable_correction_error(r2.error()));

  // Reads once before closing, so the connection has been made and the request has begun to
  // arrive. The failure is then neither a refused connection nor a time-out, and must be classed
  // as other.
  testing::LoopbackServer closer([](boost::asio::ip::tcp::socket& s) {
    char buf[4096];
    boost::system::error_code ec;
    s.read_some(boost::asio::buffer(buf), ec);
    s.close(ec);
  });
  net::HttpRequest dropped;
  dropped.url = "http://127.0.0.1:" + std::to_string(closer.port()) + "/x";
  auto r3 = client->send(dropped);
  ASSERT_FALSE(r3);
  EXPECT_EQ(net::classify_transport_error(r3.error()), net::TransportFailure::other);
  EXPECT_EQ(net::network_error_message(r3.error()), "Network request failed");
}

// Shortening depends on what a string looks like as well as on its length. Image data is cut at
// 600 and 704 bytes but not at 500, and a plain run is cut at 12000 bytes but not at 9000. The
// "lines" value is also 12000 bytes long (6000 + 1 + 5999), yet its line break keeps it whole.
TEST(LogRequestPayload, ShortensImagesAndBlobs) {
  const std::string image = "data:image/png;base64," + std::string(578, 'A');
  ASSERT_EQ(image.size(), 600u);
  json body = {{"image", image},
               {"plain9000", std::string(9000, 'B')},
               {"blob", std::string(12000, 'C')},
               {"lines", std::string(6000, 'D') + "\n" + std::string(5999, 'D')},
               {"exact", "iVBOR" + std::string(495, 'E')},
               {"nested", json::array({json{{"jpeg", "/9j/" + std::string(700, 'F')}}})}};
  // A copy to compare with afterwards: the shortening is for the log, and the body that is to be
  // sent must not change.
  const json original = body;
  log::ScopedCapture capture;
  log::set_level(log::Level::debug);
  log_request_payload("openai", body);
  EXPECT_EQ(body, original);
  ASSERT_EQ(capture.lines().size(), 1u);
  const std::string line = capture.lines()[0];
  EXPECT_TRUE(line.find("[AI][openai] Request payload:\n{") != std::string::npos) << line;
  // The 100 bytes kept include the 22 of the prefix, so 78 of the A's remain, and the note gives
  // the full length.
  EXPECT_NE(line.find(image.substr(0, 100) + "...(truncated, 600 bytes)"), std::string::npos);
  EXPECT_NE(line.find(std::string(9000, 'B')), std::string::npos);
  EXPECT_NE(line.find(std::string(100, 'C') + "...(truncated, 12000 bytes)"), std::string::npos);
  // The line break appears escaped, as JSON writes it. It stands after 6000 D's, so finding it
  // shows that the value was not cut.
  EXPECT_NE(line.find("\\n"), std::string::npos);
  // The closing quote directly after the last E shows that no truncation note was added.
  EXPECT_NE(line.find("iVBOR" + std::string(495, 'E') + "\""), std::string::npos);
  EXPECT_NE(line.find("...(truncated, 704 bytes)"), std::string::npos);
}

// The limit is 200 characters after the comma: 200 are replaced by the note, 199 are left alone,
// and the text around them is kept.
TEST(StripBase64DataUrls, OnlyLongData) {
  const std::string long_data = "data:image/png;base64," + std::string(200, 'a');
  EXPECT_EQ(strip_base64_data_urls("x " + long_data + " y"), "x [base64 data removed] y");
  const std::string short_data = "data:image/png;base64," + std::string(199, 'a');
  EXPECT_EQ(strip_base64_data_urls(short_data), short_data);
}

}  // namespace
}  // namespace dovize::ai
