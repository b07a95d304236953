// The records takes wrote at their stop that the windows have not been told
// of yet. A take is kept from its stop, but the windows hear of its record
// when they always did: a dictation shorter than the protected length when
// its text (or its failure) is known, the voice assistant's when its request
// is recognised. A record that leaves this list is told of by its taker,
// or removed. Any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "recording/recognition_outcome.hpp"
#include "recording/services.hpp"

namespace dovize::recording {

class UntoldRecords {
 public:
  // The record `record` of take `take`, as written at its stop.
  void keep(std::uint64_t take, TakeKind kind, Record record) {
    std::lock_guard lock(mu_);
    kept_.push_back({take, kind, std::move(record)});
  }
  // The record `id` as written, when the windows were not told of it; it
  // leaves the list.
  std::optional<Record> take(const std::string& id) {
    return take_first([&](const Kept& k) { return record_id(k.record) == id; });
  }
  // The assistant record of take `take`, leaving the list.
  std::optional<Record> take_assistant(std::uint64_t take) {
    return take_first([&](const Kept& k) { return k.kind == TakeKind::assistant && k.take == take; });
  }
  // The assistant records of takes up to `take`, leaving the list: their
  // takes ended before a request was recognised.
  std::vector<Record> take_assistants_up_to(std::uint64_t take) {
    std::vector<Record> out;
    std::lock_guard lock(mu_);
    std::erase_if(kept_, [&](Kept& k) {
      if (k.kind != TakeKind::assistant || k.take > take) return false;
      out.push_back(std::move(k.record));
      return true;
    });
    return out;
  }

 private:
  struct Kept {
    std::uint64_t take;
    TakeKind kind;
    Record record;
  };
  template <class Match>
  std::optional<Record> take_first(Match match) {
    std::lock_guard lock(mu_);
    auto it = std::find_if(kept_.begin(), kept_.end(), match);
    if (it == kept_.end()) return std::nullopt;
    Record r = std::move(it->record);
    kept_.erase(it);
    return r;
  }

  std::mutex mu_;
  std::vector<Kept> kept_;
};

}  // namespace dovize::recording
