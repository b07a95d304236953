/*
 * Converts mono 16-bit samples to WAV bytes and back without touching the disk, cuts long
 * recordings into chunks, and joins numbered pieces of text into one string. Both WAV directions
 * hand libsndfile the same set of callbacks, which work on a MemoryFile over a growing vector or a
 * read-only span. Splitting and joining share no state with the WAV code; the text index passed to
 * the joiner restores the order of the pieces.
 */
#include "audio/audio_utils.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cstring>

namespace dovize::audio {

namespace {

// libsndfile virtual I/O over a byte vector (writing) or a byte span (reading).
struct MemoryFile {
  // Selects the mode: when set, size and data come from this vector; when null, from the span.
  // Neither is owned, so both must outlive the SNDFILE.
  std::vector<uint8_t>* out = nullptr;
  std::span<const uint8_t> in;
  sf_count_t pos = 0;

  sf_count_t size() const { return out ? static_cast<sf_count_t>(out->size()) : static_cast<sf_count_t>(in.size()); }
  const uint8_t* data() const { return out ? out->data() : in.data(); }
};

sf_count_t mem_length(void* user) { return static_cast<MemoryFile*>(user)->size(); }

// Refuses a position before the start but allows one past the end: a read there yields 0 bytes,
// and a write fills the gap with zeros.
sf_count_t mem_seek(sf_count_t offset, int whence, void* user) {
  auto* m = static_cast<MemoryFile*>(user);
  sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : m->size();
  sf_count_t p = base + offset;
  if (p < 0) return -1;
  m->pos = p;
  return p;
}

sf_count_t mem_read(void* ptr, sf_count_t count, void* user) {
  auto* m = static_cast<MemoryFile*>(user);
  sf_count_t avail = m->size() - m->pos;
  // The inner test keeps the upper bound at 0 when pos lies past the end, where avail is negative.
  sf_count_t n = std::clamp<sf_count_t>(count, 0, avail < 0 ? 0 : avail);
  if (n > 0) std::memcpy(ptr, m->data() + m->pos, static_cast<std::size_t>(n));
  m->pos += n;
  return n;
}

sf_count_t mem_write(const void* ptr, sf_count_t count, void* user) {
  auto* m = static_cast<MemoryFile*>(user);
  if (!m->out) return 0;
  std::size_t end = static_cast<std::size_t>(m->pos + count);
  // Grows only when the write passes the end, so seeking back to patch a header overwrites bytes
  // and keeps what follows.
  if (end > m->out->size()) m->out->resize(end);
  std::memcpy(m->out->data() + m->pos, ptr, static_cast<std::size_t>(count));
  m->pos += count;
  return count;
}

sf_count_t mem_tell(void* user) { return static_cast<MemoryFile*>(user)->pos; }

SF_VIRTUAL_IO memory_io() { return SF_VIRTUAL_IO{mem_length, mem_seek, mem_read, mem_write, mem_tell}; }

// Returns the sample width for a libsndfile subtype, or 0 for one not listed, which the 16-bit
// check then rejects.
int bits_of(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
      return 8;
    case SF_FORMAT_PCM_16:
      return 16;
    case SF_FORMAT_PCM_24:
      return 24;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
      return 32;
    case SF_FORMAT_DOUBLE:
      return 64;
    default:
      return 0;
  }
}

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Trims ASCII and the common Unicode white space (U+3000, U+00A0, U+2000..U+200A).
std::string trim(const std::string& s) {
  // Returns the byte length of the white space starting at i, or 0 if there is none, so a
  // multi-byte character is skipped whole.
  auto ws_len_at = [&](std::size_t i) -> std::size_t {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (is_space(c)) return 1;
    if (c == 0xE3 && i + 2 < s.size() + 0 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        static_cast<unsigned char>(s[i + 2]) == 0x80)
      return 3;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xA0) return 2;
    return 0;
  };
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t n = ws_len_at(b);
    if (!n) break;
    b += n;
  }
  std::size_t e = s.size();
  // Going backwards, a sequence is known only by its last bytes, so whole tails are compared. The
  // e - b checks stop a match from reaching before b.
  while (e > b) {
    if (is_space(static_cast<unsigned char>(s[e - 1]))) {
      --e;
      continue;
    }
    if (e - b >= 3 && s.compare(e - 3, 3, "\xE3\x80\x80") == 0) {
      e -= 3;
      continue;
    }
    if (e - b >= 2 && s.compare(e - 2, 2, "\xC2\xA0") == 0) {
      e -= 2;
      continue;
    }
    break;
  }
  return s.substr(b, e - b);
}

