// The updater's pieces: version precedence and channels, and minisign
// signatures made by the minisign tool with a key pair made for the test.
#include "updater/release_manifest.hpp"
#include "updater/minisign.hpp"
#include "updater/version.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include <cstdlib>

namespace dovize::updater {
namespace {

namespace fs = std::filesystem;

using dovize::testing::read_file_text;
using dovize::testing::write_file_text;

// The buffer has room for the NUL sodium writes after the text, and the last resize drops it, so
// the result is the padded standard base64 and nothing more.
std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

TEST(UpdaterVersions, SemverPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Numbers compare by value, so 0.10.0 is above 0.9.9 and beta.11 above beta.2. A pre-release is
  // below its release, a shorter list of equal identifiers below a longer one, and a numeric
  // identifier below a word. Build metadata does not count.
  const Case cases[] = {
      {"0.7.6", "0.7.6", 0},
      {"0.7.7", "0.7.6", 1},
      {"0.10.0", "0.9.9", 1},
      {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-beta.11", "1.0.0-rc.1", -1},
      {"1.0.0+build.5", "1.0.0", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the sides must turn the sign, which catches a rule applied to one side only; equal
    // versions stay 0.
    EXPECT_EQ(compare_versions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
  // Each has one defect: a missing part, a "v" in front, a leading zero in the core or in a
  // numeric identifier, an empty pre-release, a character outside the allowed set, or no text at
  // all.
  for (const char* bad : {"1.0", "v1.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0-a_b", ""})
    EXPECT_FALSE(compare_versions(bad, "1.0.0")) << bad;
}

TEST(UpdaterVersions, Channels) {
  struct Case {
    bool test_plan;
    const char* version;
    const char* want;
  };
  // "beta" must be a whole identifier, in any case, and may stand in the build metadata too:
  // rc.1+beta counts, betatest does not. The test plan flag chooses beta even for a plain release.
  const Case cases[] = {
      {false, "1.2.0-beta.2", "beta"},
      {false, "1.2.0-BETA", "beta"},
      {false, "1.2.0-rc.1+beta", "beta"},
      {false, "1.2.0-betatest", "latest"},
      {false, "1.2.0-rc.1", "latest"},
      {false, "1.2.0", "latest"},
      {true, "1.2.0", "beta"},
  };
  for (const auto& c : cases) EXPECT_EQ(update_channel(c.test_plan, c.version), c.want) << c.version;
}

TEST(UpdaterManifest, ReleaseAsThePageSeesIt) {
  // The unknown key "x" is passed over, so a manifest may gain fields without breaking this
  // reader.
  auto full = json::from_text<UpdateManifest>(
      R"({"version":"0.7.7","pub_date":"2026-12-01T10:00:00.500+00:00","notes":"Fixes","url":"https://d.example/p","signature":"s","x":1})");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(update_info_json(*full).dump(), R"({"version":"0.7.7","date":"2026-12-01T10:00:00.5Z","body":"Fixes"})");
  auto bare = json::from_text<UpdateManifest>(R"({"version":"0.7.7","url":"https://d.example/p","signature":"s"})");
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_EQ(update_info_json(*bare).dump(), R"({"version":"0.7.7","date":null,"body":null})");
  EXPECT_FALSE(json::from_text<UpdateManifest>(R"({"version":"0.7.7","url":"https://d.example/p"})").ok());

  struct Case {
    const char* in;
    const char* out;  // nullptr: not a date
  };
  // Zeros at the end of the fraction go, and an empty fraction goes with its point. Another offset
  // is kept and not converted to UTC, while a zero offset is written as Z. A date without a time,
  // a month 13 or an offset with seconds gives no value.
  const Case dates[] = {
      {"2026-12-01T10:00:00Z", "2026-12-01T10:00:00Z"},
      {"2026-12-01T10:00:00.120+08:00", "2026-12-01T10:00:00.12+08:00"},
      {"2026-12-01T10:00:00.000-00:00", "2026-12-01T10:00:00Z"},
      {"2026-12-01", nullptr},
      {"2026-13-01T10:00:00Z", nullptr},
      {"2026-12-01T10:00:00+08:00:30", nullptr},
  };
  for (const auto& d : dates) {
    auto got = format_update_date(d.in);
    if (d.out)
      EXPECT_EQ(got, std::optional<std::string>(d.out)) << d.in;
    else
      EXPECT_FALSE(got) << d.in;
  }
  EXPECT_EQ(*manifest_url("https://dl.example", "beta"), "https://dl.example/linux/beta.json");
  EXPECT_FALSE(manifest_url("http://dl.example", "latest").ok());
}

// A key pair and signatures from the minisign tool.
class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sodium_init() >= 0, true);
    ASSERT_EQ(run("minisign -G -W -p " + (dir / "k.pub").string() + " -s " + (dir / "k.key").string()), 0);
    ASSERT_EQ(run("minisign -G -W -p " + (dir / "other.pub").string() + " -s " + (dir / "other.key").string()), 0);
    write_file_text(dir / "package.bin", package);
  }
  static int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }
  std::string sign(bool legacy, const std::string& key = "k") {
    // The two kinds get separate files, so one signature never overwrites the other.
    const auto sig = dir / (legacy ? "legacy.minisig" : "package.minisig");
    // -l asks for the legacy form, which signs the file itself; without it minisign signs a
    // BLAKE2b hash of the file.
    EXPECT_EQ(run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + (dir / (key + ".key")).string() + " -m " +
                  (dir / "package.bin").string() + " -x " + sig.string() + " -t 'release 0.7.7'"),
              0);
    return read_file_text(sig);
  }
  MinisignPublicKey key(const std::string& name = "k") {
    auto k = decode_public_key_file_base64(base64(read_file_text(dir / (name + ".pub"))));
    EXPECT_TRUE(k.ok()) << k.error();
    return *k;
  }
  // Returns the error of a signature that cannot be used before any bytes are fed; otherwise
  // finish() decides once all have gone in. The chunk must be above zero or the loop would not
  // advance.
  Status verify(const MinisignPublicKey& k, const std::string& signature, const std::string& bytes,
                std::size_t chunk = 4096) {
    auto v = MinisignVerifier::create(k, signature);
    if (!v.ok()) return std::move(v).take_error();
    // substr cuts the last piece short by itself: 100,003 bytes in steps of 4096 make 25 pieces,
    // the last of 1699 bytes.
    for (std::size_t i = 0; i < bytes.size(); i += chunk) v->update(std::string_view(bytes).substr(i, chunk));
    return v->finish();
  }

  testing::TempDir dir;
  std::string package = std::string(100'000, 'p') + "end";
};

TEST_F(Minisign, PrehashedAndLegacySignaturesVerifyAsTheyStream) {
  // 152 characters stand for 112 to 114 bytes, so the comment line is encoded along with the key;
  // the 42 bytes of a bare key would give only 56.
  EXPECT_EQ(base64(read_file_text(dir / "k.pub")).size(), 152u);
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string signature = sign(legacy);
    EXPECT_TRUE(verify(key(), signature, package).ok());
    // Pieces of 7 bytes fit no hash block and leave a single byte at the end, so the answer must
    // not depend on how the stream is cut.
    EXPECT_TRUE(verify(key(), signature, package, 7).ok());
    std::string changed = package;
    changed[500] ^= 1;
    EXPECT_EQ(verify(key(), signature, changed).error(), "signature verification failed");
    std::string comment = signature;
    // Both texts have 13 characters. The package still matches its signature, so the error has to
    // name the comment.
    comment.replace(comment.find("release 0.7.7"), 13, "release 9.9.9");
    EXPECT_EQ(verify(key(), comment, package).error(), "trusted comment verification failed");
  }
}

TEST_F(Minisign, AnotherKeyOrAMalformedKeyIsRefused) {
  EXPECT_EQ(verify(key(), sign(false, "other"), package).error(), "the signature was made with another key");
  std::string b64 = base64(read_file_text(dir / "k.pub"));
  EXPECT_FALSE(decode_public_key_file_base64(b64 + "\n").ok());
  // 100 characters are 25 whole groups and thus valid base64, so this one is refused for what it
  // decodes to, a key file cut off after 75 bytes. The newline above and the "*" below fail in the
  // decoding itself.
  EXPECT_FALSE(decode_public_key_file_base64(b64.substr(0, 100)).ok());
  b64[10] = '*';
  EXPECT_FALSE(decode_public_key_file_base64(b64).ok());
  EXPECT_FALSE(MinisignVerifier::create(key(), "not a signature").ok());
}

}  // namespace
}  // namespace dovize::updater
