// Runs tinyproxy on a loopback port for a test; every request it forwards
// carries its "Via" header, which tells a proxied request from a direct one.
// Optionally it asks for Basic credentials and logs each CONNECT.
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

#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace dovize::testing {

// Starts a tinyproxy child process from a config file written into a temporary folder and ends it
// with the object. The constructor picks a port, writes the config, forks and polls until a
// connect succeeds, repeating with a new port when that fails. pid_ carries the state between
// these steps: above zero it names a child still to be reaped, otherwise there is none.
struct TinyproxyOptions {
  std::string basic_user;  // with basic_password: BasicAuth required
  std::string basic_password;
  bool log_connects = false;
};

class Tinyproxy {
 public:
  explicit Tinyproxy(TinyproxyOptions options = {}) {
    // Up to five ports are tried, because the one from free_port() is released before tinyproxy
    // binds it and another process can take it in between.
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
      port_ = free_port();
      auto conf = dir_ / "tinyproxy.conf";
      std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                          << "MaxClients 20\nLogLevel " << (options.log_connects ? "Connect" : "Error")
                          << "\nLogFile \"" << (dir_ / "tinyproxy.log").string() << "\"\nPidFile \""
                          << (dir_ / "tinyproxy.pid").string() << "\"\n";
      // The first stream was a temporary, closed and flushed at its semicolon, so this appends
      // after its lines.
      if (!options.basic_user.empty())
        std::ofstream(conf, std::ios::app)
            << "BasicAuth " << options.basic_user << " " << options.basic_password << "\n";
      pid_t pid = fork();
      if (pid == 0) {
        execlp("tinyproxy", "tinyproxy", "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
        // Reached only when execlp fails; _exit skips the exit handlers and stdio buffers copied
        // from the parent, and wait_until_listening() then sees the child gone.
        _exit(127);
      }
      pid_ = pid;
      if (!wait_until_listening()) {
        stop();
        pid_ = -1;
      }
    }
    if (pid_ <= 0) throw std::runtime_error("tinyproxy did not start");
  }
  ~Tinyproxy() { stop(); }
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  unsigned short port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string log_text() const { return read_file_text(dir_ / "tinyproxy.log"); }

 private:
  static unsigned short free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
  }
  bool wait_until_listening() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // This waitpid has already reaped the child, so stop() must not signal a number the system
        // may reuse.
        pid_ = -1;
        return false;
      }
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
      if (!ec) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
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

}  // namespace dovize::testing
