// The update commands against a loopback HTTPS download host that trusts
// nothing but a CA made for the test, with releases signed by the minisign
// tool under a key pair made for the test; the page's events and the
// opened folder as the headless shell records them.
#include "updater/commands.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "config/app_config.hpp"
#include "core/log.hpp"
#include "peers/update_host.hpp"
#include "peers/http_server.hpp"
#include "platform/fake/headless_shell.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace dovize::updater {
namespace {

namespace fs = std::filesystem;
using platform::RecordedEvent;
using testing::UpdateHost;

using dovize::testing::read_file_text;

// The encoded length macro counts the closing NUL and sodium writes one, so the last character is
// cut off again: 3 bytes give a buffer of 5 and a string of 4. Empty input ends as an empty
// string.
std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// Gives 0 only when the shell ran and the command succeeded, so callers compare with 0. The tool's
// own output is thrown away. The text is read by a shell, so paths put into it must hold no spaces
// or shell characters.
int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Bytes that are not all alike, over several parts of the host.
std::string package_bytes(std::size_t n, char salt) {
  std::string out(n, '\0');
  // 131 is odd, so the pattern runs through all 256 byte values before it repeats; with salt 1 it
  // starts 1, 132, 7. Another salt gives other contents of the same length, which lets a test tell
  // two packages apart.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + salt) & 0xFF);
  return out;
}

// Each test gets its own home, key pairs, CA and download host. The commands run through the same
// table and app handle a page call would need, while the test keeps shared pointers to the slot,
// the settings and the shell, so it can look at or change what the handlers work on.
class UpdateCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init gives 0 the first time, 1 when already initialised and -1 on failure, so a later
    // test in the same process must accept 1 as well.
    ASSERT_GE(sodium_init(), 0);
    // -W makes secret keys without a password, so neither this step nor the later signing waits
    // for input. "k" is the key the settings will name; "other" is just as valid but unknown to
    // the updater.
    for (const char* name : {"k", "other"})
      ASSERT_EQ(run("minisign -G -W -p " + (keys / (std::string(name) + ".pub")).string() + " -s " +
                    (keys / (std::string(name) + ".key")).string()),
                0);
    state->replace_config(config::default_app_config());
    app.manage(state);
    app.manage(pending);
    // The handlers look at these settings on each call, not only at registration: tests change the
    // host, key or CA file later and the next call already behaves accordingly.
    settings->download_host = host.base();
    // The setting holds the base64 of the whole .pub file, its comment line included, not just the
    // key line within it.
    settings->public_key = base64(read_file_text(keys / "k.pub"));
    settings->ca_file = ca.ca_file();
    app.manage(settings);
    register_commands(table);
  }

  // Runs the handler on the calling thread and returns when it is done, with an empty argument
  // object. An unknown name comes back as an error result, so a misspelt command shows up in the
  // test's own expectation.
  Result<Json> call(const std::string& name) {
    const auto* entry = table.find(name);
    if (!entry) return err("no command " + name);
    commands::CommandContext ctx(app, name, "main", Json::object(), kUnlimitedRead);
    return entry->handler(ctx);
  }

  // The minisign signature file of `bytes`; its trusted comment names the
  // release's version.
  std::string sign(const std::string& bytes, const std::string& key = "k", const std::string& version = "9.9.9") {
    // The fields of the trusted comment are parted by tabs, and the version field is the one the
    // updater compares with the manifest. The default fits the 9.9.9 that most tests publish; any
    // other version must be passed here too, or the check refuses the manifest.
    return sign_with_comment(bytes, key, "timestamp:1764583200\tfile:Dovize.tar.gz\tversion:" + version);
  }
  std::string sign_with_comment(const std::string& bytes, const std::string& key, const std::string& comment) {
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // minisign reads the file.
    std::ofstream(keys / "package.bin", std::ios::binary) << bytes;
    const auto sig = keys / "package.minisig";
    // Each call writes to the same path. Removing the earlier signature keeps a failed run from
    // handing back the one made for the previous call. A missing file is no error here.
    fs::remove(sig);
    // The comment passes through the shell and printf, so it must hold no single quote, percent
    // sign or stray backslash, which would change the text that gets signed.
    EXPECT_EQ(run("minisign -S -s " + (keys / (key + ".key")).string() + " -m " + (keys / "package.bin").string() +
                  " -x " + sig.string() + " -t \"$(printf '" + comment + "')\""),
              0);
    return read_file_text(sig);
  }

  // A manifest text offering `version` with `signature`.
  static std::string manifest(const std::string& version, const std::string& signature) {
    // Leaves out date and notes, which are optional. The package address leads nowhere, so this
    // form suits tests that only check; one that goes on to install needs publish().
    Json m = Json::object();
    m["version"] = version;
    m["url"] = "https://x.example/p";
    m["signature"] = signature;
    return m.dump();
  }

  // A manifest on `channel` offering `version`, its package at /pkg/<name>.
  void publish(const std::string& version, const std::string& bytes, const std::string& signature,
               UpdateHost::File package = {}, const std::string& channel = "latest",
               const std::string& name = "Dovize-9.9.9.tar.gz") {
    package.body = bytes;
    // The package is put up before the manifest that points to it. Putting a path again replaces
    // what it served, which is how tests later swap in a failure or a redirect.
    host.put("/pkg/" + name, package);
    Json m = Json::object();
    m["version"] = version;
    m["pub_date"] = "2026-12-01T10:00:00.000Z";
    m["notes"] = "Faster start";
    m["url"] = host.url("/pkg/" + name);
    // The signature is taken as given and not made from the bytes, so a caller can serve a package
    // that does not match it.
    m["signature"] = signature;
    host.put("/linux/" + channel + ".json", {200, m.dump(), true, "application/json", nullptr});
  }

  // Keeps the order in which the shell recorded the events and drops those of other names.
  std::vector<RecordedEvent> progress_events() const {
    std::vector<RecordedEvent> out;
    for (auto& e : shell->events())
      if (e.event == "update-download-progress") out.push_back(e);
    return out;
  }
  fs::path updates() const { return home.data_dir() / "updates"; }
  std::vector<std::string> files_in_updates() const {
    std::vector<std::string> out;
    // With the error code a missing folder yields an empty list instead of an exception, so
    // "nothing kept" holds whether or not the folder was ever created.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(updates(), ec)) out.push_back(e.path().filename().string());
    return out;
  }

  // Members are built from top to bottom and destroyed in reverse: the host takes the CA and the
  // app handle takes the shell, so those pairs must keep their order.
  testing::IsolatedHome home;
  testing::TempDir keys;
  testing::TestCa ca;
  testing::UpdateHost host{ca};
  std::shared_ptr<platform::HeadlessShell> shell = std::make_shared<platform::HeadlessShell>();
  platform::AppHandle app{shell};
  std::shared_ptr<config::AppState> state = config::AppState::create();
  std::shared_ptr<updater::PendingUpdateSlot> pending = std::make_shared<updater::PendingUpdateSlot>();
  std::shared_ptr<UpdaterSettings> settings = std::make_shared<UpdaterSettings>();
  commands::CommandTable table;
  log::ScopedCapture logs;
};

