// The records takes write at their stop. A take is kept from its stop: the
// stop collects its audio and writes its record before it is recognised,
// and a program that ends waits for the stops under way (`Keeping`). The
// windows hear of a record when they always did: a dictation shorter than
// the protected length when its text (or its failure) is known, the voice
// assistant's when its request is recognised; until then it is untold. A
// record that leaves the untold list is told of by its taker, or removed.
// Any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "recording/recognition_outcome.hpp"
#include "recording/services.hpp"

namespace dovize::recording {

class TakeRecords {
 public:
  // Held by a stop from its acceptance until it has kept its take (or
  // ended without one).
  class Keeping {
   public:
    explicit Keeping(TakeRecords& records) : records_(&records) {
      std::lock_guard lock(records_->mu_);
      ++records_->keeping_;
    }
    Keeping(Keeping&& other) noexcept : records_(std::exchange(other.records_, nullptr)) {}
    Keeping& operator=(Keeping&&) = delete;
    ~Keeping() {
      if (!records_) return;
      {
        std::lock_guard lock(records_->mu_);
        --records_->keeping_;
      }
      records_->kept_cv_.notify_all();
    }

   private:
    TakeRecords* records_;
  };
  // Waits at most `limit` until no stop is keeping its take; false when
  // one still is.
  bool wait_kept(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return kept_cv_.wait_for(lock, limit, [&] { return keeping_ == 0; });
  }

  // The record `record` of take `take`, as written at its stop, untold.
  void keep_untold(std::uint64_t take, TakeKind kind, Record record) {
    std::lock_guard lock(mu_);
    untold_.push_back({take, kind, std::move(record)});
  }
  // The untold record `id` as written; it leaves the list.
  std::optional<Record> take_untold(const std::string& id) {
    return take_first([&](const Untold& u) { return record_id(u.record) == id; });
  }
  // The untold assistant record of take `take`, leaving the list.
  std::optional<Record> take_untold_assistant(std::uint64_t take) {
    return take_first([&](const Untold& u) { return u.kind == TakeKind::assistant && u.take == take; });
  }
  // The untold assistant records of takes up to `take`, leaving the list:
  // their takes ended before a request was recognised.
  std::vector<Record> take_untold_assistants_up_to(std::uint64_t take) {
    std::vector<Record> out;
    std::lock_guard lock(mu_);
    std::erase_if(untold_, [&](Untold& u) {
      if (u.kind != TakeKind::assistant || u.take > take) return false;
      out.push_back(std::move(u.record));
      return true;
    });
    return out;
  }

 private:
  struct Untold {
    std::uint64_t take;
    TakeKind kind;
    Record record;
  };
  template <class Match>
  std::optional<Record> take_first(Match match) {
    std::lock_guard lock(mu_);
    auto it = std::find_if(untold_.begin(), untold_.end(), match);
    if (it == untold_.end()) return std::nullopt;
    Record r = std::move(it->record);
    untold_.erase(it);
    return r;
  }

  std::mutex mu_;
  std::condition_variable kept_cv_;
  int keeping_ = 0;
  std::vector<Untold> untold_;
};

}  // namespace dovize::recording
