/*
 * Follows a page call through a Dispatcher: the name is looked up in a CommandTable, the arguments
 * are decoded in declared order, the body runs on the calling thread or on a pool of two, and one
 * reply carries the value or a plain error text. The fixture owns the shell, the app handle and
 * the table; a test adds its commands, makes a dispatcher and mostly invokes it through `call`,
 * which waits for the answer. Tests about threads and timing fill in the PageCall by hand, so they
 * can look between invoke and the answer. The last tests do without a dispatcher and check the
 * table and the golden list of commands.
 */
#include "commands/command_table.hpp"
#include "commands/golden_list.hpp"
#include "core/read_budget.hpp"
#include "platform/fake/headless_shell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace dovize::commands {
namespace {

using platform::PageCall;

// On failure `value` holds the error text as a JSON string. `count` goes up with each reply, so a
// second one can be noticed.
struct Answer {
  bool ok = false;
  Json value;
  int count = 0;
};

// Runs calls through a dispatcher whose tasks run on a real pool.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = std::make_shared<platform::HeadlessShell>();
    // Bound to the shell made just above, so events a body emits through the handle can be read
    // back from `shell_`.
    app_ = AppHandle(shell_);
    table_ = std::make_shared<CommandTable>();
  }

  // Tests add their commands before calling this; the one that registers another command later
  // makes a second dispatcher for it.
  Dispatcher make() { return Dispatcher(table_, make_thread_pool_runner(2), app_); }

  // Invokes and waits (20 s at most) for the one answer.
  std::optional<Answer> call(Dispatcher& d, const std::string& cmd, Json payload, bool bytes = false) {
    // Both objects are shared with the reply closure, so a reply that comes after the wait has
    // timed out still writes to live memory.
    auto answer = std::make_shared<Answer>();
    auto done = std::make_shared<std::promise<void>>();
    PageCall c;
    c.cmd = cmd;
    c.payload = std::move(payload);
    c.bytes_payload = bytes;
    c.reply = [answer, done](bool ok, Json v) {
      answer->ok = ok;
      answer->value = std::move(v);
      // Only the first reply fulfils the promise, since a second set_value would throw; the count
      // still records the extra one.
      if (++answer->count == 1) done->set_value();
    };
    // An empty optional means the dispatcher didn't take the name. No reply is due then, so there
    // is nothing to wait for.
    if (!d.invoke(c)) return std::nullopt;
    auto fut = done->get_future();
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // The promise is set after the fields are written, so once the future is ready the values
    // written on a pool thread can be read here.
    return *answer;
  }

  std::shared_ptr<platform::HeadlessShell> shell_;
  AppHandle app_;
  std::shared_ptr<CommandTable> table_;
};

TEST_F(DispatcherTest, UnknownNamesAreNotTakenAndMatchingIsExact) {
  ASSERT_TRUE(table_->add("get_config", RunMode::task, {}, [](CommandContext&) -> Result<Json> { return Json(1); }));
  auto d = make();
  // Near misses in case, trailing blank or line feed, spelling and length. None is trimmed or
  // normalised into a match, and invoke just returns false for them.
  for (const char* name : {"GET_CONFIG", "get_config ", "getConfig", "get_confi", "", "get_config\n"})
    EXPECT_FALSE(call(d, name, Json::object()).has_value()) << name;
  auto a = call(d, "get_config", Json::object());
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->ok);
  EXPECT_EQ(a->value, Json(1));
  // invoke gives no answer for an unknown name, so this text comes from a platform function and
  // not from a reply.
  EXPECT_EQ(platform::command_not_found_text("GET_CONFIG"), "Command GET_CONFIG not found");
}

