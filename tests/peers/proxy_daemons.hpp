// Proxies a test starts on loopback ports: microsocks (SOCKS5, optionally
// with a user name and password) and stunnel4 as an HTTPS proxy in front of
// an HTTP proxy (TLS with a certificate of the test CA).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace dovize::testing {

class LoopbackDaemon {
 public:
  LoopbackDaemon(const LoopbackDaemon&) = delete;
  LoopbackDaemon& operator=(const LoopbackDaemon&) = delete;
  ~LoopbackDaemon() { stop(); }
  unsigned short port() const { return port_; }

 protected:
  LoopbackDaemon() = default;
  static unsigned short free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
  }
  // Starts argv (the port already in it) and waits until the port accepts.
  void start(unsigned short port, std::vector<std::string> argv) {
    port_ = port;
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    pid_ = pid;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error(argv[0] + " exited at start");
      }
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    throw std::runtime_error(argv[0] + " did not start listening");
  }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  TempDir dir_;
  unsigned short port_ = 0;
  pid_t pid_ = -1;
};

class Microsocks : public LoopbackDaemon {
 public:
  explicit Microsocks(const std::string& user = {}, const std::string& password = {}) {
    auto port = free_port();
    std::vector<std::string> argv{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
    start(port, argv);
  }
};

// TLS on its own port, each connection relayed in the clear to `backend_port`.
class StunnelProxy : public LoopbackDaemon {
 public:
  StunnelProxy(const std::string& cert_file, const std::string& key_file, unsigned short backend_port) {
    auto port = free_port();
    auto conf = dir_ / "stunnel.conf";
    std::ofstream(conf) << "foreground = yes\npid =\noutput = " << (dir_ / "stunnel.log").string() << "\n"
                        << "[proxy]\naccept = 127.0.0.1:" << port << "\nconnect = 127.0.0.1:" << backend_port
                        << "\ncert = " << cert_file << "\nkey = " << key_file << "\n";
    start(port, {"stunnel4", conf.string()});
  }
  std::string url() const { return "https://localhost:" + std::to_string(port()); }
};

}  // namespace dovize::testing
