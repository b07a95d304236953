// libcurl is loaded by the first transfer, not at start, and a system where
// it cannot be loaded fails each transfer with the reason instead of ending
// the program. Each case runs in a child of its own, so that no transfer of
// another case has loaded the library before; the missing library is a file
// the child's own mount namespace puts /dev/null over.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "core/clock.hpp"
#include "net/shared_clients.hpp"
#include "peers/http_server.hpp"

namespace dovize::net {
namespace {

using dovize::testing::HttpServer;

// What `body` returns, run in a forked child; "child failed" when the child
// did not end normally.
std::string in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "child failed: no pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = body();
    const char* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
      ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "child failed";
  return out;
}

bool curl_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find("libcurl") != std::string::npos;
}

// The file the loader opens for libcurl.so.4, as the loader names it and as
// it is, found by a child that loads it.
struct CurlFile {
  std::string named;
  std::string real;
};
CurlFile curl_file() {
  std::string out = in_child([] {
    void* h = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    link_map* map = nullptr;
    if (!h || ::dlinfo(h, RTLD_DI_LINKMAP, &map) != 0 || !map) return std::string();
    char real[PATH_MAX];
    return ::realpath(map->l_name, real) ? std::string(map->l_name) + "\n" + real : std::string();
  });
  auto cut = out.find('\n');
  if (cut == std::string::npos) return {};
  return {out.substr(0, cut), out.substr(cut + 1)};
}

bool write_file(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// In a child: makes `file` unreadable as a library for this process only.
// Empty when done, else why not.
std::string hide_file(const std::string& file) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return "no user namespace";
  if (!write_file("/proc/self/setgroups", "deny") ||
      !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
    return "no id map";
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "no private mounts";
  if (::mount("/dev/null", file.c_str(), nullptr, MS_BIND, nullptr) != 0) return "no bind mount";
  return {};
}

HttpRequest get(const std::string& url) {
  HttpRequest req;
  req.url = url;
  req.timeout = std::chrono::seconds(20);
  return req;
}

TEST(CurlLoading, TheFirstTransferLoadsLibcurl) {
  std::string out = in_child([] {
    std::string trace;
    trace += curl_mapped() ? "mapped at start;" : "not mapped at start;";
    dovize::FakeClock clock;
    HttpClientPool pool(clock);
    auto clients = pool.current();
    trace += curl_mapped() ? "mapped by the clients;" : "not mapped by the clients;";
    HttpServer server;
    auto r = clients->no_proxy_client.send(get(server.url("/x")));
    trace += r.ok() ? std::to_string(r->status) + " " + r->body + ";" : r.error() + ";";
    trace += curl_mapped() ? "mapped by the transfer" : "not mapped by the transfer";
    return trace;
  });
  EXPECT_EQ(out, "not mapped at start;not mapped by the clients;200 ok;mapped by the transfer");
}

TEST(CurlLoading, WithoutLibcurlEveryTransferFailsWithTheReason) {
  const CurlFile file = curl_file();
  ASSERT_FALSE(file.real.empty());
  std::string out = in_child([&] {
    if (std::string why = hide_file(file.real); !why.empty()) return "skip: " + why;
    std::string trace;
    // A custom proxy is checked by libcurl: without it the client is built
    // and its transfers say why they cannot run.
    ClientBuilder custom = base_client_builder();
    custom.proxy_rule = ProxyRule::custom;
    custom.proxy_url = "http://127.0.0.1:9";
    auto client = custom.build();
    trace += client.ok() ? "built;" : client.error() + ";";
    if (!client.ok()) return trace;
    for (int i = 0; i < 2; ++i) {
      auto r = client->send(get("http://user:pw@127.0.0.1:9/x?key=secret"));
      trace += r.ok() ? std::string("sent;")
                      : r.error() + "|" +
                            (classify_transport_error(r.error()) == TransportFailure::other ? "other;" : "not other;");
    }
    auto raw = client->connect_raw("wss://127.0.0.1:9/ws", RawConnectOptions{});
    trace += raw.ok() ? std::string("connected") : raw.error();
    return trace;
  });
  if (out.rfind("skip: ", 0) == 0) GTEST_SKIP() << "cannot hide libcurl here: " << out.substr(6);
  const std::string reason = "cannot load libcurl.so.4: " + file.named + ": file too short";
  const std::string send_error = "error sending request for url (http://127.0.0.1:9/x): request failed: " + reason;
  EXPECT_EQ(out, "built;" + send_error + "|other;" + send_error +
                     "|other;error sending request for url (wss://127.0.0.1:9/ws): request failed: " + reason);
}

}  // namespace
}  // namespace dovize::net