// Answers, arguments and events keep the key order of the value that made
// them; nothing on the way sorts them.
TEST_F(DispatcherTest, AnswersArgumentsAndEventsKeepTheirKeyOrder) {
  ASSERT_TRUE(table_->add("echo", RunMode::task, {arg::required("record", ArgType::object)},
                          [](CommandContext& c) -> Result<Json> {
                            Json out = Json::object();
                            // `zeta` goes in before `alpha` on purpose: a container that sorts its
                            // keys would swap them. The same holds for `y` and `b` below.
                            out["zeta"] = 1;
                            out["alpha"] = Json{{"y", true}, {"b", nullptr}};
                            out["record"] = c.value("record");
                            c.app().emit("record-changed", out);
                            c.app().emit_to("main", "record-changed", c.value("record"));
                            return out;
                          }));
  auto d = make();
  auto a = call(d, "echo", Json::parse(R"({"record":{"name":"n","id":"i","device_type":"usb"}})"));
  ASSERT_TRUE(a && a->ok);
  // Compared as dumped text, which shows the order of the keys directly.
  const std::string want =
      R"({"zeta":1,"alpha":{"y":true,"b":null},"record":{"name":"n","id":"i","device_type":"usb"}})";
  EXPECT_EQ(a->value.dump(), want);
  // The body emits before it returns, so both events are recorded by the time the answer has
  // arrived.
  auto events = shell_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload.dump(), want);
  EXPECT_EQ(events[1].to, "main");
  EXPECT_EQ(events[1].payload.dump(), R"({"name":"n","id":"i","device_type":"usb"})");
}

TEST_F(DispatcherTest, ArgumentDecodingTexts) {
  // Counts runs of the body, to show that a call with a bad argument is answered without entering
  // it.
  std::atomic<int> body_runs{0};
  ASSERT_TRUE(table_->add("probe", RunMode::inline_mode,
                          {arg::required("path", ArgType::string), arg::optional("limit", ArgType::u32),
                           arg::optional("count", ArgType::i64), arg::optional("flag", ArgType::boolean)},
                          [&](CommandContext& c) -> Result<Json> {
                            ++body_runs;
                            Json out;
                            out["path"] = c.str("path");
                            // An optional argument that is absent and one that is null both read
                            // as no value here, whereas null for the required `path` is a type
                            // error.
                            out["limit"] = c.opt_u64("limit") ? Json(*c.opt_u64("limit")) : Json("default");
                            return out;
                          }));
  auto d = make();
  const std::string pre = "invalid args `";
  // The texts separate wrong type from wrong range. -1 and 4294967296, which is 2^32 and one above
  // the largest u32, are integers, so they give "invalid value". 2.5 and 1e30 are floating point
  // and give "invalid type" whatever their size. 9223372036854775808 is 2^63, one above the
  // largest i64. Keys match by exact case, so "Path" leaves `path` unset, and keys nobody declared
  // are ignored.
  struct Case {
    Json payload;
    bool ok;
    std::string text;  // error text, or expected limit for success
  } cases[] = {
      {Json::object(), false, "invalid args `path` for command `probe`: command probe missing required key path"},
      {{{"Path", "x"}}, false, "invalid args `path` for command `probe`: command probe missing required key path"},
      {{{"path", 5}}, false, "invalid args `path` for command `probe`: invalid type: integer `5`, expected a string"},
      {{{"path", nullptr}}, false, "invalid args `path` for command `probe`: invalid type: null, expected a string"},
      {{{"path", "a"}, {"limit", -1}},
       false,
       "invalid args `limit` for command `probe`: invalid value: integer `-1`, expected an unsigned 32-bit integer"},
      {{{"path", "a"}, {"limit", 2.5}},
       false,
       "invalid args `limit` for command `probe`: invalid type: floating point `2.5`, expected an unsigned 32-bit "
       "integer"},
      {{{"path", "a"}, {"limit", 4294967296ull}},
       false,
       "invalid args `limit` for command `probe`: invalid value: integer `4294967296`, expected an unsigned 32-bit "
       "integer"},
      {{{"path", "a"}, {"count", 9223372036854775808ull}},
       false,
       "invalid args `count` for command `probe`: invalid value: integer `9223372036854775808`, expected a signed "
       "64-bit integer"},
      {{{"path", "a"}, {"count", 1e30}},
       false,
       "invalid args `count` for command `probe`: invalid type: floating point `1e+30`, expected a signed 64-bit "
       "integer"},
      {{{"path", "a"}, {"flag", "true"}},
       false,
       "invalid args `flag` for command `probe`: invalid type: string \"true\", expected a boolean"},
      // The first failing argument in declared order decides.
      {{{"limit", -1}}, false, "invalid args `path` for command `probe`: command probe missing required key path"},
      {{{"path", "a"}, {"limit", nullptr}}, true, "default"},
      {{{"path", "a"}}, true, "default"},
      {{{"path", "a"}, {"limit", 7}, {"unrelated", {1, 2}}}, true, "7"},
  };
  int expected_runs = 0;
  for (const auto& c : cases) {
    auto a = call(d, "probe", c.payload);
    ASSERT_TRUE(a) << c.payload.dump();
    EXPECT_EQ(a->count, 1);
    EXPECT_EQ(a->ok, c.ok) << c.payload.dump();
    if (c.ok) {
      ++expected_runs;
      // The body answers with the string "default" or a number; both are turned into text so that
      // one column of the table serves for either.
      auto limit = a->value["limit"];
      EXPECT_EQ(limit.is_string() ? limit.get<std::string>() : std::to_string(limit.get<uint64_t>()), c.text);
    } else {
      EXPECT_EQ(a->value, Json(c.text)) << c.payload.dump();
    }
  }
  // Three cases succeed, so the body must have run three times; a higher count would mean it ran
  // despite a decoding error.
  EXPECT_EQ(body_runs.load(), expected_runs);

  // The payload is the same empty object as in the first case, yet the flag changes the text: a
  // bytes payload can't hold keys at all, which is reported differently from a key left out.
  auto bytes = call(d, "probe", Json::object(), /*bytes=*/true);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->value, Json("invalid args `path` for command `probe`: command probe expected a value for key path "
                               "but the IPC call used a bytes payload"));
}

