/*
 * Finds the command a page call names, checks the payload against the declared arguments, runs the
 * handler and answers through the call's reply callbacks. Dispatcher::invoke chooses the thread:
 * task commands go to the runner, the others run on the calling thread, and one whose read budget
 * was refused there is run again from the start on the runner. All routes meet in run_entry, which
 * decodes the arguments before it builds the context for the handler. Entries are owned by the
 * table, and posted work holds a share of it so that they outlive the task.
 */
#include "commands/command_table.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/known_secrets.hpp"
#include "core/log.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <limits>
#include <optional>
#include <utility>

namespace dovize::commands {

namespace {

// A static null lets CommandContext::value return a reference even when there is nothing to refer
// to.
const Json& null_json() {
  static const Json n = nullptr;
  return n;
}

std::string describe_found(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::string: {
      auto s = v.get<std::string>();
      if (s.size() > 64) s = s.substr(0, 64) + "...";
      // The cut above counts bytes and can split a UTF-8 sequence; the replace handler keeps dump
      // from throwing on that, and dumping also quotes and escapes the text.
      return "string " + Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::object:
      return "a map";
    case Json::value_t::array:
      return "a sequence";
    default:
      return "a value";
  }
}

const char* describe_expected(ArgType t) {
  switch (t) {
    case ArgType::string:
      return "a string";
    case ArgType::boolean:
      return "a boolean";
    case ArgType::i64:
      return "a signed 64-bit integer";
    case ArgType::u64:
      return "an unsigned 64-bit integer";
    case ArgType::u32:
      return "an unsigned 32-bit integer";
    case ArgType::f64:
      return "a number";
    case ArgType::object:
      return "a map";
    case ArgType::array:
      return "a sequence";
    default:
      return "any value";
  }
}

// Empty when `v` has the type; otherwise the decoder's description.
std::string type_mismatch(const Json& v, ArgType t) {
  bool ok = false;
  bool range = false;  // right kind of value, out of range
  switch (t) {
    case ArgType::string:
      ok = v.is_string();
      break;
    case ArgType::boolean:
      ok = v.is_boolean();
      break;
    case ArgType::i64:
      // The library's is_number_integer is also true for unsigned values, and its parser stores 5
      // as unsigned, so both forms must be accepted. 9223372036854775807 passes; one more is a
      // range error.
      if (v.is_number_integer() && !v.is_number_unsigned())
        ok = true;
      else if (v.is_number_unsigned()) {
        ok = v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        range = !ok;
      }
      break;
    case ArgType::u64:
    case ArgType::u32:
      if (v.is_number_integer()) {
        // The sign is tested first, because reading -1 as uint64_t would wrap to a huge number.
        // For u32, 4294967295 passes and 4294967296 is out of range. 1.0 is stored as a float and
        // fails as a wrong type.
        bool negative = !v.is_number_unsigned() && v.get<int64_t>() < 0;
        ok = !negative && (t == ArgType::u64 || v.get<uint64_t>() <= std::numeric_limits<uint32_t>::max());
        range = !ok;
      }
      break;
    case ArgType::f64:
      // Integers are accepted too.
      ok = v.is_number();
      break;
    case ArgType::object:
      ok = v.is_object();
      break;
    case ArgType::array:
      ok = v.is_array();
      break;
    case ArgType::any:
    case ArgType::injected:
      ok = true;
      break;
  }
  if (ok) return {};
  // For example, -1 for a u32 gives: invalid value: integer `-1`, expected an unsigned 32-bit
  // integer.
  return std::string(range ? "invalid value: " : "invalid type: ") + describe_found(v) + ", expected " +
         describe_expected(t);
}

std::string arg_error(const std::string& key, const std::string& name, const std::string& rest) {
  return "invalid args `" + key + "` for command `" + name + "`: " + rest;
}

}  // namespace

const Json& CommandContext::value(const std::string& key) const {
  // A payload that is no object, an absent key and an explicit null all read as null, so handlers
  // cannot tell them apart.
  if (!payload_.is_object()) return null_json();
  auto it = payload_.find(key);
  return it == payload_.end() ? null_json() : *it;
}

bool CommandContext::has(const std::string& key) const { return !value(key).is_null(); }

// This and the other optional getters give no value for an absent key and for null alike. Types
// were checked beforehand only for keys the command declares.
std::optional<std::string> CommandContext::opt_str(const std::string& key) const {
  if (!has(key)) return std::nullopt;
  return str(key);
}
std::optional<bool> CommandContext::opt_boolean(const std::string& key) const {
  if (!has(key)) return std::nullopt;
  return boolean(key);
}
std::optional<int64_t> CommandContext::opt_i64(const std::string& key) const {
  if (!has(key)) return std::nullopt;
  return i64(key);
}
std::optional<uint64_t> CommandContext::opt_u64(const std::string& key) const {
  if (!has(key)) return std::nullopt;
  return u64(key);
}
std::optional<Json> CommandContext::opt_value(const std::string& key) const {
  if (!has(key)) return std::nullopt;
  return value(key);
}

std::string CommandContext::invalid_arg(const std::string& key, const std::string& description) const {
  // Gives checks made inside a handler the same wording as the errors of decode_arguments.
  return arg_error(key, name_, description);
}

std::vector<std::string> CommandEntry::payload_keys() const {
  std::vector<std::string> keys;
  for (const auto& a : args)
    if (a.type != ArgType::injected) keys.push_back(a.key);
  return keys;
}

Status CommandTable::add(std::string name, RunMode mode, std::vector<ArgSpec> args, Handler handler,
                         InlineReads reads) {
  // The first registration stays in place.
  if (by_name_.count(name)) return err("command `" + name + "` is registered twice");
  // Held by pointer, so the addresses find hands out do not change when the table grows.
  auto entry = std::make_unique<CommandEntry>();
  entry->name = name;
  entry->mode = mode;
  entry->reads = reads;
  entry->args = std::move(args);
  entry->handler = std::move(handler);
  by_name_.emplace(std::move(name), std::move(entry));
  return {};
}

Status CommandTable::add_text(std::string name, RunMode mode, std::vector<ArgSpec> args, TextHandler handler,
                              InlineReads reads) {
  // Lets a text command also answer callers that take only a JSON value, by parsing its text. The
  // handler is copied in here because the original is moved into the entry below. Text that does
  // not parse throws, which run_entry catches.
  Handler as_value = [handler](CommandContext& c) -> Result<Json> {
    DOVIZE_TRY_ASSIGN(auto text, handler(c));
    return Json::parse(*text);
  };
  // The name is passed as a copy, since it is needed again for the lookup that follows.
  DOVIZE_TRY(add(name, mode, std::move(args), std::move(as_value), reads));
  by_name_.at(name)->text_handler = std::move(handler);
  return {};
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  auto it = by_name_.find(std::string(name));
  return it == by_name_.end() ? nullptr : it->second.get();
}

std::vector<const CommandEntry*> CommandTable::entries() const {
  std::vector<const CommandEntry*> out;
  for (const auto& [_, e] : by_name_) out.push_back(e.get());
  return out;
}

// Stops at the first argument that fails, in declaration order. Keys the command does not declare
// are ignored.
Status decode_arguments(const CommandEntry& entry, const platform::PageCall& call, const AppHandle& app) {
  for (const auto& a : entry.args) {
    if (a.type == ArgType::injected) {
      if (a.managed_type && (!app.valid() || !app.shell().managed().has(*a.managed_type)))
        return err("state `" + a.key + "` of command `" + entry.name + "` is not available yet");
      continue;
    }
    // Applies to optional arguments as well, so a bytes payload suits only commands whose
    // arguments are all injected.
    if (call.bytes_payload)
      return err(arg_error(
          a.key, entry.name,
          "command " + entry.name + " expected a value for key " + a.key + " but the IPC call used a bytes payload"));
    const Json* v = nullptr;
    // A payload that is no object leaves v null, so its arguments count as missing.
    if (call.payload.is_object()) {
      auto it = call.payload.find(a.key);
      if (it != call.payload.end()) v = &*it;
    }
    if (!v) {
      if (!a.required) continue;
      return err(arg_error(a.key, entry.name, "command " + entry.name + " missing required key " + a.key));
    }
    // Null stands for absent only when the argument is optional. A required string given null
    // fails with: invalid type: null, expected a string.
    if (v->is_null() && !a.required) continue;
    if (auto mismatch = type_mismatch(*v, a.type); !mismatch.empty())
      return err(arg_error(a.key, entry.name, mismatch));
  }
  return {};
}

Dispatcher::Dispatcher(std::shared_ptr<const CommandTable> table, std::shared_ptr<TaskRunner> runner, AppHandle app)
    : table_(std::move(table)), runner_(std::move(runner)), app_(std::move(app)) {}

// Uses only its parameters and no dispatcher state, so posted work can still run after the
// dispatcher is gone.
void Dispatcher::run_entry(const CommandEntry& entry, platform::PageCall call, const AppHandle& app_,
                           ReadBudget* budget) {
  auto reply = std::move(call.reply);
  auto answer = [&](bool ok, Json v) {
    if (reply) reply(ok, std::move(v));
  };
  // No error text hands a secret the application holds to a page.
  auto refuse = [&](const std::string& error) { answer(false, Json(secrets::mask_known_secrets(error))); };
  if (auto st = decode_arguments(entry, call, app_); !st) {
    refuse(st.error());
    return;
  }
  CommandContext ctx(app_, entry.name, call.window_label, std::move(call.payload), budget);
  // The text route needs both a text handler and a caller that takes text; otherwise the value
  // handler runs.
  if (entry.text_handler && call.reply_json_text) {
    auto reply_text = std::move(call.reply_json_text);
    Result<std::shared_ptr<const std::string>> text = err("");
    try {
      text = entry.text_handler(ctx);
    } catch (const std::exception& e) {
      // The exception's own text goes to the log only; the page gets a fixed sentence.
      log::error("[Commands] {} failed unexpectedly: {}", entry.name, e.what());
      text = err("Command " + entry.name + " failed unexpectedly");
    }
    if (text.ok())
      reply_text(**text);
    else
      answer(false, Json(std::move(text).error()));
    return;
  }
  Result<Json> result = err("");
  try {
    result = entry.handler(ctx);
  } catch (const std::exception& e) {
    // A body must not throw; keep the process alive and answer the call.
    log::error("[Commands] {} failed unexpectedly: {}", entry.name, e.what());
    result = err("Command " + entry.name + " failed unexpectedly");
  }
  if (result.ok())
    answer(true, std::move(result).value());
  else
    refuse(result.error());
}

bool Dispatcher::answer_at_hand(const CommandEntry& entry, platform::PageCall& call, const AppHandle& app) {
  // The attempt answers into these; the call itself is answered only once
  // the attempt was not refused.
  std::optional<std::pair<bool, Json>> value;
  std::optional<std::string> text;
  platform::PageCall attempt;
  attempt.window_label = call.window_label;
  attempt.cmd = call.cmd;
  // Copied, not moved: if the attempt is refused, post still needs the call whole.
  attempt.payload = call.payload;
  attempt.bytes_payload = call.bytes_payload;
  attempt.reply = [&](bool ok, Json v) { value.emplace(ok, std::move(v)); };
  // Set only when the caller has it, so the attempt takes the same route the real call would.
  if (call.reply_json_text) attempt.reply_json_text = [&](const std::string& t) { text = t; };
  ReadBudget budget;
  run_entry(entry, std::move(attempt), app, &budget);
  // Whatever the attempt answered is dropped, and the handler will run a second time from its
  // start, so anything it did before the refusal is done again.
  if (budget.refused()) return false;
  if (text)
    call.reply_json_text(*text);
  else if (value && call.reply)
    call.reply(value->first, std::move(value->second));
  return true;
}

void Dispatcher::post(const CommandEntry& entry, platform::PageCall& call) {
  // std::function needs a copyable callable; the shared pointer provides that without copying the
  // payload. The caller's call is left moved-from.
  auto moved = std::make_shared<platform::PageCall>(std::move(call));
  auto table = table_;  // keeps the entry alive while the task runs
  runner_->post(
      [app = app_, table, entry = &entry, moved] { run_entry(*entry, std::move(*moved), app, kUnlimitedRead); });
}

bool Dispatcher::invoke(platform::PageCall& call) {
  const CommandEntry* entry = table_->find(call.cmd);
  // False means the command is unknown and the call is untouched. True means only that it was
  // taken on, not that it succeeded or has been answered yet.
  if (!entry) return false;
  if (entry->mode == RunMode::task) {
    post(*entry, call);
  } else if (entry->reads == InlineReads::fixed) {
    run_entry(*entry, std::move(call), app_, kUnlimitedRead);
  } else if (!answer_at_hand(*entry, call, app_)) {
    // What the call needs is read off this thread.
    post(*entry, call);
  }
  return true;
}

namespace {
class ThreadPoolRunner final : public TaskRunner {
 public:
  explicit ThreadPoolRunner(unsigned threads) : pool_(threads) {}
  // Waits for the work already posted; the pool's own destructor would stop it and drop tasks not
  // yet started.
  ~ThreadPoolRunner() override { pool_.join(); }
  void post(std::function<void()> work) override { boost::asio::post(pool_, std::move(work)); }

 private:
  boost::asio::thread_pool pool_;
};
}  // namespace

std::shared_ptr<TaskRunner> make_thread_pool_runner(unsigned threads) {
  // A pool without threads would accept work and never run it.
  return std::make_shared<ThreadPoolRunner>(threads == 0 ? 1 : threads);
}

// Ends the process on an error, so it fits only steps the program cannot go on without.
void must(Status st) {
  if (!st) {
    log::error("[Commands] {}", st.error());
    std::fprintf(stderr, "%s\n", st.error().c_str());
    std::abort();
  }
}

}  // namespace dovize::commands
