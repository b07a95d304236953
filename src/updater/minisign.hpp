// minisign signatures on libsodium: the public key built into the program
// (the base64 form of the whole public-key file), and a verifier that takes
// the package as it streams in. Prehashed ("ED", BLAKE2b-512) and legacy
// ("Ed") signatures are both accepted; the key id and the trusted comment's
// signature are checked as well.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace dovize::updater {

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// From the base64 text of the public-key file (decoded strictly), or from
// the file's text itself.
Result<MinisignPublicKey> decode_public_key_file_base64(std::string_view base64_of_file);
Result<MinisignPublicKey> parse_public_key_file(std::string_view file_text);

// The trusted comment of a signature file once its own signature (made over
// the package signature and the comment) checks out with `key`; the package
// itself is not needed for it.
Result<std::string> verified_trusted_comment(const MinisignPublicKey& key, std::string_view signature_file);

// The version a trusted comment names: its field "version:<version>", fields
// separated by tabs or spaces; nothing when it names none.
std::optional<std::string> trusted_comment_version(std::string_view comment);

class MinisignVerifier {
 public:
  // `signature_file` is the text of the .minisig file.
  static Result<MinisignVerifier> create(const MinisignPublicKey& key, std::string_view signature_file);
  MinisignVerifier(MinisignVerifier&&) noexcept;
  MinisignVerifier& operator=(MinisignVerifier&&) noexcept;
  ~MinisignVerifier();

  void update(std::string_view chunk);
  // The trusted comment, once its signature checks out.
  Result<std::string> trusted_comment() const;
  // Checks the signature over everything given to update().
  Status finish();

 private:
  struct State;
  explicit MinisignVerifier(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace dovize::updater