TEST_F(DispatcherTest, CommandsWithoutArgumentsIgnoreThePayload) {
  ASSERT_TRUE(table_->add("is_autostart", RunMode::inline_mode, {},
                          [](CommandContext&) -> Result<Json> { return Json(false); }));
  auto d = make();
  // With no declared arguments nothing is decoded, so even payloads that aren't objects are
  // accepted.
  for (Json p : {Json::object(), Json{{"x", 1}}, Json::array(), Json("text"), Json(nullptr)}) {
    auto a = call(d, "is_autostart", p);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->ok) << p.dump();
    EXPECT_EQ(a->value, Json(false));
  }
}

TEST_F(DispatcherTest, FailuresAnswerWithThePlainText) {
  ASSERT_TRUE(table_->add("fails", RunMode::task, {},
                          [](CommandContext&) -> Result<Json> { return err("Failed to open log directory: denied"); }));
  // The exception is caught on the way and its "boom" is not passed on; the page gets a general
  // text with the command's name. An error the body returns, as in `fails`, arrives word for word.
  ASSERT_TRUE(table_->add("throws", RunMode::task, {},
                          [](CommandContext&) -> Result<Json> { throw std::runtime_error("boom"); }));
  auto d = make();
  auto a = call(d, "fails", Json::object());
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(a->value, Json("Failed to open log directory: denied"));
  auto b = call(d, "throws", Json::object());
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->ok);
  EXPECT_EQ(b->value, Json("Command throws failed unexpectedly"));
}

