#include "veziz_avovaz/learning/run_commands.hpp"

#include <system_error>

#include "agent/context/knowledge_sections.hpp"
#include "config/app_state.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/stoppable_thread.hpp"
#include "veziz_avovaz/commands.hpp"
#include "veziz_avovaz/episodes/episode_queries.hpp"
#include "veziz_avovaz/learning/auto_learning.hpp"
#include "veziz_avovaz/learning/store.hpp"

namespace dovize::veziz_avovaz {
namespace fs = std::filesystem;
namespace {

using commands::ArgType;
using commands::CommandContext;
using commands::Json;
using commands::RunMode;
using commands::arg::optional;
using commands::arg::required;

constexpr uint64_t kDefaultEpisodeLimit = 200;

void emit_snapshot(const LearningRunServices& s, const fs::path& data_dir, std::string_view id) {
  if (!s.emit) return;
  auto view = find_recall_episode(data_dir, id, kUnlimitedRead);
  if (view && *view) s.emit("veziz-avovaz-episode-updated", episode_snapshot_update_json(**view));
}

Result<Json> detail_json(const Result<VezizAvovazLearningDetail>& detail) {
  if (!detail) return err(detail.error());
  return Json::parse(learning_detail_json(*detail));
}

// Waits for a learning task from a command's thread.
Result<VezizAvovazLearningDetail> wait_for(Task<Result<VezizAvovazLearningDetail>> task) {
  auto handle = learning_tasks().spawn(std::move(task));
  auto done = handle.join(std::chrono::hours(24));
  if (!done) return err("Learning run did not finish");
  if (!done->ok()) return err(done->error());
  return std::move(**done);
}

Result<std::vector<std::string>> string_list(CommandContext& c, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& v : c.value(key)) {
    if (!v.is_string()) return err(c.invalid_arg(key, "invalid type: expected a string"));
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

LearningRunServices app_learning_run_services(const platform::AppHandle& app) {
  LearningRunServices s;
  s.data_dir = [] { return config_dir(); };
  s.choose_model = [app]() -> Result<LearningModelChoice> {
    auto state = app.state<config::AppState>();
    if (!state)
      return err("No available AI model is configured. Enable a vision-capable model on the Intelligence page first");
    auto token = state->session_token->get();
    if (token && token->empty()) token.reset();
    return resolve_learning_model(state->config_copy(), token);
  };
  s.run_agent = agent::run_agent;
  s.new_tool_context = [app] { return agent::new_tool_context(app); };
  s.knowledge_index = [](const fs::path& dir) { return agent::build_learning_knowledge_index(dir); };
  s.emit = [app](std::string_view event, std::string payload) {
    if (!app.valid()) return;
    auto json = Json::parse(payload, nullptr, false);
    if (!json.is_discarded()) app.emit(std::string(event), json);
  };
  s.app = app;
  return s;
}

Task<Result<VezizAvovazLearningDetail>> run_episode_learning(const LearningRunServices& s, std::string episode_id,
                                                             bool retry) {
  auto dir = s.data_dir();
  if (!dir) co_return std::move(dir).take_error();
  auto view = find_recall_episode(*dir, episode_id, kUnlimitedRead);
  if (!view) co_return std::move(view).take_error();
  if (!*view) co_return err("Recall episode not found");
  LearningSegment segment{(*view)->id, (*view)->event_ids, (*view)->start_ms, (*view)->end_ms};
  // The view lists only events still in the log; with none left the run
  // gets no ids and the episode's own span.
  if ((*view)->events.empty()) segment.event_ids.clear();

  (void)close_episode(*dir, episode_id, "manual_learning");
  if (set_episode_learning_state(*dir, episode_id, "learning", std::nullopt, std::nullopt))
    emit_snapshot(s, *dir, episode_id);

  auto detail = co_await run_segment_learning(s, std::move(segment), retry);
  if (!detail) {
    if (set_episode_learning_state(*dir, episode_id, "failed", std::nullopt, std::nullopt))
      emit_snapshot(s, *dir, episode_id);
    co_return detail;
  }
  (void)set_episode_learning_state(*dir, episode_id, detail->status, detail->run_id, detail->summary_uri);
  emit_snapshot(s, *dir, episode_id);
  co_return detail;
}

void register_learning_commands(commands::CommandTable& t) {
  using commands::must;
  must(t.add("run_veziz_avovaz_learning", RunMode::task,
             {required("segmentId", ArgType::string), required("eventIds", ArgType::array),
              required("startMs", ArgType::i64), required("endMs", ArgType::i64), required("retry", ArgType::boolean)},
             [](CommandContext& c) -> Result<Json> {
               DOVIZE_TRY_ASSIGN(auto ids, string_list(c, "eventIds"));
               LearningSegment segment{c.str("segmentId"), std::move(ids), c.i64("startMs"), c.i64("endMs")};
               const auto services = app_learning_run_services(c.app());
               return detail_json(wait_for(run_segment_learning(services, std::move(segment), c.boolean("retry"))));
             }));

  must(t.add("run_veziz_avovaz_episode_learning", RunMode::task,
             {required("episodeId", ArgType::string), required("retry", ArgType::boolean)},
             [](CommandContext& c) -> Result<Json> {
               const auto services = app_learning_run_services(c.app());
               return detail_json(wait_for(run_episode_learning(services, c.str("episodeId"), c.boolean("retry"))));
             }));

  must(t.add_text(
      "list_veziz_avovaz_episodes", RunMode::inline_mode, {optional("limit", ArgType::u64)},
      [](CommandContext& c) -> Result<std::shared_ptr<const std::string>> {
        DOVIZE_TRY_ASSIGN(auto data_dir, config_dir());
        const uint64_t limit = c.opt_u64("limit").value_or(kDefaultEpisodeLimit);
        DOVIZE_TRY_ASSIGN(auto text, list_episodes_answer_text(data_dir, static_cast<size_t>(limit), c.budget()));
        return std::make_shared<const std::string>(std::move(text));
      },
      commands::InlineReads::stored));

  must(t.add(
      "get_veziz_avovaz_episode", RunMode::inline_mode, {required("episodeId", ArgType::string)},
      [](CommandContext& c) -> Result<Json> {
        DOVIZE_TRY_ASSIGN(auto data_dir, config_dir());
        DOVIZE_TRY_ASSIGN(auto view, find_recall_episode(data_dir, c.str("episodeId"), c.budget()));
        if (!view) return err("Recall episode not found");
        return Json::parse(episode_view_json(*view));
      },
      commands::InlineReads::stored));

  must(t.add(
      "get_veziz_avovaz_episode_learning_detail", RunMode::inline_mode, {required("episodeId", ArgType::string)},
      [](CommandContext& c) -> Result<Json> {
        DOVIZE_TRY_ASSIGN(auto data_dir, config_dir());
        DOVIZE_TRY_ASSIGN(auto view, find_recall_episode(data_dir, c.str("episodeId"), c.budget()));
        if (!view) return err("Recall episode not found");
        return detail_json(segment_learning_detail(
            data_dir, LearningSegment{view->id, view->event_ids, view->start_ms, view->end_ms}, c.budget()));
      },
      commands::InlineReads::stored));

  // Rewrites day logs and deletes pictures: off the window's thread.
  must(t.add("delete_veziz_avovaz_episode", RunMode::task, {required("episodeId", ArgType::string)},
             [](CommandContext& c) -> Result<Json> {
               DOVIZE_TRY_ASSIGN(auto data_dir, config_dir());
               DOVIZE_TRY(delete_episode_with_events(data_dir, c.str("episodeId")));
               return Json(nullptr);
             }));

  must(t.add(
      "get_veziz_avovaz_learning_detail", RunMode::inline_mode,
      {required("segmentId", ArgType::string), required("eventIds", ArgType::array), required("startMs", ArgType::i64),
       required("endMs", ArgType::i64)},
      [](CommandContext& c) -> Result<Json> {
        DOVIZE_TRY_ASSIGN(auto ids, string_list(c, "eventIds"));
        DOVIZE_TRY_ASSIGN(auto data_dir, config_dir());
        return detail_json(segment_learning_detail(
            data_dir, LearningSegment{c.str("segmentId"), std::move(ids), c.i64("startMs"), c.i64("endMs")},
            c.budget()));
      },
      commands::InlineReads::stored));
}

namespace {

void install_auto_learning(const platform::AppHandle& app) {
  AutoLearningServices s;
  s.settings = [app]() -> std::optional<config::AppConfig> {
    auto state = app.state<config::AppState>();
    if (!state) return std::nullopt;
    return state->config_copy();
  };
  s.data_dir = [] { return config_dir(); };
  s.learn = [app](LearningSegment segment) -> Task<Result<VezizAvovazLearningDetail>> {
    const auto services = app_learning_run_services(app);
    co_return co_await run_segment_learning(services, std::move(segment), false);
  };
  s.emit = app_learning_run_services(app).emit;
  auto_learning().set_services(std::move(s));
  set_events_cleared_hook(&auto_learning_reset);
}

// What a run's learning work leaves running; ended when it goes.
struct LearningWork {
  TaskHandle<void> timer;
  std::unique_ptr<StoppableThread> migration;

  LearningWork() = default;
  LearningWork(const LearningWork&) = delete;
  LearningWork& operator=(const LearningWork&) = delete;
  ~LearningWork() {
    timer.abort();
    auto_learning().stop_worker();
    timer.wait(std::chrono::steady_clock::duration::max());
    migration.reset();
  }
};

void migrate_episodes(const fs::path& data_dir, const CancelToken& stop) {
  log::debug("[VezizAvovaz] Storing the episodes of older data");
  auto migrated = migrate_older_episodes(data_dir, stop);
  if (!migrated && !stop.is_cancelled())
    log::warn("[VezizAvovaz] Could not read the episodes of older data: {}", migrated.error());
}

}  // namespace

std::shared_ptr<void> start_learning_work(const platform::AppHandle& app, const std::optional<fs::path>& data_dir) {
  install_auto_learning(app);
  auto work = std::make_shared<LearningWork>();
  work->timer = start_segment_timer();
  // Without captures there is nothing to build: the first list writes the
  // marker as cheaply.
  std::error_code ec;
  if (!data_dir || episode_migration_done(*data_dir) || !fs::exists(veziz_avovaz_dir(*data_dir) / "events", ec))
    return work;
  try {
    work->migration =
        std::make_unique<StoppableThread>([dir = *data_dir](const CancelToken& stop) { migrate_episodes(dir, stop); });
  } catch (const std::system_error&) {
    // No thread: the first list migrates.
  }
  return work;
}

Status cleanup_learning_runs_at_startup(const fs::path& data_dir) {
  auto cleaned = cleanup_stale_learning_runs(data_dir);
  if (!cleaned) return err(cleaned.error());
  return {};
}

}  // namespace dovize::veziz_avovaz
