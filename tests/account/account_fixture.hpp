// The account client over a loopback maker's service: an isolated data
// folder with saved default settings, a headless shell holding the
// application state and the account services, an in-memory credential
// store, and the account commands called as the dispatcher calls them.
#pragma once

#include <gtest/gtest.h>

#include <fstream>

#include "account/commands.hpp"
#include "account/service.hpp"
#include "commands/command_table.hpp"
#include "config/app_config.hpp"
#include "config/config_store.hpp"
#include "core/log.hpp"
#include "peers/maker_service.hpp"
#include "platform/fake/headless_shell.hpp"
#include "platform/fake/memory_credential_store.hpp"
#include "secure_storage/token_store.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace dovize::account {

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::reset_config_file_state();
    std::filesystem::create_directories(home.data_dir());
    state->replace_config(config::default_app_config());
    ASSERT_TRUE(config::write_config_file(state->config_copy()));
    config::mark_config_file_valid();
    app.manage(state);
    services->endpoints.api_base = peer.base();
    services->endpoints.web_login_url = "https://login.example/desktop?lang=en";
    services->credentials = credentials;
    app.manage(services);
    register_commands(table);
  }
  void TearDown() override { services->tasks.wait_all(); }

  Result<Json> call(const std::string& name, Json payload = Json::object()) {
    const auto* entry = table.find(name);
    if (!entry) return err("no command " + name);
    commands::CommandContext ctx(app, name, "main", std::move(payload), kUnlimitedRead);
    return entry->handler(ctx);
  }
  std::optional<std::string> stored_token() const {
    return credentials->raw(secure_storage::kServiceName, secure_storage::kEntryName);
  }
  std::string config_text() const { return dovize::testing::read_file_text(home.data_dir() / "config.json"); }
  // Makes every later settings save fail: the data folder becomes a file.
  void break_settings_saves() {
    services->tasks.wait_all();
    std::filesystem::remove_all(home.data_dir());
    std::ofstream(home.data_dir()) << "not a folder";
  }
  std::vector<platform::RecordedEvent> events_named(const std::string& name) const {
    std::vector<platform::RecordedEvent> out;
    for (auto& e : shell->events())
      if (e.event == name) out.push_back(e);
    return out;
  }

  testing::IsolatedHome home;
  testing::MakerService peer{"k3y0fTwentyLetters20"};
  std::shared_ptr<platform::HeadlessShell> shell = std::make_shared<platform::HeadlessShell>();
  platform::AppHandle app{shell};
  std::shared_ptr<config::AppState> state = config::AppState::create();
  std::shared_ptr<platform::MemoryCredentialStore> credentials = std::make_shared<platform::MemoryCredentialStore>();
  std::shared_ptr<AccountServices> services = std::make_shared<AccountServices>();
  commands::CommandTable table;
  log::ScopedCapture logs;
};

}  // namespace dovize::account