TEST_F(DispatcherTest, InlineRunsBeforeInvokeReturnsTaskRunsElsewhere) {
  auto caller = std::this_thread::get_id();
  std::thread::id inline_thread, task_thread;
  ASSERT_TRUE(table_->add("in", RunMode::inline_mode, {}, [&](CommandContext&) -> Result<Json> {
    inline_thread = std::this_thread::get_id();
    return Json(nullptr);
  }));
  // The task waits until the test lets it go: invoke must return before.
  std::promise<void> release;
  // A shared_future can be copied into the body, which a plain future can't.
  auto released = release.get_future().share();
  ASSERT_TRUE(table_->add("slow", RunMode::task, {}, [&, released](CommandContext&) -> Result<Json> {
    task_thread = std::this_thread::get_id();
    released.wait();
    return Json("done");
  }));
  auto d = make();
  bool inline_answered = false;
  PageCall c1;
  c1.cmd = "in";
  // Capturing a local by reference works because an inline command replies before invoke returns.
  c1.reply = [&](bool, Json) { inline_answered = true; };
  ASSERT_TRUE(d.invoke(c1));
  EXPECT_TRUE(inline_answered);  // answered before invoke returned
  EXPECT_EQ(inline_thread, caller);

  std::promise<Json> slow_answer;
  PageCall c2;
  c2.cmd = "slow";
  c2.reply = [&](bool, Json v) { slow_answer.set_value(v); };
  ASSERT_TRUE(d.invoke(c2));  // returns while the body is blocked
  // Given only after invoke has returned. If the body ran on this thread, invoke would block in
  // `released.wait()` and this line would never be reached.
  release.set_value();
  auto fut = slow_answer.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(fut.get(), Json("done"));
  // `task_thread` is no atomic; it is read only after the answer has arrived, when the body's
  // write is complete.
  EXPECT_NE(task_thread, caller);
}