TEST_F(UpdateCommands, CheckReportsTheReleaseOfTheChannelAndKeepsIt) {
  const std::string bytes = package_bytes(1000, 1);
  publish("9.9.9", bytes, sign(bytes));
  auto info = call("check_for_update");
  ASSERT_TRUE(info.ok()) << info.error();
  // Compared as text, so the order of the keys counts too. The date loses its empty fraction:
  // 10:00:00.000Z becomes 10:00:00Z.
  EXPECT_EQ(info->dump(), R"({"version":"9.9.9","date":"2026-12-01T10:00:00Z","body":"Faster start"})");
  ASSERT_TRUE(pending->update);
  EXPECT_EQ(pending->update->version, "9.9.9");
  // One request in all: a check reads the manifest and leaves the package alone until an install
  // asks for it.
  auto got = host.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/linux/latest.json");
  EXPECT_EQ(got[0].header("referer"), host.base());
  EXPECT_TRUE(
      logs.contains("[Updater] Checking for updates: channel=latest, endpoint=" + host.url("/linux/latest.json")));
  EXPECT_TRUE(logs.contains("[Updater] New version found: 9.9.9"));

  // "Auto-update to beta" reads the beta manifest; one without date and
  // notes still has both keys.
  state->config->with([](config::AppConfig& c) { c.test_plan = true; });
  // The slot still holds 9.9.9 from the first check, so this also shows that a newer find replaces
  // the release already kept.
  host.put("/linux/beta.json",
           {200, manifest("10.0.0-beta.1", sign(bytes, "k", "10.0.0-beta.1")), true, "application/json", nullptr});
  info = call("check_for_update");
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->dump(), R"({"version":"10.0.0-beta.1","date":null,"body":null})");
  EXPECT_EQ(host.requests().back().target, "/linux/beta.json");
  EXPECT_EQ(pending->update->version, "10.0.0-beta.1");
}

