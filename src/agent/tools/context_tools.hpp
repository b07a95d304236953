// The context tools of the assistants (knowledge notes and their images,
// the dictation history), put into the tool catalogue by
// register_context_tools().
#pragma once

namespace dovize::agent {

// Registers read_knowledge_note, inspect_knowledge_asset and
// search_transcriptions in the catalogue (idempotent).
void register_context_tools();

}  // namespace dovize::agent
