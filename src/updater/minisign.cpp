/*
 * Parses minisign key and signature texts and checks two Ed25519 signatures with one public key:
 * one over the package, one over the package signature joined to the trusted comment. create()
 * refuses a malformed signature file, or one made with another key, before a byte of the package
 * is needed, and fills the State that the other methods share. After that, update() takes the
 * package in order and finish() gives the verdict. trusted_comment() needs nothing but what
 * create() stored, which is how verified_trusted_comment() works without a package.
 */
#include "updater/minisign.hpp"

#include "core/base64.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace dovize::updater {

namespace {

// sodium_init() has to run before other libsodium functions; calling it again is harmless, as it
// then returns 1 and is negative only on failure. create() passes through here before it hashes,
// so no verifier exists without it.
Result<std::vector<unsigned char>> base64_strict(std::string_view text) {
  if (sodium_init() < 0) return err("libsodium could not start");
  auto bytes = base64_decode(text);
  if (!bytes) return err("invalid base64");
  return std::vector<unsigned char>(bytes->begin(), bytes->end());
}

// The lines of a minisign file: comment lines and base64 lines alternate.
std::vector<std::string_view> lines_of(std::string_view text) {
  // "a\r\nb\n" gives "a" and "b": the CR is dropped, and so are empty lines at the end, which lets
  // the callers demand an exact line count. Empty lines elsewhere are kept and counted. The views
  // point into `text`, which must outlive them.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

Result<MinisignPublicKey> parse_public_key_file(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() != 2 || lines[0].substr(0, kUntrusted.size()) != kUntrusted) return err("invalid public key file");
  auto raw = base64_strict(lines[1]);
  if (!raw.ok()) return err("invalid public key: " + raw.error());
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42; the copies below rely on that exact
  // size.
  if (raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return err("invalid public key");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<MinisignPublicKey> decode_public_key_file_base64(std::string_view base64_of_file) {
  auto file = base64_strict(base64_of_file);
  if (!file.ok()) return err("invalid public key: " + file.error());
  return parse_public_key_file(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

// `prehashed` decides whether update() feeds `hash` or `message`. A legacy package is therefore
// held in memory whole until finish().
struct MinisignVerifier::State {
  MinisignPublicKey key;
  bool prehashed = true;
  std::array<unsigned char, 64> signature{};
  std::array<unsigned char, 64> global_signature{};
  std::string trusted_comment;
  crypto_generichash_state hash{};
  std::string message;  // legacy signatures only: they sign the whole message
};

MinisignVerifier::MinisignVerifier(std::unique_ptr<State> state) : state_(std::move(state)) {}
MinisignVerifier::MinisignVerifier(MinisignVerifier&&) noexcept = default;
MinisignVerifier& MinisignVerifier::operator=(MinisignVerifier&&) noexcept = default;
MinisignVerifier::~MinisignVerifier() = default;

Result<MinisignVerifier> MinisignVerifier::create(const MinisignPublicKey& key, std::string_view signature_file) {
  auto lines = lines_of(signature_file);
  if (lines.size() != 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
      lines[2].substr(0, kTrusted.size()) != kTrusted)
    return err("invalid signature file");
  auto sig = base64_strict(lines[1]);
  // 74 is 2 bytes of algorithm, 8 of key id and 64 of signature, the offsets used below.
  if (!sig.ok() || sig->size() != 74) return err("invalid signature");
  auto global = base64_strict(lines[3]);
  if (!global.ok() || global->size() != 64) return err("invalid trusted comment signature");
  auto state = std::make_unique<State>();
  state->key = key;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'D')
    state->prehashed = true;
  else if ((*sig)[0] == 'E' && (*sig)[1] == 'd')
    state->prehashed = false;
  else
    return err("unsupported signature algorithm");
  // This gives an early and clear answer for a wrong key; the proof itself lies in the signature
  // checks.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) return err("the signature was made with another key");
  std::memcpy(state->signature.data(), sig->data() + 10, 64);
  std::memcpy(state->global_signature.data(), global->data(), 64);
  state->trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  // The digest length chosen here must match the one finish() asks for.
  if (state->prehashed) crypto_generichash_init(&state->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
  return MinisignVerifier(std::move(state));
}

void MinisignVerifier::update(std::string_view chunk) {
  if (state_->prehashed)
    crypto_generichash_update(&state_->hash, reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
  else
    state_->message.append(chunk);
}

Status MinisignVerifier::finish() {
  State& s = *state_;
  int rc;
  if (s.prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    // This ends the hash state, so finish() is meant for one call, after the last update().
    crypto_generichash_final(&s.hash, digest, sizeof digest);
    rc = crypto_sign_verify_detached(s.signature.data(), digest, sizeof digest, s.key.key.data());
  } else {
    rc = crypto_sign_verify_detached(s.signature.data(), reinterpret_cast<const unsigned char*>(s.message.data()),
                                     s.message.size(), s.key.key.data());
  }
  if (rc != 0) return err("signature verification failed");
  // A good package signature is not enough: the comment has to check out too, so success covers
  // both.
  auto comment = trusted_comment();
  if (!comment.ok()) return std::move(comment).take_error();
  return {};
}

Result<std::string> MinisignVerifier::trusted_comment() const {
  const State& s = *state_;
  // The signed bytes are the 64 raw signature bytes followed by the comment without its prefix.
  // That ties the comment to this one package signature.
  std::string global(reinterpret_cast<const char*>(s.signature.data()), s.signature.size());
  global += s.trusted_comment;
  if (crypto_sign_verify_detached(s.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), s.key.key.data()) != 0)
    return err("trusted comment verification failed");
  return s.trusted_comment;
}

Result<std::string> verified_trusted_comment(const MinisignPublicKey& key, std::string_view signature_file) {
  auto verifier = MinisignVerifier::create(key, signature_file);
  if (!verifier.ok()) return std::move(verifier).take_error();
  return verifier->trusted_comment();
}

std::optional<std::string> trusted_comment_version(std::string_view comment) {
  constexpr std::string_view kField = "version:";
  std::size_t at = 0;
  while (at < comment.size()) {
    // For "timestamp:5 version:1.2.3" the first field ends at 11, `at` moves to 12 and the second
    // field yields "1.2.3". min() turns the npos of the last field into the text's length. An
    // empty "version:" is passed over, and the first one with a value wins.
    const std::size_t end = std::min(comment.find_first_of(" \t", at), comment.size());
    const std::string_view field = comment.substr(at, end - at);
    if (field.starts_with(kField) && field.size() > kField.size()) return std::string(field.substr(kField.size()));
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace dovize::updater
