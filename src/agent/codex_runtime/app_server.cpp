#include "agent/codex_runtime/app_server.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "core/edition.hpp"
#include "core/json/message.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

namespace dovize::agent::codex {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

std::string normalize_codex_auth_mode(std::optional<std::string_view> mode) {
  if (mode && unicode::ascii_lower(unicode::trim(*mode)) == "managed") return "managed";
  return "system";
}

const std::vector<std::string>& app_server_arguments() {
  static const std::vector<std::string> args{"app-server", "--disable", "plugins", "--listen", "stdio://"};
  return args;
}

namespace {

// Creates the folder with its missing parents; every folder made here is 0700.
std::optional<std::string> make_private_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::path walk;
  for (const auto& part : dir) {
    walk /= part;
    if (fs::is_directory(walk, ec)) continue;
    if (::mkdir(walk.c_str(), 0700) != 0 && errno != EEXIST)
      return std::error_code(errno, std::system_category()).message();
  }
  if (!fs::is_directory(dir, ec)) return std::string("Not a directory");
  return std::nullopt;
}

}  // namespace

Result<platform::ChildEnvironment> build_codex_launch_env(std::string_view auth_mode,
                                                          const std::optional<fs::path>& data_dir,
                                                          const config::CodexNetworkSettings& network,
                                                          platform::ChildEnvironment base,
                                                          const CodexBridgeOptions& options) {
  config::Environment env(base.begin(), base.end());
  config::apply_codex_network(network, env, config::tcp_connect_probe, options.proxy_candidates);
  platform::ChildEnvironment out(env.begin(), env.end());
  if (normalize_codex_auth_mode(auth_mode) == "managed") {
    if (!data_dir || data_dir->empty()) return err("Vovadede Codex 授权目录不可用");
    const fs::path managed = *data_dir / "codex" / "managed-home";
    const fs::path home = managed / "home";
    if (auto e = make_private_dirs(managed)) return err("创建 Codex 授权目录失败: " + *e);
    if (auto e = make_private_dirs(home)) return err("创建 Codex HOME 目录失败: " + *e);
    out["CODEX_HOME"] = managed.string();
    out["HOME"] = home.string();
  }
  return out;
}

json codex_tool_call_answer(json content_items, bool success) {
  json answer = json::object();
  answer["contentItems"] = std::move(content_items);
  answer["success"] = success;
  return answer;
}

json answer_codex_server_request(std::string_view method) {
  auto text_answer = [](std::string text) {
    return codex_tool_call_answer(json::array({json{{"type", "inputText"}, {"text", std::move(text)}}}), false);
  };
  if (method == "item/tool/call")
    return text_answer("Codex tool call arrived before the Darovorurevu tool bridge was ready.");
  if (method == "item/tool/requestUserInput") return json{{"answers", json::object()}};
  if (method == "mcpServer/elicitation/request") return json{{"action", "decline"}};
  if (method == "item/fileChange/requestApproval" || method == "item/commandExecution/requestApproval")
    return json{{"decision", "decline"}};
  if (method == "item/permissions/requestApproval") return json{{"permissions", json::object()}, {"scope", "turn"}};
  return text_answer("Unsupported Codex app-server request: " + std::string(method));
}

Result<json> parse_codex_response(std::string_view line) {
  try {
    return dovize::json::parse_outside(unicode::trim(line));
  } catch (const json::exception& e) {
    return err(std::string(kParseFailedPrefix) + e.what());
  }
}

namespace {
bool has_text_method(const json& m) { return m.is_object() && m.contains("method") && m["method"].is_string(); }
bool has_id(const json& m) { return m.is_object() && m.contains("id") && !m["id"].is_null(); }
}  // namespace

bool is_server_request(const json& message) { return has_id(message) && has_text_method(message); }
bool is_notification(const json& message) { return !has_id(message) && has_text_method(message); }

// ---- the process ------------------------------------------------------------------

struct CodexAppServer::Impl {
  Impl(Executor ex, std::unique_ptr<platform::ChildProcess> c, const CodexBridgeOptions& o)
      : executor(ex), child(std::move(c)), options(o), out(ex) {}

  Executor executor;
  std::unique_ptr<platform::ChildProcess> child;
  CodexBridgeOptions options;
  std::optional<asio::posix::stream_descriptor> in;
  asio::posix::stream_descriptor out;
  std::string buffer;       // bytes read and not yet handed out
  std::size_t head = 0;     // buffer[0, head) was handed out already
  std::size_t scanned = 0;  // buffer[head, scanned) holds no line feed
  std::uint64_t next_id = 1;
  std::deque<std::string> pending;
  std::size_t pending_bytes = 0;
  bool shut_down = false;
};

namespace {

// Reads standard error to its end and discards it.
void drain_stderr(int fd) {
  std::thread([fd] {
    char buf[kReadChunk];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        log::warn("[CodexRuntime] Failed to read app-server stderr: {}",
                  std::error_code(errno, std::system_category()).message());
      break;
    }
    ::close(fd);
  }).detach();
}

}  // namespace

