// The command dispatcher: the one entry through which every named command of
// the pages reaches the system.
//
// Each subsystem adds its commands in its `register_commands(CommandTable&)`:
//
//   table.add("log_frontend_config_event", RunMode::task,
//             {arg::required("source", ArgType::string), arg::required("event", ArgType::string)},
//             [](CommandContext& c) -> Result<Json> { ...; return Json(nullptr); });
//
// The adapter decodes the declared arguments in order before the body runs;
// the first failing argument answers the call with its error text and the
// body does not run. Names, run modes and argument keys must match the
// golden list (commands/golden_list.hpp).
#pragma once

#include "core/read_budget.hpp"
#include "core/result.hpp"
#include "platform/shell.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace dovize::commands {

using Json = nlohmann::ordered_json;
using platform::AppHandle;

enum class RunMode { inline_mode, task };

// What an inline command reads. `fixed`: nothing that waits; the body runs
// once on the calling thread. `stored`: data a launch reads from the disk on
// its first calls and keeps: the body first runs on the calling thread with
// a read budget (CommandContext::budget, core/read_budget.hpp) that it hands
// to its reads, and when the budget refused, its answer is dropped and the
// body runs again, whole, as a task, without one. Such a body therefore runs
// twice at times: it must not write, emit, send, count or log before its
// last read that may refuse, and must not hand the budget to work of
// another thread nor wait on such work.
enum class InlineReads { fixed, stored };

enum class ArgType {
  string,
  boolean,
  i64,  // a whole number in the signed 64-bit range
  u64,  // a whole number from 0 to 2^64-1
  u32,  // a whole number from 0 to 2^32-1
  f64,  // any number
  object,
  array,
  any,      // any JSON value (decoded further by the body)
  injected  // taken from the managed state, never from the payload
};

struct ArgSpec {
  std::string key;
  ArgType type = ArgType::any;
  bool required = true;
  // For injected arguments: the managed type that must be present.
  std::optional<std::type_index> managed_type;
};

namespace arg {
inline ArgSpec required(std::string key, ArgType type) { return {std::move(key), type, true, std::nullopt}; }
inline ArgSpec optional(std::string key, ArgType type) { return {std::move(key), type, false, std::nullopt}; }
// An argument served from the managed state (`state`, `pending`, ...).
template <class T>
ArgSpec managed(std::string field = "state") {
  return {std::move(field), ArgType::injected, true, std::type_index(typeid(T))};
}
}  // namespace arg

// What the body of a command sees: the handle and the decoded arguments.
class CommandContext {
 public:
  CommandContext(AppHandle app, std::string name, std::string window_label, Json payload, ReadBudget* budget)
      : app_(std::move(app)),
        name_(std::move(name)),
        window_label_(std::move(window_label)),
        payload_(std::move(payload)),
        budget_(budget) {}

  const AppHandle& app() const { return app_; }
  const std::string& name() const { return name_; }
  const std::string& window_label() const { return window_label_; }
  // The read budget of a stored-reads body's run on the calling thread;
  // none when it may wait (a task, or a body of fixed reads).
  ReadBudget* budget() const { return budget_; }

  // Declared arguments, already checked: a required one is present with the
  // declared type; an optional one is missing or of the declared type.
  const Json& value(const std::string& key) const;
  bool has(const std::string& key) const;  // present and not null
  std::string str(const std::string& key) const { return value(key).get<std::string>(); }
  bool boolean(const std::string& key) const { return value(key).get<bool>(); }
  int64_t i64(const std::string& key) const { return value(key).get<int64_t>(); }
  uint64_t u64(const std::string& key) const { return value(key).get<uint64_t>(); }
  double f64(const std::string& key) const { return value(key).get<double>(); }
  std::optional<std::string> opt_str(const std::string& key) const;
  std::optional<bool> opt_boolean(const std::string& key) const;
  std::optional<int64_t> opt_i64(const std::string& key) const;
  std::optional<uint64_t> opt_u64(const std::string& key) const;
  std::optional<Json> opt_value(const std::string& key) const;

  template <class T>
  std::shared_ptr<T> state() const {
    return app_.state<T>();
  }

  // The text a body returns when it decodes an argument further and fails:
  // "invalid args `key` for command `name`: <description>".
  std::string invalid_arg(const std::string& key, const std::string& description) const;

 private:
  AppHandle app_;
  std::string name_;
  std::string window_label_;
  Json payload_;
  ReadBudget* budget_;
};

using Handler = std::function<Result<Json>(CommandContext&)>;
// A body whose answer is already compact JSON text (a large stored document
// answered as it is kept, without a value tree in between).
using TextHandler = std::function<Result<std::shared_ptr<const std::string>>(CommandContext&)>;

struct CommandEntry {
  std::string name;
  RunMode mode = RunMode::task;
  InlineReads reads = InlineReads::fixed;
  std::vector<ArgSpec> args;
  // For a text body: the text parsed into a value.
  Handler handler;
  TextHandler text_handler;  // empty for value bodies
  // Payload keys in decode order (injected arguments left out).
  std::vector<std::string> payload_keys() const;
};

// Posts work to the asynchronous runtime.
class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  virtual void post(std::function<void()> work) = 0;
};

// A fixed pool of threads; the process's runtime until the core runtime
// takes its place.
std::shared_ptr<TaskRunner> make_thread_pool_runner(unsigned threads);

class CommandTable {
 public:
  // Fails when the name is already taken.
  Status add(std::string name, RunMode mode, std::vector<ArgSpec> args, Handler handler,
             InlineReads reads = InlineReads::fixed);
  // A command whose body answers with compact JSON text: a call whose shell
  // takes text gets it as it is, any other the value it parses into.
  Status add_text(std::string name, RunMode mode, std::vector<ArgSpec> args, TextHandler handler,
                  InlineReads reads = InlineReads::fixed);
  const CommandEntry* find(std::string_view name) const;
  std::vector<const CommandEntry*> entries() const;
  size_t size() const { return by_name_.size(); }

 private:
  std::unordered_map<std::string, std::unique_ptr<CommandEntry>> by_name_;
};

// Decodes the arguments of a call; the error text on the first bad one.
Status decode_arguments(const CommandEntry& entry, const platform::PageCall& call, const AppHandle& app);

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<const CommandTable> table, std::shared_ptr<TaskRunner> runner, AppHandle app);

  // True when the name is in the table; the call then belongs to the
  // command's adapter, which answers it exactly once. False leaves the call
  // unanswered for the shell to answer with the not-found text.
  bool invoke(platform::PageCall& call);

 private:
  static void run_entry(const CommandEntry& entry, platform::PageCall call, const AppHandle& app, ReadBudget* budget);
  // Runs an inline command of stored reads with a read budget and answers
  // the call; false (the call untouched) when the budget refused.
  static bool answer_at_hand(const CommandEntry& entry, platform::PageCall& call, const AppHandle& app);
  void post(const CommandEntry& entry, platform::PageCall& call);

  std::shared_ptr<const CommandTable> table_;
  std::shared_ptr<TaskRunner> runner_;
  AppHandle app_;
};

// Registration of a built-in command that fails is a programming error: the
// error is logged and the process aborts.
void must(Status st);

}  // namespace dovize::commands