bool ends_with(const std::string& s, const char* suffix) {
  std::size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

Result<std::vector<uint8_t>> samples_to_wav(std::span<const int16_t> samples, uint32_t sample_rate) {
  std::vector<uint8_t> bytes;
  MemoryFile mem;
  mem.out = &bytes;
  SF_VIRTUAL_IO io = memory_io();
  SF_INFO info{};
  info.samplerate = static_cast<int>(sample_rate);
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open_virtual(&io, SFM_WRITE, &info, &mem);
  // With no handle yet, a null argument fetches the error of the failed open.
  if (!f) return err(sf_strerror(nullptr));
  if (!samples.empty()) {
    sf_count_t n = sf_write_short(f, samples.data(), static_cast<sf_count_t>(samples.size()));
    if (n != static_cast<sf_count_t>(samples.size())) {
      // The message is copied before the close, since the handle can't be queried afterwards.
      std::string e = sf_strerror(f);
      sf_close(f);
      return err(e);
    }
  }
  // Closing finalises the header through the callbacks, so bytes is complete only after this
  // succeeds.
  if (sf_close(f) != 0) return err("Failed to finish WAV data");
  return bytes;
}

Result<DecodedWav> wav_to_samples(std::span<const uint8_t> bytes) {
  MemoryFile mem;
  mem.in = bytes;
  SF_VIRTUAL_IO io = memory_io();
  SF_INFO info{};
  SNDFILE* f = sf_open_virtual(&io, SFM_READ, &info, &mem);
  if (!f) return err(sf_strerror(nullptr));
  if ((info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_WAV && (info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_WAVEX) {
    sf_close(f);
    return err("Not a WAV file");
  }
  int bits = bits_of(info.format);
  if (bits != 16) {
    sf_close(f);
    return err("Expected 16-bit audio, got " + std::to_string(bits) + "-bit");
  }
  DecodedWav out;
  out.sample_rate = static_cast<uint32_t>(info.samplerate);
  out.channels = static_cast<uint16_t>(info.channels);
  out.bits = static_cast<uint16_t>(bits);
  // A frame holds one sample per channel, so 1000 stereo frames need room for 2000 interleaved
  // values.
  sf_count_t total = info.frames * info.channels;
  out.samples.resize(static_cast<std::size_t>(total > 0 ? total : 0));
  sf_count_t got = total > 0 ? sf_read_short(f, out.samples.data(), total) : 0;
  // Drops the unread tail when the data ends earlier than the header promised.
  out.samples.resize(static_cast<std::size_t>(got > 0 ? got : 0));
  sf_close(f);
  return out;
}

std::vector<std::vector<int16_t>> split_audio_chunks(std::span<const int16_t> samples, uint32_t chunk_seconds,
                                                     uint32_t sample_rate) {
  std::vector<std::vector<int16_t>> chunks;
  const uint64_t n = static_cast<uint32_t>(chunk_seconds * sample_rate);
  const uint64_t t = static_cast<uint32_t>(15u * sample_rate);
  // Short or empty input gives exactly one chunk, possibly empty. The n == 0 test also keeps the
  // loop below from cutting empty chunks forever.
  if (samples.size() <= n || n == 0) {
    chunks.emplace_back(samples.begin(), samples.end());
    return chunks;
  }
  std::size_t pos = 0;
  while (true) {
    std::size_t remaining = samples.size() - pos;
    // Cuts only if at least 15 seconds would remain, so a short tail stays with the last chunk.
    // With 60-second chunks at 16000 Hz, n is 960000 and t is 240000: 70 seconds stay whole, 75
    // split into 60 and 15, and 130 into 60 and 70.
    if (remaining > n && remaining >= n + t) {
      chunks.emplace_back(samples.begin() + static_cast<std::ptrdiff_t>(pos),
                          samples.begin() + static_cast<std::ptrdiff_t>(pos + n));
      pos += n;
    } else {
      break;
    }
  }
  chunks.emplace_back(samples.begin() + static_cast<std::ptrdiff_t>(pos), samples.end());
  return chunks;
}

std::string audio_utils_chunk_helper(std::vector<std::pair<int64_t, std::string>> chunks) {
  if (chunks.empty()) return {};
  // A single piece is returned as it is, without trimming.
  if (chunks.size() == 1) return chunks.front().second;
  // Pieces with equal indexes keep their incoming order.
  std::stable_sort(chunks.begin(), chunks.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string result;
  bool first = true;
  static const char* const kFullWidth[] = {"\xE3\x80\x82", "\xEF\xBC\x81", "\xEF\xBC\x9F", "\xEF\xBC\x8C",
                                           "\xEF\xBC\x9B", "\xEF\xBC\x9A", "\xE3\x80\x81"};
  for (const auto& [index, raw] : chunks) {
    std::string text = trim(raw);
    if (text.empty()) continue;
    if (first) {
      result = std::move(text);
      first = false;
      continue;
    }
    bool direct = ends_with(result, " ");
    // After one of these marks the next piece follows without a space, even if it has ASCII
    // letters.
    for (const char* mark : kFullWidth) direct = direct || ends_with(result, mark);
    if (direct) {
      result += text;
      continue;
    }
    // Only the incoming piece decides: "Hello" and "world" give "Hello world", while a piece with
    // no ASCII letter is appended directly.
    bool has_ascii_letter =
        std::any_of(text.begin(), text.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
    if (result.back() != '\n' && has_ascii_letter) result += ' ';
    result += text;
  }
  return result;
}

}  // namespace dovize::audio