CodexAppServer::CodexAppServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CodexAppServer::~CodexAppServer() {
  if (!impl_) return;
  // Kill before the pipes close, so the child never sees its input end.
  if (impl_->child && !impl_->child->reaped()) impl_->child->kill_group();
}

pid_t CodexAppServer::pid() const { return impl_->child->pid(); }
std::size_t CodexAppServer::pending_count() const { return impl_->pending.size(); }
const CodexBridgeOptions& CodexAppServer::options() const { return impl_->options; }

Result<std::unique_ptr<CodexAppServer>> CodexAppServer::spawn(Executor executor, const CodexLaunch& launch,
                                                              const CodexBridgeOptions& options) {
  auto env = build_codex_launch_env(launch.auth_mode, launch.data_dir, launch.network, platform::current_environment(),
                                    options);
  if (!env) return err(env.error());
  platform::ChildCommand command{launch.program, app_server_arguments(), std::move(*env), true};
  auto spawned = platform::spawn_child(command);
  if (!spawned.child) return err(std::string(kSpawnFailedPrefix) + spawned.error_text);
  int in = spawned.child->take_stdin();
  int out = spawned.child->take_stdout();
  int er = spawned.child->take_stderr();
  if (in < 0) return err("Codex app-server stdin 不可用");
  if (out < 0) return err("Codex app-server stdout 不可用");
  if (er < 0) return err("Codex app-server stderr 不可用");
  drain_stderr(er);
  auto impl = std::make_unique<Impl>(executor, std::move(spawned.child), options);
  impl->in.emplace(executor, in);
  impl->out.assign(out);
  return std::unique_ptr<CodexAppServer>(new CodexAppServer(std::move(impl)));
}

Task<Status> CodexAppServer::write_message(const json& message, milliseconds wait) {
  std::string line;
  try {
    line = message.dump();
  } catch (const json::exception& e) {
    co_return err(std::string("序列化 Codex app-server 请求失败: ") + e.what());
  }
  line.push_back('\n');
  if (!impl_->in) co_return err(std::string(kWriteFailedPrefix) + "stdin closed");
  auto* in = &*impl_->in;
  auto op = [](asio::posix::stream_descriptor* d, const std::string* data) -> Task<boost::system::error_code> {
    boost::system::error_code ec;
    std::size_t done = 0;
    while (done < data->size()) {
      std::size_t n = co_await d->async_write_some(asio::buffer(data->data() + done, data->size() - done),
                                                   asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return ec;
      if (n == 0) co_return asio::error::make_error_code(asio::error::eof);
      done += n;
    }
    co_return ec;
  };
  auto ec = co_await with_timeout(op(in, &line), wait);
  if (!ec) co_return err(std::string(kWriteFailedPrefix) + "write timed out");
  if (*ec) co_return err(std::string(kWriteFailedPrefix) + ec->message());
  co_return ok_status();
}

Task<LineRead> CodexAppServer::read_line(std::optional<milliseconds> wait) {
  auto& s = *impl_;
  const auto deadline = wait ? std::chrono::steady_clock::now() + *wait : std::chrono::steady_clock::time_point::max();
  for (;;) {
    auto nl = s.buffer.find('\n', std::max(s.scanned, s.head));
    if (nl != std::string::npos && nl - s.head > kMaxLineBytes) nl = std::string::npos, s.scanned = s.buffer.size();
    if (nl != std::string::npos) {
      std::string line = s.buffer.substr(s.head, nl - s.head);
      s.head = nl + 1;
      s.scanned = s.head;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!unicode::is_valid_utf8(line))
        co_return LineRead{LineRead::Kind::error,
                           std::string(kReadFailedPrefix) + "stream did not contain valid UTF-8"};
      co_return LineRead{LineRead::Kind::line, std::move(line)};
    }
    // Lines handed out go before more is read: one move per read, not per line.
    if (s.head > 0) {
      s.buffer.erase(0, s.head);
      s.head = 0;
    }
    s.scanned = s.buffer.size();
    if (s.buffer.size() > kMaxLineBytes)
      co_return LineRead{LineRead::Kind::error,
                         std::string(kReadFailedPrefix) + "line exceeds " + std::to_string(kMaxLineBytes) + " bytes"};
    auto read_op = [](Impl* st) -> Task<boost::system::error_code> {
      auto chunk = std::make_unique<std::array<char, kReadChunk>>();
      boost::system::error_code ec;
      std::size_t n =
          co_await st->out.async_read_some(asio::buffer(*chunk), asio::redirect_error(asio::use_awaitable, ec));
      st->buffer.append(chunk->data(), n);
      co_return ec;
    };
    std::optional<boost::system::error_code> ec;
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      ec = co_await read_op(&s);
    } else {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) co_return LineRead{LineRead::Kind::timed_out, {}};
      ec = co_await with_timeout(read_op(&s), deadline - now);
      if (!ec) co_return LineRead{LineRead::Kind::timed_out, {}};
    }
    if (*ec == asio::error::eof) co_return LineRead{LineRead::Kind::error, std::string(kExitedText)};
    if (*ec) co_return LineRead{LineRead::Kind::error, std::string(kReadFailedPrefix) + ec->message()};
  }
}