TEST_F(UpdateCommands, NoNewerReleaseEmptiesTheSlotAndAFailedCheckLeavesIt) {
  const std::string bytes = package_bytes(1000, 2);
  publish("9.9.9", bytes, sign(bytes));
  ASSERT_TRUE(call("check_for_update").ok());
  ASSERT_TRUE(pending->update);

  struct Case {
    unsigned status;
    std::string body;
    std::string logged;
  };
  // The page gets the same sentence for each of these; only the log tells them apart. The second
  // case lacks url and signature, the third has all the fields but a version with a leading "v",
  // which is not semver.
  const Case failures[] = {
      {404, "gone", "[Updater] Update check network error: HTTP 404 Not Found"},
      {200, "{\"version\":\"9.9.9\"}", "[Updater] Update check network error: invalid manifest: "},
      {200, R"({"version":"v10","url":"https://x.example/p","signature":"s"})",
       "[Updater] Update check network error: invalid version in the manifest: \"v10\""},
  };
  for (const auto& f : failures) {
    host.put("/linux/latest.json", {f.status, f.body, true, "application/json", nullptr});
    EXPECT_EQ(call("check_for_update").error(), "Failed to check for updates. Check your network and try again");
    EXPECT_TRUE(logs.contains(f.logged)) << f.logged;
    // An error says nothing about whether a newer release exists, so the one found earlier stays
    // installable.
    ASSERT_TRUE(pending->update) << f.body;
  }

  // Build metadata has no part in precedence, so 0.7.6+build.9 ranks equal to 0.7.6 and is not
  // offered. Each version is signed under its own name, as a mismatch would end in an error and
  // not in the null expected here.
  for (const char* same_or_older : {"0.7.6", "0.7.6+build.9", "0.1.0"}) {
    host.put("/linux/latest.json",
             {200, manifest(same_or_older, sign(bytes, "k", same_or_older)), true, "application/json", nullptr});
    auto none = call("check_for_update");
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_TRUE(none->is_null());
    // The first turn empties the slot; the other two show that it stays empty.
    EXPECT_FALSE(pending->update);
  }
  EXPECT_TRUE(logs.contains("[Updater] Already on the latest version"));
  // With nothing in the slot the install has no address or signature to work with and ends with
  // its own message, not the one about the network.
  EXPECT_EQ(call("download_and_install_update").error(), "No pending update to install");
}

// The manifest is not signed: a newer version in it counts only as the
// signature's trusted comment names it, so an old signed package cannot be
// offered as a new release.
TEST_F(UpdateCommands, OnlyTheSignedVersionCounts) {
  const std::string bytes = package_bytes(1000, 6);
  struct Case {
    const char* what;
    std::string body;
    std::string logged;
  };
  // Each manifest claims a version that would be news, so a refusal can only come from the
  // signature or its comment. The package is never fetched here: minisign signs the trusted
  // comment together with the signature, which lets the check judge the comment without the
  // package bytes.
  const Case cases[] = {
      {"an old package announced as new", manifest("99.0.0", sign(bytes, "k", "0.1.0")),
       "[Updater] Update check network error: the manifest's version \"99.0.0\" is not the signed version \"0.1.0\""},
      {"a comment without a version", manifest("9.9.9", sign_with_comment(bytes, "k", "Dovize release 9.9.9")),
       "[Updater] Update check network error: the manifest's signature names no version"},
      {"another key", manifest("9.9.9", sign(bytes, "other")),
       "[Updater] Update check network error: invalid signature in the manifest: the signature was made with another "
       "key"},
      {"an altered comment",
       [&] {
         // "version:9.9.8" is 13 characters long and so is its replacement, so only one digit
         // changes. The signature over the package stays valid; the one over the comment no longer
         // fits.
         std::string s = sign(bytes, "k", "9.9.8");
         s.replace(s.find("version:9.9.8"), 13, "version:9.9.9");
         return manifest("9.9.9", s);
       }(),
       "[Updater] Update check network error: invalid signature in the manifest: trusted comment verification failed"},
      {"no signature", manifest("9.9.9", "s"),
       "[Updater] Update check network error: invalid signature in the manifest: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host.put("/linux/latest.json", {200, c.body, true, "application/json", nullptr});
    EXPECT_EQ(call("check_for_update").error(), "Failed to check for updates. Check your network and try again");
    EXPECT_TRUE(logs.contains(c.logged)) << c.logged;
    // The slot is empty from the start, so a refused manifest must not have put anything into it.
    EXPECT_FALSE(pending->update);
  }
  // A signed older release is no update, whatever the manifest's own claim.
  host.put("/linux/latest.json",
           {200, manifest("0.1.0", sign(bytes, "k", "0.1.0")), true, "application/json", nullptr});
  // Key, comment and claimed version agree here, so this is a sound answer of "nothing newer":
  // null and no error.
  auto none = call("check_for_update");
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none->is_null());
}

