// A private certificate authority made with the openssl tool when a test
// starts: a CA certificate (what the client trusts) and a server
// certificate for "localhost" and 127.0.0.1 signed by it.
#pragma once

#include <boost/asio/ssl.hpp>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/temp_dir.hpp"

namespace dovize::testing {

// Builds a CA and a server certificate on disk through shell calls to openssl, then loads the
// server half into a TLS context for test servers to use. The constructor does all the work, in an
// order where each step reads files left by the one before: CA, signing request, signed
// certificate, context.
class TestCa {
 public:
  TestCa() {
    auto d = dir_.path().string();
    // The signing step reads these through -extfile; a client that connects by address is matched
    // against the IP entry.
    std::ofstream(dir_ / "ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                                    << "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    // With -nodes the keys stay unencrypted, so neither openssl nor use_private_key_file needs a
    // passphrase.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run("openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d +
        "/ca.pem -days 2 -subj '/CN=Dovize Test CA'" +
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    run("openssl req" + ec + " -keyout " + d + "/server.key -out " + d + "/server.csr -subj /CN=localhost");
    run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
        "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d + "/ext.cnf");
    ctx_ = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    ctx_->use_certificate_chain_file(d + "/server.pem");
    ctx_->use_private_key_file(d + "/server.key", boost::asio::ssl::context::pem);
  }
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  std::string cert_file() const { return (dir_ / "server.pem").string(); }
  std::string key_file() const { return (dir_ / "server.key").string(); }
  // The context is reached through a pointer, so holders of a const TestCa still get it mutable,
  // as ssl::stream requires.
  boost::asio::ssl::context& server_context() const { return *ctx_; }

 private:
  static void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
      throw std::runtime_error("openssl failed: " + command);
  }
  TempDir dir_;
  std::unique_ptr<boost::asio::ssl::context> ctx_;
};

}  // namespace dovize::testing