Task<Result<std::string>> CodexAppServer::next_message(milliseconds wait) {
  auto& s = *impl_;
  if (!s.pending.empty()) {
    std::string line = std::move(s.pending.front());
    s.pending.pop_front();
    s.pending_bytes -= line.size();
    co_return line;
  }
  auto read = co_await read_line(wait);
  if (read.kind == LineRead::Kind::timed_out) co_return err(std::string(kTimeoutText));
  if (read.kind == LineRead::Kind::error) co_return err(std::move(read.text));
  co_return std::move(read.text);
}

Task<Status> CodexAppServer::send_result(const json& id, json result, milliseconds wait) {
  json answer = json::object();
  answer["id"] = id;
  answer["result"] = std::move(result);
  co_return co_await write_message(answer, wait);
}

Task<Result<json>> CodexAppServer::send_request(std::string_view method, json params, milliseconds wait) {
  auto& s = *impl_;
  const std::uint64_t id = s.next_id++;
  json request = json::object();
  request["id"] = id;
  request["method"] = std::string(method);
  request["params"] = std::move(params);
  if (auto w = co_await write_message(request, wait); !w) co_return err(w.error());
  for (;;) {
    auto read = co_await read_line(wait);
    if (read.kind == LineRead::Kind::timed_out) co_return err(std::string(kTimeoutText));
    if (read.kind == LineRead::Kind::error) co_return err(std::move(read.text));
    auto message = parse_codex_response(read.text);
    if (!message) co_return err(message.error());
    const json& m = *message;
    if (is_server_request(m)) {
      const json request_id = m.at(std::string_view("id"));
      json answer = answer_codex_server_request(m.at(std::string_view("method")).get<std::string>());
      auto answered = co_await send_result(request_id, std::move(answer), wait);
      if (!answered) co_return err(answered.error());
      continue;
    }
    if (is_notification(m)) {
      if (s.pending_bytes + read.text.size() > kMaxPendingBytes)
        co_return err(std::string(kReadFailedPrefix) + "pending queue exceeds " + std::to_string(kMaxPendingBytes) +
                      " bytes");
      s.pending_bytes += read.text.size();
      s.pending.push_back(std::move(read.text));
      continue;
    }
    if (!m.is_object()) continue;
    auto it = m.find("id");
    if (it == m.end()) continue;
    const bool matches = (it->is_number_unsigned() && it->get<std::uint64_t>() == id) ||
                         (it->is_number_integer() && it->get<std::int64_t>() >= 0 &&
                          static_cast<std::uint64_t>(it->get<std::int64_t>()) == id);
    if (!matches) continue;
    if (auto e = m.find("error"); e != m.end()) {
      std::string text = "Codex app-server request failed";
      if (e->is_object()) {
        auto msg = e->find("message");
        if (msg != e->end() && msg->is_string()) text = msg->get<std::string>();
      }
      co_return err(std::string(method) + ": " + text);
    }
    auto r = m.find("result");
    co_return r == m.end() ? json(nullptr) : *r;
  }
}

Task<Result<json>> CodexAppServer::initialize() {
  json params = json::object();
  params["clientInfo"] =
      json{{"name", "darovorurevu"}, {"title", "Darovorurevu"}, {"version", std::string(dovize::kAppVersion)}};
  params["capabilities"] = json{{"experimentalApi", true}};
  const std::string_view method = "initialize";
  auto result = co_await send_request(method, std::move(params), impl_->options.timeouts.request);
  if (!result) co_return result;
  json initialized = json::object();
  initialized["method"] = "initialized";
  if (auto w = co_await write_message(initialized, impl_->options.timeouts.request); !w) co_return err(w.error());
  co_return result;
}

Task<void> CodexAppServer::shutdown() {
  auto& s = *impl_;
  if (s.shut_down) co_return;
  s.shut_down = true;
  auto killed = s.child->kill_group();
  if (killed) log::warn("[CodexRuntime] Failed to kill app-server: {}", *killed);
  s.in.reset();  // closes standard input
  if (!killed && !s.child->reaped()) {
    int fd = ::dup(s.child->pidfd());
    if (fd >= 0) {
      asio::posix::stream_descriptor exit_wait(s.executor, fd);
      auto wait_op = [](asio::posix::stream_descriptor* d) -> Task<void> {
        boost::system::error_code ec;
        co_await d->async_wait(asio::posix::stream_descriptor::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
      };
      co_await with_timeout(wait_op(&exit_wait), s.options.timeouts.shutdown_wait);
    }
    std::string error;
    if (!s.child->try_wait()) log::warn("[CodexRuntime] Failed to kill app-server: {}", "exit not collected");
  } else if (!s.child->reaped()) {
    s.child->try_wait();
  }
  boost::system::error_code ec;
  s.out.close(ec);
}

}  // namespace dovize::agent::codex
