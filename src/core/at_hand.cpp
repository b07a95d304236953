#include "core/at_hand.hpp"

namespace dovize {

namespace {
thread_local AtHandOnly* t_scope = nullptr;
}  // namespace

AtHandOnly::AtHandOnly() : outer_(t_scope) { t_scope = this; }

AtHandOnly::~AtHandOnly() {
  // A refusal inside a nested scope refuses the outer one too.
  if (outer_ && refused_) outer_->refused_ = true;
  t_scope = outer_;
}

bool at_hand_only() { return t_scope != nullptr; }

void note_not_at_hand() {
  if (t_scope) t_scope->refused_ = true;
}

bool take_pieces(size_t n) {
  if (!t_scope) return true;
  t_scope->pieces_ += n;
  if (t_scope->pieces_ <= kFewPieces) return true;
  t_scope->refused_ = true;
  return false;
}

bool at_hand_refused() { return t_scope != nullptr && t_scope->refused(); }

std::string not_at_hand() {
  note_not_at_hand();
  return "the data is not at hand yet";
}

}  // namespace dovize
