// The context tools of the assistants (knowledge notes and their images),
// put into the tool catalogue by register_context_tools(); the dictation
// history registers its own search.
#pragma once

namespace dovize::agent {

// Registers read_knowledge_note and inspect_knowledge_asset in the catalogue
// (idempotent).
void register_context_tools();

}  // namespace dovize::agent