// An inline command of stored reads answers on the calling thread from what
// is at hand, with a read budget; a call that would read more (a refused
// read, a lock another thread holds) leaves the thread at once and is
// answered once, by a task without a budget, with what the whole reading
// gives. What the refused attempt made of the refusal is never sent, and a
// body of fixed reads gets no budget.
TEST_F(DispatcherTest, StoredReadsAnswerInlineOnlyFromWhatIsAtHand) {
  const auto caller = std::this_thread::get_id();
  std::mutex store;  // what the store's reads lock
  // Models stored data that is not in memory yet; the first run without a budget sets it, and
  // later calls can answer inline.
  std::atomic<bool> kept{false};
  std::atomic<int> runs{0};
  std::thread::id last_thread;
  const auto body = [&](CommandContext& c) -> Result<std::shared_ptr<const std::string>> {
    ++runs;
    last_thread = std::this_thread::get_id();
    // Only the run on the calling thread has a budget.
    EXPECT_EQ(c.budget() != nullptr, last_thread == caller);
    // With a budget a busy lock yields nothing at once; with a null budget the call waits until
    // the lock is free. One body therefore serves both the inline attempt and the task.
    const auto lock = lock_unless_busy(store, c.budget());
    if (!lock) return err(std::string(ReadBudget::kRefusal));
    if (!kept) {
      // A body that swallows the refusal answers something else: unused.
      if (c.budget()) {
        (void)c.budget()->refuse();
        return std::make_shared<const std::string>("[]");
      }
      kept = true;
    }
    return std::make_shared<const std::string>(R"(["read"])");
  };
  // InlineReads::stored selects the two-step handling; `fixed_reads` further down is added without
  // it and gets no budget.
  ASSERT_TRUE(table_->add_text("list_stored", RunMode::inline_mode, {arg::optional("limit", ArgType::u64)}, body,
                               InlineReads::stored));
  auto d = make();
  // Shared by both reply closures, so an answer is counted whichever way it comes.
  struct Got {
    std::promise<std::string> text;
    std::atomic<int> answers{0};
  };
  const auto invoke = [&](Json payload, bool& answered_inline) {
    auto got = std::make_shared<Got>();
    PageCall c;
    c.cmd = "list_stored";
    c.payload = std::move(payload);
    c.reply = [got](bool ok, Json v) {
      // The prefix tells an answer through `reply` from one through `reply_json_text`, which is
      // stored as it is. Only the first sets the promise; later ones just raise the count.
      if (++got->answers == 1) got->text.set_value((ok ? "ok " : "err ") + v.dump());
    };
    c.reply_json_text = [got](const std::string& t) {
      if (++got->answers == 1) got->text.set_value(t);
    };
    EXPECT_TRUE(d.invoke(c));
    auto fut = got->text.get_future();
    // A wait of zero only polls, and an answer given inside invoke is already there at this point.
    answered_inline = fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const std::string text = fut.get();
    // Never a second answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(got->answers.load(), 1);
    return text;
  };

  bool answered_inline = true;
  // Not at hand yet: the attempt is refused, the task reads.
  EXPECT_EQ(invoke(Json::object(), answered_inline), R"(["read"])");
  EXPECT_FALSE(answered_inline);
  // One run for the refused attempt on the calling thread and one for the task that read the data.
  EXPECT_EQ(runs.load(), 2);
  EXPECT_NE(last_thread, caller);
  // Kept now: answered before invoke returns, on the calling thread.
  EXPECT_EQ(invoke(Json::object(), answered_inline), R"(["read"])");
  EXPECT_TRUE(answered_inline);
  // Just one more run: the inline attempt was not refused, so no task followed.
  EXPECT_EQ(runs.load(), 3);
  EXPECT_EQ(last_thread, caller);
  // Another thread holds the store: the call does not wait for it.
  {
    std::unique_lock held(store);
    auto got = std::make_shared<std::promise<std::string>>();
    PageCall c;
    c.cmd = "list_stored";
    c.reply_json_text = [got](const std::string& t) { got->set_value(t); };
    c.reply = [got](bool, Json v) { got->set_value(v.dump()); };
    ASSERT_TRUE(d.invoke(c));  // returns while the lock is held
    auto fut = got->get_future();
    // The data is kept by now, so only the lock holds the answer back. The task is waiting for it,
    // which is why nothing arrives within 50 ms and the full text comes after the unlock.
    EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    held.unlock();
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(fut.get(), R"(["read"])");
  }
  // A bad argument is answered at once, from the calling thread.
  const std::string bad = invoke({{"limit", "many"}}, answered_inline);
  EXPECT_TRUE(answered_inline);
  // rfind with position 0 tests for a prefix. The quote after "err " comes from dumping the error
  // text as a JSON string.
  EXPECT_EQ(bad.rfind("err \"invalid args `limit` for command `list_stored`", 0), 0u) << bad;
  // A body of fixed reads runs once, without a budget.
  bool budgeted = true;
  ASSERT_TRUE(table_->add("fixed_reads", RunMode::inline_mode, {}, [&](CommandContext& c) -> Result<Json> {
    budgeted = c.budget() != nullptr;
    return Json(nullptr);
  }));
  auto fixed = make();
  PageCall c;
  c.cmd = "fixed_reads";
  c.reply = [](bool, Json) {};
  ASSERT_TRUE(fixed.invoke(c));
  EXPECT_FALSE(budgeted);
}

TEST_F(DispatcherTest, InjectedStateFailsUntilManaged) {
  struct FakeState {
    int value = 41;
  };
  // The state is requested by its type; the name "state" serves the error text and is not a
  // payload key.
  ASSERT_TRUE(table_->add("needs_state", RunMode::task, {arg::managed<FakeState>("state")},
                          [](CommandContext& c) -> Result<Json> { return Json(c.state<FakeState>()->value + 1); }));
  auto d = make();
  // A payload member named `state` is never the injected state.
  auto before = call(d, "needs_state", Json{{"state", 5}});
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->ok);
  EXPECT_EQ(before->value, Json("state `state` of command `needs_state` is not available yet"));
  // Added after the dispatcher was made from `app_`, so the dispatcher's handle must see state
  // managed later. The next call then finds it and answers 41 + 1 = 42, not a value derived from
  // the payload's 5.
  app_.manage(std::make_shared<FakeState>());
  auto after = call(d, "needs_state", Json{{"state", 5}});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->value, Json(42));
  // Managed arguments are left out of the payload keys, the list of names a page has to send.
  EXPECT_TRUE(table_->find("needs_state")->payload_keys().empty());
}