TEST_F(UpdateCommands, AVerifiedPackageIsKeptPrivatelyAndItsFolderOpened) {
  for (bool with_length : {true, false}) {
    SCOPED_TRACE(with_length ? "with Content-Length" : "chunked");
    // A new shell starts with no recorded events or opened folders, so each turn counts only its
    // own. State, slot, settings and the updates folder carry over from the first turn.
    shell = std::make_shared<platform::HeadlessShell>();
    app = platform::AppHandle{shell};
    app.manage(state);
    app.manage(pending);
    app.manage(settings);
    // Three full parts and a short one make the download arrive in several pieces. The salts
    // differ, so in the second turn the file can only match if the package kept under the same
    // name was replaced.
    const std::string bytes = package_bytes(3 * UpdateHost::kPart + 123, with_length ? 3 : 4);
    publish("9.9.9", bytes, sign(bytes), UpdateHost::File{200, "", with_length});
    ASSERT_TRUE(call("check_for_update").ok());
    auto done = call("download_and_install_update");
    ASSERT_TRUE(done.ok()) << done.error();
    // ordered_json keeps the keys as written, so the comparison of the two texts also fixes the
    // order folder, opened, reason.
    EXPECT_EQ(done->dump(),
              nlohmann::ordered_json({{"folder", updates().string()}, {"opened", true}, {"reason", nullptr}}).dump());
    // A finished install uses the release up; another install needs a new check first.
    EXPECT_FALSE(pending->update);

    const fs::path kept = updates() / "Dovize-9.9.9.tar.gz";
    EXPECT_EQ(read_file_text(kept), bytes);
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so those must be clear as
    // well. Only the owner may read the package or enter the folder.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(updates().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The single name also shows that no temporary file of the download is left beside the
    // package.
    EXPECT_EQ(files_in_updates(), std::vector<std::string>{"Dovize-9.9.9.tar.gz"});
    EXPECT_EQ(shell->opened_paths(), std::vector<std::string>{updates().string()});
    EXPECT_TRUE(logs.contains("[Updater] Starting update download: v9.9.9"));
    EXPECT_TRUE(logs.contains("[Updater] Update downloaded and verified: " + kept.string()));

    auto events = progress_events();
    ASSERT_FALSE(events.empty());
    std::size_t sum = 0;
    // chunkLength is the size of one piece, not a running total, so the pieces must add up to the
    // package. contentLength repeats the full size in each event, or is null when the host sends
    // no length.
    for (const auto& e : events) {
      EXPECT_EQ(e.to, "*");
      ASSERT_EQ(e.payload.size(), 2u);
      EXPECT_EQ(e.payload.begin().key(), "chunkLength");
      sum += e.payload["chunkLength"].get<std::size_t>();
      if (with_length)
        EXPECT_EQ(e.payload["contentLength"], bytes.size());
      else
        EXPECT_TRUE(e.payload["contentLength"].is_null());
    }
    EXPECT_EQ(sum, bytes.size());
  }
}

// A folder that does not open (no file manager) leaves the package kept and
// the download done; the answer says the folder did not open, why, and where
// it is.
TEST_F(UpdateCommands, AKeptPackageWhoseFolderDoesNotOpenSaysSo) {
  const std::string bytes = package_bytes(UpdateHost::kPart + 5, 1);
  publish("9.9.9", bytes, sign(bytes), UpdateHost::File{200, "", true});
  // The shell's message comes back inside the reason, after the folder's path, and the log carries
  // the same text.
  shell->fail_open("No application is registered as handling this file");
  ASSERT_TRUE(call("check_for_update").ok());
  // The result is still a success, since the package was verified and kept before the folder is
  // opened; only the "opened" field reports the trouble.
  auto done = call("download_and_install_update");
  ASSERT_TRUE(done.ok()) << done.error();
  const std::string reason =
      updates().string() + " could not be opened: No application is registered as handling this file";
  EXPECT_EQ(done->dump(),
            nlohmann::ordered_json({{"folder", updates().string()}, {"opened", false}, {"reason", reason}}).dump());
  EXPECT_EQ(read_file_text(updates() / "Dovize-9.9.9.tar.gz"), bytes);
  EXPECT_TRUE(logs.contains("[Updater] Failed to open the updates folder: " + reason));
}

