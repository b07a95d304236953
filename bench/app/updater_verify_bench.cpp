// Verifying a 64 MiB update package with its prehashed minisign signature,
// streamed in 1 MiB chunks from one buffer (no second copy), against a plain
// streamed BLAKE2b-512 hash of the same bytes; the report's "ratio" counter
// is verify time over hash time, measured in the same run.
#include "updater/minisign.hpp"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using dovize::updater::MinisignPublicKey;
using dovize::updater::MinisignVerifier;

// The size is an exact multiple of kChunk, 64 chunks of 1048576 bytes, so the loops below pass a
// full kChunk each time. A size that is not a multiple would make the last read run past the
// buffer.
constexpr std::size_t kSize = 64u << 20;
constexpr std::size_t kChunk = 1u << 20;

// sodium_base64_ENCODED_LEN counts the terminating NUL that sodium_bin2base64 writes, so the
// string is made one longer and then cut back: 3 input bytes need 5 characters of room and leave a
// string of 4.
std::string b64(const unsigned char* data, std::size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// Makes its own key pair and signs random bytes with it, so the benchmark needs no key or package
// from disk. The secret key exists only inside the constructor; later code has the parsed public
// key and the signature text.
struct Fixture {
  std::vector<unsigned char> package = std::vector<unsigned char>(kSize);
  MinisignPublicKey key;
  std::string signature;

  Fixture() {
    if (sodium_init() < 0) std::abort();
    randombytes_buf(package.data(), package.size());
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    unsigned char key_id[8];
    randombytes_buf(key_id, sizeof key_id);
    // The key block is the two letters "Ed", the 8-byte key id and the 32-byte public key, 42
    // bytes before base64. The same id goes into the signature block below, tying the two
    // together.
    std::string pub = std::string("Ed") + std::string(reinterpret_cast<char*>(key_id), 8) +
                      std::string(reinterpret_cast<char*>(pk), sizeof pk);
    auto parsed = dovize::updater::parse_public_key_file(
        "untrusted comment: bench key\n" + b64(reinterpret_cast<const unsigned char*>(pub.data()), pub.size()) + "\n");
    if (!parsed.ok()) std::abort();
    key = *parsed;
    unsigned char digest[crypto_generichash_BYTES_MAX];
    // The signature covers this 64-byte BLAKE2b digest and not the package itself. That is the
    // prehashed form, which the "ED" in the signature block marks, as opposed to the "Ed" of the
    // key.
    crypto_generichash(digest, sizeof digest, package.data(), package.size(), nullptr, 0);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk);
    std::string sig_block = std::string("ED") + std::string(reinterpret_cast<char*>(key_id), 8) +
                            std::string(reinterpret_cast<char*>(sig), sizeof sig);
    const std::string trusted = "timestamp:0";
    // The second signature covers the 64 raw bytes of the first one followed by the trusted
    // comment's text, without its "trusted comment: " label: 64 + 11 = 75 bytes here. Both places
    // must use the same text.
    std::string global_message = std::string(reinterpret_cast<char*>(sig), sizeof sig) + trusted;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                         global_message.size(), sk);
    signature = "untrusted comment: bench\n" +
                b64(reinterpret_cast<const unsigned char*>(sig_block.data()), sig_block.size()) +
                "\ntrusted comment: " + trusted + "\n" + b64(global, sizeof global) + "\n";
  }
};

// The package is filled and signed on the first call only; both benchmarks then read the same
// bytes.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Keeps its own clock, so it can be measured while a benchmark's timer is paused.
double hash_seconds() {
  auto& f = fixture();
  const auto start = std::chrono::steady_clock::now();
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES_MAX);
  for (std::size_t at = 0; at < kSize; at += kChunk) crypto_generichash_update(&st, f.package.data() + at, kChunk);
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&st, digest, sizeof digest);
  benchmark::DoNotOptimize(digest);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Blake2b512Hash(benchmark::State& state) {
  (void)fixture();  // made before the clock runs
  for (auto _ : state) benchmark::DoNotOptimize(hash_seconds());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Blake2b512Hash)->Unit(benchmark::kMillisecond);

void BM_MinisignVerify64MiB(benchmark::State& state) {
  auto& f = fixture();
  // Both totals start at zero on each call of this function, so the ratio covers the iterations of
  // one call only.
  double verify_total = 0, hash_total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto v = MinisignVerifier::create(f.key, f.signature);
    if (!v.ok()) state.SkipWithError(v.error().c_str());
    for (std::size_t at = 0; at < kSize; at += kChunk)
      v->update(std::string_view(reinterpret_cast<const char*>(f.package.data() + at), kChunk));
    if (!v->finish().ok()) state.SkipWithError("verification failed");
    verify_total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The hash runs outside the reported time but right after each verify, so a slow spell of the
    // machine tends to touch both sums. Verifying in 120 ms against 100 ms of hashing gives a
    // ratio of 1.2.
    state.PauseTiming();
    hash_total += hash_seconds();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  state.counters["ratio"] = hash_total > 0 ? verify_total / hash_total : 0;
}
BENCHMARK(BM_MinisignVerify64MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
