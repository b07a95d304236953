// A stand-in for the coding-agent program, copied as "codex" into a test's
// PATH folder or named by DAROVORUREVU_CODEX_BIN. It answers "--version",
// "app-server --help" and the app-server mode on its standard streams, as a
// JSON scenario (FAKE_CODEX_SCENARIO) tells it:
//
//   {"version": {"stdout": "codex 1.0", "stderr": "", "exit": 0, "sleep_ms": 0},
//    "help":    {...the same...},
//    "start":   [actions],                       at app-server start
//    "methods": {"initialize": rule | [rule per app-server run]},
//    "answers": {"<id>": [actions]}}             when our request <id> is answered
//   rule:    {"result": v} | {"error": {...}} | {"silent": true}, with "before"/"after": [actions]
//   actions: {"send": v} {"raw": "text"} {"big_line": bytes} {"sleep_ms": n} {"exit": code}
//            {"drip": {"text": t, "interval_ms": n}} (one byte, then the pause, each)
//            {"write_file": {"path": p, "content": c}} ("$CODEX_HOME" in p is replaced)
//            {"grandchild": pid-file}
//
// FAKE_CODEX_LOG receives every line read; FAKE_CODEX_ENV_DUMP the argv,
// environment, open descriptors, process group and SIGPIPE disposition of an
// app-server run; FAKE_CODEX_COUNTS is a folder with one line per run in a
// file per mode ("version", "help", "app-server"). Standard input's end ends
// the app-server.
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

extern char** environ;

using nlohmann::json;

namespace {

std::string env_or(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

json load_scenario() {
  std::string path = env_or("FAKE_CODEX_SCENARIO");
  if (path.empty()) return json::object();
  std::ifstream in(path);
  if (!in) return json::object();
  try {
    return json::parse(in);
  } catch (...) {
    return json::object();
  }
}

// Counts this run under `mode`; the number of runs so far, this one included.
std::size_t count_run(const std::string& mode) {
  std::string dir = env_or("FAKE_CODEX_COUNTS");
  if (dir.empty()) return 1;
  std::string file = dir + "/" + mode;
  {
    std::ofstream out(file, std::ios::app);
    out << getpid() << "\n";
  }
  std::ifstream in(file);
  std::size_t n = 0;
  std::string line;
  while (std::getline(in, line)) ++n;
  return n;
}

void write_all(const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(1, data.data() + done, data.size() - done);
    if (n <= 0) std::_Exit(3);
    done += static_cast<std::size_t>(n);
  }
}

void sleep_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void dump_environment(int argc, char** argv) {
  std::string path = env_or("FAKE_CODEX_ENV_DUMP");
  if (path.empty()) return;
  json d = json::object();
  d["argv"] = json::array();
  for (int i = 0; i < argc; ++i) d["argv"].push_back(argv[i]);
  d["env"] = json::object();
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) d["env"][kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  d["fds"] = json::array();
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    int own = ::dirfd(dir);
    while (dirent* ent = ::readdir(dir)) {
      if (ent->d_name[0] == '.') continue;
      int fd = std::atoi(ent->d_name);
      if (fd != own) d["fds"].push_back(fd);
    }
    ::closedir(dir);
  }
  d["pid"] = ::getpid();
  d["pgid"] = ::getpgrp();
  struct sigaction sa {};
  ::sigaction(SIGPIPE, nullptr, &sa);
  d["sigpipe_default"] = sa.sa_handler == SIG_DFL;
  std::ofstream(path) << d.dump();
}