TEST_F(DispatcherTest, OverlappingCallsOfOneCommandBothRun) {
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  // Needs both pool threads at once. Waiting on the condition releases the mutex, so the second
  // call can enter and wake the first. If calls of one command were run in turn, the first would
  // wait its 20 s and answer false.
  ASSERT_TRUE(table_->add("save_config", RunMode::task, {}, [&](CommandContext&) -> Result<Json> {
    std::unique_lock lock(m);
    ++inside;
    cv.notify_all();
    // Both calls must be inside at once: neither answers before the other started.
    bool both = cv.wait_for(lock, std::chrono::seconds(20), [&] { return inside >= 2; });
    return Json(both);
  }));
  auto d = make();
  // Each call has its own promise, so the order in which the two finish doesn't matter.
  std::promise<bool> a, b;
  PageCall c1, c2;
  c1.cmd = c2.cmd = "save_config";
  c1.reply = [&](bool, Json v) { a.set_value(v.get<bool>()); };
  c2.reply = [&](bool, Json v) { b.set_value(v.get<bool>()); };
  ASSERT_TRUE(d.invoke(c1));
  ASSERT_TRUE(d.invoke(c2));
  EXPECT_TRUE(a.get_future().get());
  EXPECT_TRUE(b.get_future().get());
}