TEST_F(UpdateCommands, APackageThatFailsVerificationIsNotKeptAndTheUpdateStaysPending) {
  const std::string bytes = package_bytes(2 * UpdateHost::kPart, 5);
  std::string altered = bytes;
  // Flips one bit in the second part. The length stays the same, so nothing but the signature over
  // the whole package can show the change.
  altered[UpdateHost::kPart + 7] ^= 1;
  struct Case {
    const char* what;
    std::string served;
    std::string signature;
    std::string logged;
  };
  const Case cases[] = {
      // Another key's signature or none at all is refused by the check already.
      {"altered", altered, sign(bytes), "signature verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    publish("9.9.9", c.served, c.signature);
    ASSERT_TRUE(call("check_for_update").ok());
    EXPECT_EQ(call("download_and_install_update").error(),
              "Failed to download the update. Check your network and try again");
    EXPECT_TRUE(logs.contains(c.logged));
    ASSERT_TRUE(pending->update);
    // The bytes were written while they arrived, so a failed verification has to take the file
    // away again, and the folder is not opened.
    EXPECT_TRUE(files_in_updates().empty());
    EXPECT_TRUE(shell->opened_paths().empty());
  }
  // A host failing the package: the release stays pending, and the next
  // install downloads it again without a check between.
  publish("9.9.9", bytes, sign(bytes));
  ASSERT_TRUE(call("check_for_update").ok());
  host.put("/pkg/Dovize-9.9.9.tar.gz", {503, "busy", true, "text/plain", nullptr});
  EXPECT_EQ(call("download_and_install_update").error(),
            "Failed to download the update. Check your network and try again");
  EXPECT_TRUE(logs.contains("[Updater] Failed to download update: HTTP 503 Service Unavailable"));
  EXPECT_TRUE(files_in_updates().empty());
  // Counted after the failed try, so the single request expected below is the package alone and no
  // manifest was read again.
  const std::size_t before = host.requests().size();
  host.put("/pkg/Dovize-9.9.9.tar.gz", {200, bytes, true, "application/octet-stream", nullptr});
  auto again = call("download_and_install_update");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(read_file_text(updates() / "Dovize-9.9.9.tar.gz"), bytes);
  ASSERT_EQ(host.requests().size(), before + 1);
  EXPECT_EQ(host.requests().back().target, "/pkg/Dovize-9.9.9.tar.gz");
}

TEST_F(UpdateCommands, OnlyHttpsAndOnlyTrustedHostsAreSpokenTo) {
  const std::string bytes = package_bytes(100, 6);
  publish("9.9.9", bytes, sign(bytes));

  // A plain-http package address in a manifest.
  ASSERT_TRUE(call("check_for_update").ok());
  // Changed in the slot itself, because the install takes the address from there. The log line
  // names the scheme as the cause, so the refusal does not come from a failed connection.
  pending->update->url = "http://127.0.0.1:1/pkg/Dovize-9.9.9.tar.gz";
  EXPECT_EQ(call("download_and_install_update").error(),
            "Failed to download the update. Check your network and try again");
  EXPECT_TRUE(logs.contains("is not an https URL"));
  ASSERT_TRUE(pending->update);

  // A redirect from the https host to plain http is not followed.
  testing::HttpServer plain([&](const testing::ReceivedRequest&) { return testing::Reply{200, bytes}; });
  // Checking again replaces the altered address with the https one from the published manifest.
  ASSERT_TRUE(call("check_for_update").ok());
  host.put("/pkg/Dovize-9.9.9.tar.gz",
           {302, "", true, "text/plain", nullptr, {{"Location", plain.url("/pkg/Dovize-9.9.9.tar.gz")}}});
  EXPECT_EQ(call("download_and_install_update").error(),
            "Failed to download the update. Check your network and try again");
  // The plain server would have served the right bytes, so an empty request list is the proof that
  // the redirect was not followed.
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_TRUE(files_in_updates().empty());

  // Neither of the next two checks may reach the host: one fails on its address, the other on its
  // key, both before a request is made.
  const std::size_t before = host.requests().size();
  // A plain-http download host.
  settings->download_host = "http://127.0.0.1:1";
  EXPECT_EQ(call("check_for_update").error(), "Failed to check for updates");
  EXPECT_TRUE(logs.contains("[Updater] Failed to parse update URL: "));

  // A public key that does not decode.
  settings->download_host = host.base();
  settings->public_key = "not base64";
  EXPECT_EQ(call("check_for_update").error(), "Failed to check for updates. Please try again later");
  EXPECT_TRUE(logs.contains("[Updater] Failed to build updater: "));
  EXPECT_EQ(host.requests().size(), before);

  // Without the test CA the host's certificate is not trusted.
  settings->public_key = base64(read_file_text(keys / "k.pub"));
  settings->ca_file.clear();
  EXPECT_EQ(call("check_for_update").error(), "Failed to check for updates. Check your network and try again");
  // The release from the check before the redirect is still there: neither a failed install nor
  // three failed checks removed it.
  ASSERT_TRUE(pending->update);
}

TEST_F(UpdateCommands, ASecondInstallDuringADownloadFindsNothingAndACheckMeanwhileWins) {
  const std::string bytes = package_bytes(3 * UpdateHost::kPart, 7);
  // The gate holds the package response back, so the download stays unfinished for as long as the
  // test needs it to.
  auto gate = std::make_shared<testing::Gate>();
  // Served with a signature of other bytes: this download will fail.
  publish("9.9.9", bytes, sign(bytes + "x"), UpdateHost::File{200, "", true, "application/octet-stream", gate});
  ASSERT_TRUE(call("check_for_update").ok());
  const std::size_t before = host.requests().size();
  // The async policy gives the install a thread of its own, so this thread can go on calling
  // commands meanwhile.
  auto first = std::async(std::launch::async, [&] { return call("download_and_install_update"); });
  // Once the host has seen the package request, the first install has taken the release out of the
  // slot, and the calls below meet a running download.
  ASSERT_TRUE(host.wait_for_requests(before + 1));

  EXPECT_EQ(call("download_and_install_update").error(), "No pending update to install");
  // The running download's temporary file is held: a start-up clean-up leaves it.
  ASSERT_EQ(files_in_updates().size(), 1u);
  remove_interrupted_downloads(home.data_dir());
  EXPECT_EQ(files_in_updates().size(), 1u);
  // A check while the download runs fills the slot with its own release.
  host.put("/linux/latest.json",
           {200, manifest("9.9.10", sign(bytes, "k", "9.9.10")), true, "application/json", nullptr});
  ASSERT_TRUE(call("check_for_update").ok());
  // Must come before get(), which waits for the download to end.
  gate->open();
  EXPECT_EQ(first.get().error(), "Failed to download the update. Check your network and try again");
  // A failed install puts its release back only into an empty slot. Here 9.9.10 arrived in the
  // meantime, so 9.9.9 is dropped and does not overwrite it.
  ASSERT_TRUE(pending->update);
  EXPECT_EQ(pending->update->version, "9.9.10");
}

TEST(UpdatePackageNames, PlainNamesOnly) {
  struct Case {
    const char* url;
    const char* version;
    const char* want;
  };
  // The name is the last part of the path without its query. An empty one, one that starts with a
  // dot or one with percent escapes gives way to a name built from the version, and a version with
  // a slash in it is left out too, so no name can lead out of the folder.
  const Case cases[] = {
      {"https://d.example/r/Dovize-1.0.0.tar.gz?sig=1", "1.0.0", "Dovize-1.0.0.tar.gz"},
      {"https://d.example/r/..", "1.0.0", "Dovize-1.0.0.update"},
      {"https://d.example/r/%2e%2e%2fx", "1.0.0", "Dovize-1.0.0.update"},
      {"https://d.example/r/", "1.0.0", "Dovize-1.0.0.update"},
      {"https://d.example/r/.hidden", "1.0.0", "Dovize-1.0.0.update"},
      {"https://d.example/r/", "1.0/../x", "Dovize.update"},
  };
  for (const auto& c : cases) {
    UpdateManifest m;
    m.url = c.url;
    m.version = c.version;
    EXPECT_EQ(package_file_name(m), c.want) << c.url;
  }
}

}  // namespace
}  // namespace dovize::updater
