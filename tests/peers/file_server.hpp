// A loopback file server for download tests: serves generated files (bytes
// computed from the offset, so large files take no memory) with HEAD,
// byte ranges, If-Range, ETag and Last-Modified, and can be scripted per
// request to fail, ignore a range, leave out the length, or hold the body
// at a byte offset until the test opens a gate.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peers/http_server.hpp"
#include "peers/loopback_server.hpp"

namespace dovize::testing {

// The byte at `offset` of a generated file.
inline char generated_byte(uint32_t seed, uint64_t offset) {
  uint64_t x = offset * 0x9E3779B97F4A7C15ull + seed;
  x ^= x >> 29;
  return static_cast<char>(x & 0xFF);
}

struct ServedFile {
  uint64_t size = 0;
  uint32_t seed = 1;
  std::string etag;           // sent when not empty
  std::string last_modified;  // sent when not empty
};

// A door the server waits at; open() lets every waiter through, now and later.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct FileAction {
  unsigned status = 0;        // non-zero: answer with this status and a short body
  bool ignore_range = false;  // answer a ranged GET with the whole file
  bool omit_length = false;   // no Content-Length; a GET body ends by closing
  // After this many body bytes of this answer, wait at the gate; with
  // `close_at_hold` the connection is closed there instead.
  uint64_t hold_after = std::numeric_limits<uint64_t>::max();
  std::shared_ptr<Gate> gate;
  bool close_at_hold = false;
  // Bytes sent after the hold, one write each, with a gate before each
  // (a trickle the test paces); 0 sends the rest at once.
  size_t chunk = 64 * 1024;
};

class FileServer {
 public:
  using Script = std::function<FileAction(const ReceivedRequest&)>;

  FileServer() = default;
  ~FileServer() {
    server_.mark_stopping();
    {
      std::lock_guard lock(mutex_);
      for (auto& g : gates_) g->open();
    }
    server_.stop();
  }
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  void add(const std::string& path, ServedFile file) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(file);
    bytes_.erase(path);
  }
  // A file with these bytes (the seed is not used; `file.size` is ignored).
  void add(const std::string& path, ServedFile file, std::string bytes) {
    std::lock_guard lock(mutex_);
    file.size = bytes.size();
    files_[path] = std::move(file);
    bytes_[path] = std::make_shared<const std::string>(std::move(bytes));
  }
  void set_script(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }
  std::vector<ReceivedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<ReceivedRequest> requests(const std::string& method) const {
    std::vector<ReceivedRequest> out;
    for (auto& r : requests())
      if (r.method == method) out.push_back(r);
    return out;
  }
  bool wait_for_requests(std::size_t n, std::chrono::seconds deadline = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, deadline, [&] { return requests_.size() >= n; });
  }

 private:
  static bool write_all(boost::asio::ip::tcp::socket& s, const std::string& bytes) {
    boost::system::error_code ec;
    boost::asio::write(s, boost::asio::buffer(bytes), ec);
    return !ec;
  }

  void serve(boost::asio::ip::tcp::socket& socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    ReceivedRequest got = received_head(req);
    FileAction action;
    std::optional<ServedFile> file;
    std::shared_ptr<const std::string> bytes;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(got);
      if (script_) action = script_(got);
      if (action.gate) gates_.push_back(action.gate);
      auto it = files_.find(got.target);
      if (it != files_.end()) file = it->second;
      if (auto b = bytes_.find(got.target); b != bytes_.end()) bytes = b->second;
    }
    cv_.notify_all();
    if (server_.stopping()) return;

    const bool head = got.method == "HEAD";
    unsigned status = action.status;
    if (status == 0 && !file) status = 404;
    if (status != 0) {
      std::string body = head ? "" : "unavailable";
      write_all(socket, "HTTP/1.1 " + std::to_string(status) + " Scripted\r\nContent-Length: " +
                            std::to_string(head ? 0 : body.size()) + "\r\nConnection: close\r\n\r\n" + body);
      close(socket);
      return;
    }
    uint64_t start = 0;
    std::string range = got.header("range");
    bool ranged = range.rfind("bytes=", 0) == 0 && !action.ignore_range;
    if (ranged) {
      std::string if_range = got.header("if-range");
      if (!if_range.empty() && if_range != file->etag && if_range != file->last_modified) ranged = false;
    }
    if (ranged) start = std::stoull(range.substr(6));
    if (ranged && start >= file->size) {
      write_all(socket, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      close(socket);
      return;
    }
    std::string h = ranged ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    h += "Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\nConnection: close\r\n";
    if (!file->etag.empty()) h += "ETag: " + file->etag + "\r\n";
    if (!file->last_modified.empty()) h += "Last-Modified: " + file->last_modified + "\r\n";
    if (ranged)
      h += "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(file->size - 1) + "/" +
           std::to_string(file->size) + "\r\n";
    if (!action.omit_length) h += "Content-Length: " + std::to_string(file->size - start) + "\r\n";
    h += "\r\n";
    if (!write_all(socket, h)) return;
    if (head) {
      close(socket);
      return;
    }
    uint64_t sent = 0;
    const uint64_t length = file->size - start;
    bool held = false;
    std::string block;
    while (sent < length && !server_.stopping()) {
      if (!held && sent >= action.hold_after) {
        held = true;
        if (action.close_at_hold) break;
        if (action.gate) action.gate->wait();
        if (server_.stopping()) break;
      }
      uint64_t limit = held || action.hold_after == std::numeric_limits<uint64_t>::max()
                           ? length
                           : std::min<uint64_t>(length, action.hold_after);
      uint64_t n = std::min<uint64_t>(limit - sent, held && action.chunk ? action.chunk : 64 * 1024);
      if (n == 0) continue;
      block.resize(n);
      for (uint64_t k = 0; k < n; ++k)
        block[k] = bytes ? (*bytes)[start + sent + k] : generated_byte(file->seed, start + sent + k);
      if (!write_all(socket, block)) return;
      sent += n;
    }
    close(socket);
  }

  static void close(boost::asio::ip::tcp::socket& s) {
    boost::system::error_code ec;
    s.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    s.close(ec);
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::map<std::string, ServedFile> files_;
  std::map<std::string, std::shared_ptr<const std::string>> bytes_;
  Script script_;
  std::vector<ReceivedRequest> requests_;
  std::vector<std::shared_ptr<Gate>> gates_;
  LoopbackServer server_{[this](boost::asio::ip::tcp::socket& s) { serve(s); }};  // last: its sessions use the rest
};

}  // namespace dovize::testing
