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

std::string not_at_hand() {
  note_not_at_hand();
  return "the data is not at hand yet";
}

}  // namespace dovize
