// The one place where every subsystem plugs its commands and start-up steps
// into the application. Add one line per subsystem.
#include "account/commands.hpp"
#include "account/service.hpp"
#include "app/account_wiring.hpp"
#include "app/app_commands.hpp"
#include "app/audio_wiring.hpp"
#include "config/app_state.hpp"
#include "app/desktop_windows.hpp"
#include "app/inline_commands.hpp"
#include "app/recording_wiring.hpp"
#include "app/main_window.hpp"
#include "app/settings_commands.hpp"
#include "app/settings_startup.hpp"
#include "app/session_startup.hpp"
#include "app/startup.hpp"
#include "app/trigger_wiring.hpp"
#include "app/activity_wiring.hpp"
#include "app/agent_host.hpp"
#include "app/tray_menu.hpp"
#include "app/window_events.hpp"
#include "updater/commands.hpp"
#include "asr/cloud/recorded_providers.hpp"
#include "asr/front/front_commands.hpp"
#include "commands/small_commands.hpp"
#include "config/commands.hpp"
#include "input/commands.hpp"
#include "asr/front/routing.hpp"
#include "history/commands.hpp"
#include "history/reconcile.hpp"
#include "history/store.hpp"
#include "history/search_transcriptions.hpp"
#include "core/log.hpp"
#include "history/transcription_output.hpp"
#include "history/transcription_output_commands.hpp"
#include "memory/assets/attachments.hpp"
#include "memory/commands.hpp"
#include "memory/note_listing.hpp"
#include "chat/commands.hpp"
#include "chat/system_prompt.hpp"
#include "agent/context/knowledge_sections.hpp"
#include "veziz_avovaz/commands.hpp"
#include "veziz_avovaz/activity_tools.hpp"
#include "veziz_avovaz/learning/run_commands.hpp"
#include "memory/core_memory.hpp"
#include "memory/migration.hpp"
#include "memory/prompt_sections.hpp"
#include "memory/skills/migration.hpp"
#include "memory/skills/store.hpp"
#include "ai/correction/correction.hpp"
#include "ai/correction/commands.hpp"
#include "agent/cancel.hpp"
#include "agent/codex_runtime/commands.hpp"
#include "agent/tools/catalogue.hpp"
#include "agent/tools/context_tools.hpp"
#include "agent/app_bridge.hpp"
#include "recording/dictation.hpp"
#include "asr/local/model_commands.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