// A text body: a call that takes text gets the body's text as it is (never
// through `reply`), any other the value it parses into; failures and bad
// arguments answer through `reply` either way.
TEST_F(DispatcherTest, TextBodiesAnswerWithTheirTextWhereTheCallTakesIt) {
  // Has `b` before `a`, an escaped control character and a non-ASCII letter, so sorted keys or
  // changed escaping would show. It is written the way `dump` writes it, which lets the last check
  // compare the parsed value with the same text.
  const std::string kept = R"({"b":1,"a":[1.5,"\u0001é"]})";
  ASSERT_TRUE(table_->add_text("get_doc", RunMode::task, {arg::optional("fail", ArgType::boolean)},
                               [&](CommandContext& c) -> Result<std::shared_ptr<const std::string>> {
                                 if (c.opt_boolean("fail").value_or(false)) return err("no document");
                                 return std::make_shared<const std::string>(kept);
                               }));
  // Text and value commands share one set of names, so a second registration fails across the two
  // kinds as well. The null body is never called.
  ASSERT_TRUE(table_->add("get_doc", RunMode::task, {}, nullptr).error() == "command `get_doc` is registered twice");
  auto d = make();
  struct Got {
    std::optional<std::string> text;
    std::optional<Answer> value;
  };
  // Offers both ways to answer. Either one sets the same promise, so the wait ends whichever the
  // dispatcher picks, and the filled member of Got tells which it was.
  auto call_text = [&](Json payload) {
    auto got = std::make_shared<Got>();
    auto done = std::make_shared<std::promise<void>>();
    PageCall c;
    c.cmd = "get_doc";
    c.payload = std::move(payload);
    c.reply = [got, done](bool ok, Json v) {
      got->value = Answer{ok, std::move(v), 1};
      done->set_value();
    };
    c.reply_json_text = [got, done](const std::string& text) {
      got->text = text;
      done->set_value();
    };
    EXPECT_TRUE(d.invoke(c));
    EXPECT_EQ(done->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return *got;
  };
  auto as_text = call_text(Json::object());
  EXPECT_EQ(as_text.text, kept);
  EXPECT_FALSE(as_text.value);

  // The body fails here, so the answer must come through `reply` although the call would take
  // text.
  auto failed = call_text({{"fail", true}});
  EXPECT_FALSE(failed.text);
  ASSERT_TRUE(failed.value);
  EXPECT_FALSE(failed.value->ok);
  EXPECT_EQ(failed.value->value, Json("no document"));

  auto bad = call_text({{"fail", "yes"}});
  ASSERT_TRUE(bad.value);
  EXPECT_FALSE(bad.value->ok);
  EXPECT_EQ(bad.value->value.get<std::string>().rfind("invalid args `fail` for command `get_doc`", 0), 0u);

  // `call` sets no reply_json_text, so the same command now answers with the parsed value.
  auto as_value = call(d, "get_doc", Json::object());
  ASSERT_TRUE(as_value);
  EXPECT_TRUE(as_value->ok);
  EXPECT_EQ(as_value->value.dump(), kept);
}

TEST(CommandTable, RegisteringANameTwiceFails) {
  CommandTable t;
  ASSERT_TRUE(t.add("x", RunMode::task, {}, nullptr));
  // A different run mode doesn't make it a different command; the name alone decides.
  EXPECT_FALSE(t.add("x", RunMode::inline_mode, {}, nullptr));
}

TEST(GoldenList, HasTheFixedCountsAndUniqueNames) {
  auto list = golden_commands();
  // These totals are fixed numbers, so adding or removing a golden command, or changing its mode,
  // means updating them here too.
  EXPECT_EQ(list.size(), 159u);
  size_t inline_count = 0;
  std::set<std::string_view> names;
  for (const auto& c : list) {
    names.insert(c.name);
    if (c.mode == RunMode::inline_mode) ++inline_count;
  }
  // The set drops duplicates, so a size equal to that of the list proves that the names are
  // unique.
  EXPECT_EQ(names.size(), 159u);
  EXPECT_EQ(inline_count, 23u);
  // Stops the test if the entry is not found, because the next line dereferences the pointer.
  ASSERT_NE(find_golden("save_transcription"), nullptr);
  EXPECT_EQ(split_keys(find_golden("save_transcription")->keys).size(), 16u);
  EXPECT_EQ(split_keys(find_golden("send_chat_message")->keys).front(), "text");
  // A command without arguments splits into no keys at all, not into one empty key.
  EXPECT_TRUE(split_keys(find_golden("get_config")->keys).empty());
  EXPECT_EQ(find_golden("google_poll_login")->keys, "state");
}

TEST(GoldenList, ComparisonReportsEveryKindOfDifference) {
  CommandTable t;
  // The comparison looks at names, modes, keys and status, so one body that is never run serves
  // all commands.
  auto h = [](CommandContext&) -> Result<Json> { return Json(nullptr); };
  ASSERT_TRUE(t.add("open_log_dir", RunMode::inline_mode, {}, h));  // wrong mode
  ASSERT_TRUE(t.add("log_frontend_config_event", RunMode::task,
                    {arg::required("event", ArgType::string), arg::required("source", ArgType::string)}, h));  // order
  ASSERT_TRUE(t.add("made_up_command", RunMode::task, {}, h));  // unknown
  ASSERT_TRUE(t.add("delete_veziz_avovaz_episode", RunMode::task, {arg::required("episodeId", ArgType::string)},
                    h));  // pending in the list below
  // A copy, so that one status can be set to pending without touching the shared list.
  std::vector<GoldenCommand> golden(golden_commands().begin(), golden_commands().end());
  for (auto& g : golden)
    if (g.name == "delete_veziz_avovaz_episode") g.status = GoldenCommand::Status::pending;
  auto problems = compare_with_golden(t, golden);
  // Searches for a part of any entry, because the list also names every other built command that
  // this small table doesn't register.
  auto has = [&](const std::string& needle) {
    for (const auto& p : problems)
      if (p.find(needle) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("`open_log_dir` runs inline, the golden list says task"));
  // Both keys are present and only their order differs, so the comparison treats key order as part
  // of the contract.
  EXPECT_TRUE(has("`log_frontend_config_event` decodes keys [event,source], the golden list says [source,event]"));
  EXPECT_TRUE(has("`made_up_command` is registered but not in the golden list"));
  EXPECT_TRUE(has("`delete_veziz_avovaz_episode` is registered but still pending"));
  // Nothing above registers this name, so it covers the opposite direction: an entry of the list
  // with no command in the table.
  EXPECT_TRUE(has("`get_edition_info` is built in the golden list but not registered"));
}

}  // namespace
}  // namespace dovize::commands