void run_actions(const json& actions) {
  if (!actions.is_array()) return;
  for (const auto& a : actions) {
    if (a.contains("send")) write_all(a["send"].dump() + "\n");
    if (a.contains("raw")) write_all(a["raw"].get<std::string>());
    if (a.contains("big_line")) write_all(std::string(a["big_line"].get<std::size_t>(), 'x') + "\n");
    if (a.contains("sleep_ms")) sleep_ms(a["sleep_ms"].get<long>());
    if (a.contains("drip"))
      for (char c : a["drip"]["text"].get<std::string>()) {
        write_all(std::string(1, c));
        sleep_ms(a["drip"]["interval_ms"].get<long>());
      }
    if (a.contains("write_file")) {
      std::string path = a["write_file"]["path"].get<std::string>();
      auto at = path.find("$CODEX_HOME");
      if (at != std::string::npos) path.replace(at, 11, env_or("CODEX_HOME", env_or("HOME") + "/.codex"));
      std::error_code ec;
      std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
      std::ofstream(path, std::ios::binary) << a["write_file"]["content"].get<std::string>();
    }
    if (a.contains("grandchild")) {
      pid_t pid = ::fork();
      if (pid == 0) {
        for (;;) ::pause();
      }
      std::ofstream(a["grandchild"].get<std::string>()) << pid;
    }
    if (a.contains("exit")) std::_Exit(a["exit"].get<int>());
  }
}

int simple_mode(const json& spec) {
  if (!spec.is_object()) return 0;
  if (spec.contains("sleep_ms")) sleep_ms(spec["sleep_ms"].get<long>());
  if (spec.contains("stdout")) write_all(spec["stdout"].get<std::string>());
  if (spec.contains("stderr")) {
    std::string e = spec["stderr"].get<std::string>();
    if (::write(2, e.data(), e.size()) < 0) return 3;
  }
  return spec.value("exit", 0);
}

const json* rule_for(const json& scenario, const std::string& method, std::size_t run) {
  if (!scenario.contains("methods") || !scenario["methods"].contains(method)) return nullptr;
  const json& r = scenario["methods"][method];
  if (r.is_array()) {
    if (r.empty()) return nullptr;
    return &r[std::min(run - 1, r.size() - 1)];
  }
  return &r;
}

int app_server(const json& scenario, std::size_t run) {
  std::string log_path = env_or("FAKE_CODEX_LOG");
  run_actions(scenario.value("start", json::array()));
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!log_path.empty()) std::ofstream(log_path, std::ios::app) << line << "\n";
    json m;
    try {
      m = json::parse(line);
    } catch (...) {
      continue;
    }
    if (!m.contains("method")) {  // an answer to one of our requests
      if (m.contains("id") && scenario.contains("answers")) {
        std::string key = m["id"].is_string() ? m["id"].get<std::string>() : m["id"].dump();
        if (scenario["answers"].contains(key)) run_actions(scenario["answers"][key]);
      }
      continue;
    }
    const std::string method = m["method"].get<std::string>();
    const json* rule = rule_for(scenario, method, run);
    if (rule) run_actions(rule->value("before", json::array()));
    if (m.contains("id") && !(rule && rule->value("silent", false))) {
      json response = {{"id", m["id"]}};
      if (rule && rule->contains("error"))
        response["error"] = (*rule)["error"];
      else if (rule && rule->contains("result"))
        response["result"] = (*rule)["result"];
      else if (rule && rule->value("no_result", false)) {
      } else
        response["result"] = method == "initialize" ? json{{"userAgent", "fake-codex"}} : json::object();
      write_all(response.dump() + "\n");
    }
    if (rule) run_actions(rule->value("after", json::array()));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const json scenario = load_scenario();
  std::string a1 = argc > 1 ? argv[1] : "";
  std::string a2 = argc > 2 ? argv[2] : "";
  if (a1 == "--version") {
    count_run("version");
    return simple_mode(scenario.value("version", json{{"stdout", "codex-cli 0.0.0-fake\n"}}));
  }
  if (a1 == "app-server" && a2 == "--help") {
    count_run("help");
    return simple_mode(scenario.value("help", json{{"stdout", "Usage: codex app-server\n"}}));
  }
  if (a1 == "app-server") {
    std::size_t run = count_run("app-server");
    dump_environment(argc, argv);
    return app_server(scenario, run);
  }
  return 2;
}