namespace dovize::app {

namespace {

// `asr.provider`, `asr.parakeet_model` and `language` of the live settings.
// Nothing when the application state is not there.
std::optional<asr::LocalAsrSettings> live_local_asr_settings(const platform::AppHandle& app) {
  auto state = app.state<config::AppState>();
  if (!state) return std::nullopt;
  const auto config = state->config_copy();
  asr::LocalAsrSettings out;
  out.provider = config.asr.provider;
  out.parakeet_model = config.asr.parakeet_model;
  out.language = config.language;
  return out;
}

asr::LocalAsrSettings local_asr_settings(const platform::AppHandle& app) {
  return live_local_asr_settings(app).value_or(asr::LocalAsrSettings{});
}

// A thread of a start-up step that the run waits for at its end (kept in
// the run's resources).
struct JoinedThread {
  std::thread thread;
  ~JoinedThread() {
    if (thread.joinable()) thread.join();
  }
};

// The note migrations run on their own thread; the run waits for it at its
// end, so a short run never cuts a migration off halfway.
Status register_note_migrations(StartupContext& ctx) {
  auto joined = std::make_shared<JoinedThread>();
  try {
    joined->thread = std::thread([app = ctx.app] { memory::run_startup_note_migrations(app); });
  } catch (const std::system_error& e) {
    return err(std::string("failed to spawn note migrations thread: ") + e.what());
  }
  ctx.run_scoped.push_back(std::move(joined));
  return ok_status();
}

// The note list is read on a thread of its own as the start goes on, so that
// the pages' first list finds it kept (a list asked for before it is done
// waits for it, no longer than reading it itself). The run waits for the
// thread at its end, and then puts the list down on disk when its write is
// still waiting, so the next start finds it.
Status start_note_list(StartupContext& ctx) {
  struct NoteList : JoinedThread {
    ~NoteList() {
      if (thread.joinable()) thread.join();
      memory::keep_note_list_now();
    }
  };
  auto joined = std::make_shared<NoteList>();
  try {
    joined->thread = std::thread([] {
      if (auto listed = memory::note_list_answer_text(); !listed)
        log::debug("[Memory] The note list was not read at start: {}", listed.error());
    });
  } catch (const std::system_error&) {
    // No thread: the first list reads the notes.
  }
  ctx.run_scoped.push_back(std::move(joined));
  return ok_status();
}

bool has_autostart_arg(const StartupContext& ctx) {
  return std::find(ctx.args.begin(), ctx.args.end(), "--autostart") != ctx.args.end();
}

// The history's three repairs run on a thread of their own, which holds the
// history from before the step ends until they are done: a long history is
// read while the rest of the start goes on, and every read or change of it
// (a new take's record included) still comes after the repairs. A launch
// that shows the main window keeps what they read for its first list; a
// start that may stay hidden keeps none of it. The run waits for the thread
// at its end.
Status start_history_repairs(StartupContext& ctx) {
  static constexpr const char* kFailures[] = {
      "[Transcription] Startup cleanup of stale input-assistant records failed: ",
      "[Transcription] Startup cleanup of stale voice-input records failed: ",
      "[Transcription] Startup cleanup of output history failed: ",
  };
  auto failed = [](std::size_t step, const std::string& error) { log::warn("{}{}", kFailures[step], error); };
  const auto after =
      has_autostart_arg(ctx) ? history::RecordsAfterRepairs::let_go : history::RecordsAfterRepairs::keep_for_list;
  auto joined = std::make_shared<JoinedThread>();
  try {
    joined->thread = history::start_startup_repairs(after, failed);
  } catch (const std::system_error&) {
    // No thread: the repairs run here, as they would have on it.
    history::run_startup_repairs(after, failed);
    return ok_status();
  }
  ctx.run_scoped.push_back(std::move(joined));
  return ok_status();
}

// A launch that shows the main window: its home page asks for the history
// first, so the answer is built on a thread of its own meanwhile (once the
// repairs, whose hold it waits for, are done) and the page's first call
// takes it as kept. A hidden start builds nothing it may never show.
Status start_history_answer(StartupContext& ctx) {
  if (!ctx.data_dir) return ok_status();
  auto joined = std::make_shared<JoinedThread>();
  try {
    joined->thread = std::thread([data_dir = *ctx.data_dir] {
      (void)history::transcriptions_answer_text(data_dir, history::AnswerAsk::warm_up);
    });
  } catch (const std::system_error&) {
    // No thread: the page's first call builds it.
    return ok_status();
  }
  ctx.run_scoped.push_back(std::move(joined));
  return ok_status();
}

// The history's answer, when its write to disk is still waiting as the run
// ends, is put down then, so the next start finds it. (One the start's own
// thread is still building when a run ends at once is not: the next start
// then reads the document.)
Status keep_history_answer_at_end(StartupContext& ctx) {
  struct AtEnd {
    ~AtEnd() { history::keep_transcriptions_answer_now(); }
  };
  ctx.run_scoped.push_back(std::make_shared<AtEnd>());
  return ok_status();
}

void register_history_startup_steps(StartupHook& hook) {
  hook.add(StartupSlot::cleanups, "history repairs", start_history_repairs, OnFailure::warn, "");
  // Only a start with "--autostart" can stay hidden: any other shows the
  // main window and builds the answer from the start, the rest once the
  // settings tell.
  hook.add(
      StartupSlot::cleanups, "history answer",
      [](StartupContext& ctx) { return has_autostart_arg(ctx) ? ok_status() : start_history_answer(ctx); },
      OnFailure::warn, "");
  hook.add(
      StartupSlot::model_warmup, "history answer after the settings",
      [](StartupContext& ctx) {
        return has_autostart_arg(ctx) && main_window_shown_at_start(ctx.app, ctx.args) ? start_history_answer(ctx)
                                                                                       : ok_status();
      },
      OnFailure::warn, "");
  hook.add(StartupSlot::model_warmup, "history answer kept at the end", keep_history_answer_at_end, OnFailure::warn,
           "");
}

// The session token of the signed-in user, when there is one (asked of the
// credential store again while it keeps a held session's token locked).
std::optional<std::string> signed_in_token(const platform::AppHandle& app) {
  auto state = app.state<config::AppState>();
  if (!state) return std::nullopt;
  return account::signed_in_token(*state, account::account_services(app).get());
}

history::KnowledgeAttachmentKind knowledge_kind(memory::AttachmentKind kind) {
  using K = history::KnowledgeAttachmentKind;
  switch (kind) {
    case memory::AttachmentKind::image:
      return K::image;
    case memory::AttachmentKind::video:
      return K::video;
    case memory::AttachmentKind::audio:
      return K::audio;
    case memory::AttachmentKind::document:
      return K::document;
    case memory::AttachmentKind::file:
      break;
  }
  return K::file;
}

// The notes subsystem answers for the knowledge attachments that assistant
// replies deliver: the output history keeps them by reference and checks
// them again whenever it shows or previews one.
Status install_knowledge_attachment_inspector(StartupContext&) {
  history::set_knowledge_attachment_inspector(
      [](const std::filesystem::path& data_dir,
         const std::string& relative_path) -> Result<history::KnowledgeAttachmentInfo> {
        DOVIZE_TRY_ASSIGN(auto found, memory::inspect_knowledge_attachment(data_dir, relative_path));
        history::KnowledgeAttachmentInfo info;
        info.path = std::move(found.path);
        info.size_bytes = found.asset.size_bytes;
        info.media_type = std::move(found.asset.mime_type);
        info.kind = knowledge_kind(found.asset.kind);
        return info;
      });
  return ok_status();
}

}  // namespace

void register_all_commands(commands::CommandTable& table) {
  register_commands(table);
  commands::register_small_commands(table);
  config::register_commands(table);
  input::register_commands(table);
  register_window_commands(table);
  register_main_window_commands(table);
  register_audio_commands(table);
  register_recording_commands(table);
  register_inline_commands(table);
  register_settings_commands(table);
  model_commands::register_commands(table, local_asr_settings);
  history::register_commands(
      table, history::HistoryShell{[](const platform::AppHandle& app, const std::string& type,
                                      const std::string& payload) { return show_notification(app, type, payload); }});
  history::register_transcription_output_commands(table);
  memory::register_commands(table);
  // The agent's file and system tools, for the chat's and the voice assistant's registries.
  agent::register_system_tools();
  agent::register_context_tools();
  history::register_history_tools();
  veziz_avovaz::register_activity_tools();
  chat::set_chat_prompt_sources({.load_all_skills = memory::load_all_skills,
                                 .style_section = agent::build_style_prompt,
                                 .dictionary_section = agent::build_dictionary_prompt,
                                 .knowledge_index_section = agent::build_knowledge_index_prompt});
  chat::register_commands(table);
  account::register_commands(table);
  updater::register_commands(table);
  veziz_avovaz::register_commands(table);
  veziz_avovaz::register_learning_commands(table);
  asr::register_front_commands(table, signed_in_token);
  ai::register_commands(table, signed_in_token);
  agent::codex::register_commands(table);
  // The stop button: the agent's cancel, then the dictation's.
  agent::register_commands(table, [](const platform::AppHandle& app) -> Task<Status> {
    auto dictation = app.state<recording::Dictation>();
    if (!dictation) co_return ok_status();
    auto cancel = dictation->runtime().spawn(dictation->cancel_recording());
    auto done = co_await cancel.async_join();
    if (!done) co_return err(done.error());
    co_return ok_status();
  });
}

void register_startup_steps(StartupHook& hook) {
  register_shell_startup_steps(hook);
  hook.add(
      StartupSlot::cleanups, "stale learning runs",
      [](StartupContext& ctx) -> Status {
        if (!ctx.data_dir) return {};
        return veziz_avovaz::cleanup_learning_runs_at_startup(*ctx.data_dir);
      },
      OnFailure::warn, "[VezizAvovaz] Startup cleanup of stale learning runs failed: ");
  register_history_startup_steps(hook);
  hook.add(StartupSlot::cleanups, "interrupted update downloads", [](StartupContext& ctx) {
    if (ctx.data_dir) updater::remove_interrupted_downloads(*ctx.data_dir);
    return ok_status();
  });
  register_desktop_startup_steps(hook);
  register_main_window_startup_steps(hook);
  register_audio_startup_steps(hook);
  register_recording_startup_steps(hook);
  register_trigger_startup_steps(hook);
  register_activity_startup_steps(hook);
  register_agent_host_startup_steps(hook);
  register_inline_startup_steps(hook);
  hook.add(StartupSlot::manage_state, "agent log window", [](StartupContext& ctx) {
    platform::AppHandle app = ctx.app;
    ctx.app.manage(std::make_shared<agent::AgentLogWindow>(
        agent::AgentLogWindow{[app] { return show_agent_log_window(app); }, [app] { return hide_agent_log(app); }}));
    // A hide still waiting when the run ends goes with it.
    ctx.run_scoped.push_back(std::shared_ptr<void>(nullptr, [](void*) { agent::stop_delayed_hides(); }));
    return ok_status();
  });
  hook.add(StartupSlot::manage_state, "model services",
           [](StartupContext& ctx) { return model_commands::install_model_services(ctx.app); });
  hook.add(StartupSlot::manage_state, "recognition front", [](StartupContext& ctx) {
    asr::cloud::register_recorded_audio_providers(asr::cloud::cloud_asr_registry());
    auto models = ctx.app.state<model_commands::ModelServices>();
    return asr::install_front_services(ctx.app, models ? models->engine : nullptr);
  });
  hook.add(StartupSlot::skill_migrations, "memory migrations", [](StartupContext&) {
    memory::migrate_skills_json();
    memory::run_memory_migrations();
    return ok_status();
  });
  hook.add(StartupSlot::skill_migrations, "note list", start_note_list);
  hook.add(StartupSlot::manage_state, "knowledge attachment inspector", install_knowledge_attachment_inspector);
  hook.add(StartupSlot::note_migrations, "note migrations", register_note_migrations, OnFailure::fatal);
  hook.add(StartupSlot::manage_state, "dictionary terms", [](StartupContext& ctx) {
    asr::set_dictionary_terms_reader(
        []() -> Result<std::vector<std::string>> { return memory::load_dictionary_terms(); });
    // The clean-up skill of the configured organize level, from the state's copy of the skills.
    platform::AppHandle app = ctx.app;
    ai::set_correction_prompt_builder([app](std::string_view base) {
      std::vector<config::SkillEntry> skills;
      if (auto state = app.state<config::AppState>(); state && state->skills && state->config) {
        const auto level = memory::organize_level_from_text(state->config->get().voice_input_organize_level);
        skills = memory::voice_input_skills_for_level(state->skills->get(), level);
      }
      return memory::correction_prompt_with_memory(base, skills);
    });
    return ok_status();
  });
  hook.add(StartupSlot::manage_state, "correction events", [](StartupContext& ctx) {
    platform::AppHandle app = ctx.app;
    ai::set_auth_expired_sink([app] { app.emit("auth-expired", nullptr); });
    return ok_status();
  });
  register_settings_startup_steps(hook);
  register_session_startup_steps(hook);
  register_account_startup_steps(hook);
  hook.add(StartupSlot::model_warmup, "model warm-up", [](StartupContext& ctx) {
    if (auto run = model_commands::start_model_warmup(ctx.app, local_asr_settings(ctx.app), live_local_asr_settings))
      ctx.run_scoped.push_back(std::move(run));
    return Status{};
  });
  register_tray_startup_steps(hook);
}

}  // namespace dovize::app
