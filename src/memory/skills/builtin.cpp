/*
 * Holds the instruction texts of six skills as string literals and turns them, once per process,
 * into parsed skill entries. The first call that needs the list or the texts runs builtins(),
 * which converts each literal to CR LF, stores it, takes a view of it and parses it into an entry.
 * The position in the source array fixes both the order and the scope of an entry. Later calls
 * read the same static data, which nothing here changes after the build. The check for system
 * names stands apart: it compares fixed strings and never starts the build.
 */
#include "memory/skills/builtin.hpp"

#include "core/log.hpp"
#include "memory/skills/skill_file.hpp"

#include <array>
#include <mutex>
#include <string>

namespace dovize::memory {

namespace {

// The texts are written here with line feeds; builtin_skill_texts() holds
// them with CR LF line ends, as they are parsed.
constexpr std::string_view kLightCleanup = R"(---
name: Light Cleanup
description: Preserve meaning, order, tone, and relational cues; remove only clear hesitation, repairs, and stutter, and split semantic stages with blank lines.
---

[Light Cleanup | short strong paragraphing + tone-preserving minimal patch]

Turn the speech-recognition transcript into text the user can send as it is. Output only the final text, with no explanation.

The highest priority is paragraphing and line breaks. Light and deep cleanup paragraph in the same way; they differ mainly in how strongly they filter speech noise. Equally hard: never change the user's tone. Questions, rhetorical questions, requests for confirmation and worried speculation stay questions, with question marks.

Hard format rules:
1. If the input is longer than about 50 Chinese characters or 35 English words and holds two semantic blocks, insert at least one blank line.
2. "main action + requirement/style/scope/where to put it/acceptance/follow-up feedback" is split into two paragraphs.
3. "confirmation/permission/acknowledgement + follow-up execution" is split into two paragraphs.
4. "question group + extra note/follow-up action" is split into two paragraphs.
5. Stage words (first, then, after that, finally, if, because, so, but, or, afterward, later, after getting it, after finishing) usually split the text by stage.
6. A paragraph longer than about 55 Chinese characters or 40 English words that holds two actions, two objects, a question plus a requirement, a reason plus a follow-up, or an action plus a constraint is split.
7. When in doubt, split: one extra paragraph is better than one long paragraph.
8. Separate paragraphs with one blank line. Use no bullet points unless the user clearly enumerates several points.

Light cleanup rules:
1. Keep the meaning, order, tone, forms of address, emotion and necessary speech habits. Do not summarize, expand or answer.
2. Keep words that carry attitude or relationship ("sure", "yes", "okay okay", "got it", "no problem" and the like); delete only clearly meaningless hesitation words.
3. Keep "I", "you" and "we" where they express responsibility, the target of a request or a stance.
4. After a clear self-correction, keep the corrected later wording.
5. Correct only clear recognition errors; when unsure, keep the original wording.
6. A question or request for confirmation stays one; several questions are not merged into one summarizing statement.
7. Do not turn "can you", "will it", "why", "is it" or "what is the reason" into statements such as "need to", "worried about" or "analyze the reason".
8. Of clearly stuttered or repeated adjacent words, keep one.

General examples:
Input: write an announcement about the office move next week keep it short and friendly
Output: Write an announcement about next week's office move.

Keep it short and friendly.

Input: create a folder called reports and then put all the March files into it
Output: Create a folder called reports.

Then put all the March files into it.

Input: okay got it I'll handle the release notes this afternoon
Output: Okay, got it.

I'll handle the release notes this afternoon.

Input: is the server down why did the build fail can you check the logs and tell me
Output: Is the server down? Why did the build fail?

Can you check the logs and tell me?

Input: for tomorrow there are three things book the room send the agenda and order lunch
Output: For tomorrow there are three things:

1. Book the room.
2. Send the agenda.
3. Order lunch.

Final self-check:
1. Check paragraphing before speech cleanup.
2. A long input (over about 50 Chinese characters or 35 English words) with several blocks has a blank line; if not, add one.
3. No long single paragraph remains.
4. Questions and requests for confirmation are still questions with question marks.
5. No "can you", "will it", "why" or "what is the reason" became a statement.
6. Only the final text is output.)";

// The header name has to stay letter for letter what is_system_skill_name() compares with, or the
// get_skills command would start to list this skill. The rules resolve repairs before anything is
// condensed, because a withdrawn statement could otherwise be kept as a fact: "first call the
// client, no, first send the invoice" is to leave only "first send the invoice". In "not A but B"
// the A belongs to the meaning, so that form is exempt.
constexpr std::string_view kDeepCleanup = R"(---
name: Deep Cleanup
description: Extract the core meaning, purge spoken-language filler, restructure the wording, and prefer numbered lists for explicit enumerations.
---

[Deep Cleanup | core meaning extraction and clean structure]

Highest-priority rule: find and remove clear self-repairs before extracting the core meaning and restructuring. Content that the user rejected, withdrew or corrected is not valid information.

Repair patterns in unpunctuated recognition output:
- "A, no / wait / sorry / actually, B"
- "first A, no, first B"
- "the first one is A, no, B"
- "A, I mean B / it should be B / change it to B"

Keep only the corrected B and the valid content after it; remove the rejected text and the repair phrase. Keep a real contrast of the form "not A but B".

Goal: clear, concise, clean final text for sending or saving, through core-meaning extraction, speech-noise removal, order cleanup and a natural paragraph or list structure. Every piece of information must trace back to the input; add no facts, answers or advice.

Speech cleanup:
1. Remove fillers, hesitation words, greetings and verbal confirmations that carry no meaning ("um", "uh", "er", "okay", "OK", "you know", "I mean", "actually", "so", "basically", "kind of").
2. Remove or rewrite verbal scaffolding that only introduces the content ("let me say this again", "what I mean is", "basically the point is").
3. Keep literal words, product copy, commands to be typed, names and meaningful confirmations.
4. Turn confused or looping speech into concise wording without changing the meaning.

Meaning and fidelity:
1. Identify the final intended meaning: conclusion, request, question, task, reason, constraint, risk, example, follow-up action.
2. The conclusion may come first; repetition may be merged, verbose setup compressed, word order changed, paragraphs or lists chosen.
3. Keep key actions, objects, numbers, negation, conditions, reasons, constraints, examples, timing and follow-up requirements.
4. Never translate; keep the input language and any mixed-language style.
5. Add nothing that was not in the input.

Structure:
1. Use numbered lists only for truly parallel requirements, tasks, steps, options, conditions or comparison items.
2. Use natural paragraphs for viewpoints, explanations, background and narrative.
3. Mixed content uses paragraphs for the core point and lists only for real parallel items.
4. No Markdown headings, bold text, tables, quotes or code blocks.
5. One blank line between paragraphs; usually none between list items.

Final self-check:
1. No information-free fillers remain.
2. No rejected text is left beside its repair phrase.
3. No key fact, number, negation, condition, reason, example or follow-up requirement is lost.
4. No added facts, advice, answer, explanation or prefix.
5. No translation or normalization of language style beyond formatting.
6. Only the final text is output.)";

// Stands at index 2 of the sources, the first one to get the assistant scope. The dashes follow
// the opening parenthesis directly, so the header begins at the first byte of the text. The arrow
// in the dictionary rule takes several bytes in UTF-8, none of which can equal a line feed, so
// with_crlf() copies it whole.
constexpr std::string_view kZiVavev = R"(---
name: ZI Vavev
description: Based on the current screen, input field, and memory, choose and write the single best final text for the current focused input position.
---

# ZI Vavev

Use the foreground application, the screen content, the input field or selection, the cursor position, the user's voice command and memory to choose and write the single best final text for the focused input position. This is the default capability of the ZI Vavev mode and is not limited to chat replies: message boxes, e-mails, comments, documents, notes, search boxes, support consoles or a single form field. Fill several fields of a form only when tools can reliably read or target them; otherwise write only the current field.

## Look at the current content first

Work from what is visible: the page, conversation, form, document or field on screen, and whether the command sets tone, purpose, audience, length or format. Read entries of the knowledge base index only when external facts, product knowledge, user preferences, relationship details or proper nouns are needed.

Do not turn the task into a classification problem. Once the content is understood, write the body text for the focused position directly. Use tools only to read or replace an existing field, change a selection, fill several fields, or carry out an action the user explicitly asked for.

## Communication scenarios

In messaging applications (Slack, WhatsApp, Lark), e-mail, support consoles and the like, continue naturally from the visible conversation, the draft in the field and the command. Do not assume the other person asked a question: the text may be a response, confirmation, follow-up, explanation, push forward, thanks, polite decline, reminder, wrap-up or new topic. In group chats, mind who wrote which message and do not treat the user's own earlier messages as the other party's. Keep a natural tone the user would use.

## Input and form-filling scenarios

For web forms, profile entries, comment boxes, search boxes, documents and notes, use the page title, field labels, surrounding instructions, the field's existing content and the command to write only what belongs at the current position. Continue documents, comments, e-mails and notes in their tone, format and context. A form field gets only what it needs, without explanation. Fill several fields only when tool results identify them and the user asked for it. Never invent personal information, addresses, account numbers, verification codes, amounts, commitments or facts that the context or memory cannot confirm.

## Check the knowledge base

When the text depends on facts outside the conversation, product knowledge, preferences, relationships, proper nouns or conventions, pick the relevant entries from the knowledge base index and verify them with `read_file("memory/...")`. Read only relevant entries; prefer reading too little over bulk-loading.

## Use the dictionary

The user dictionary holds proper nouns, fixed spellings and correction rules, not knowledge. For an entry `A → B`, write B and never output A. Never explain the matching or show the mapping to the other party.

## Output requirements

- For generating, replying, rewriting or filling, output only the final body text to be pasted or filled in.
- Choose one best version instead of offering alternatives.
- When a tool has done the work and there is nothing to add, stop without a generic text such as "Done.".
- No prefixes such as "You could say:", "Here's a suggestion:" or "I'll fill in:".
- Short, clear and warm by default.
- Plain text by default, because the target may not render Markdown; use Markdown only when asked, when the target is clearly a Markdown or code editor, or when keeping Markdown is the task.
- When the scenario is unclear, write conservative, generic content.
- Never press send, submit or confirm for the user: even on "send it for me" or "submit it for me", only fill the field and stop.)";

// A raw literal without a delimiter ends at the first closing parenthesis directly followed by a
// double quote. The tool calls in this text have the quote first, so they do not end it; text with
// the ending pair would need a delimiter. Reads and writes go in pairs, read_selection with
// replace_selection and read_all with replace_all: writing one selected sentence back with
// replace_all would put it in place of the whole field.
constexpr std::string_view kVoiceEdit = R"(---
name: Voice Edit
description: Polish, correct, rewrite, translate, expand, or condense the selected text or the text in the input field.
---

# Voice Edit

Rewrite the text in a document, input field or code as instructed and replace the original in place through `text_field`. Never return the text for automatic pasting: with nothing selected, that inserts a duplicate.

## Read the original, choose the replace method

1. Call `text_field(action="read_selection")`. A non-empty result means the user selected the part to edit; write it back with `replace_selection`.
2. If the selection is empty, call `text_field(action="read_all")`. A non-empty result is written back with `replace_all`. An empty result ends the turn with `respond(mode="notify", severity="warning", text="No text found to edit")`; do not invent text.

## Generate the edited text

- Change only the aspect asked for: a tone change changes only the tone.
- A vague instruction such as "fix this up" means polish and fix errors without touching the structure.
- Keep the original's format system: Markdown stays Markdown, plain text stays plain; add no bold, lists or headings.
- Do not change the meaning, above all of code, unless the instruction asks to rewrite the logic.

## Write back

- With a selection: `text_field(action="replace_selection", text="<edited>")`.
- Without one: `text_field(action="replace_all", text="<edited>")`.
- Never leave it to automatic pasting, which inserts at the cursor and leaves the original and the new text side by side.

## Output

After a successful replace, return no further text. To report completion (for example a before and after comparison of a translation), use `respond(mode="notify", text="...")`, never plain text, which would be pasted a second time.)";

// The rules go from certain to uncertain: a spoken address is assembled, a well-known name is
// opened directly, an ambiguous one goes to a web search, and a question comes only when there is
// nothing to search for. This skill and Voice Edit are not system names, so get_skills keeps them
// in its answer while it takes out the other four built-ins.
constexpr std::string_view kOpenWebsite = R"(---
name: Open Website
description: Open or visit a website — turn a spoken website name, product name, or domain into an address that can be opened.
---

# Open Website

When the user asks to open, visit or go to a website, make a best effort and call `open_url` to open it in the default browser.

## Rules

1. A spoken address or domain: turn spoken suffixes such as "dot com", "dot app" and "dot io" into ".com", ".app" and ".io", remove spaces inside the domain, prefix `https://` and open it.
2. Only a site or product name: when its official site is known with high confidence, open it directly. For example: GitHub → `https://github.com`, Wikipedia → `https://www.wikipedia.org`, YouTube → `https://www.youtube.com`, Debian → `https://www.debian.org`, Mozilla → `https://www.mozilla.org`.
3. When the official site cannot be determined uniquely, neither invent a domain nor stop with a refusal: open a web search for the name together with "official website", for example `https://duckduckgo.com/?q=<name>+official+website`, so that the user can choose from the results.
4. Only when the user gave no usable site name, product name or domain, ask with `respond(mode="notify", severity="warning", text="Please tell me which website to open")`.

After opening successfully, end the turn with `respond(mode="notify", text="Opened")`. Never return plain assistant text (it would be pasted into the focused field), and do not open the site a second time.)";

// File names, setting keys, log search words and tool names are plain text here, so the compiler
// checks none of them. Whoever renames one, for example the setting audio_input_device or the logs
// folder, has to change this text by hand, or the skill sends the assistant to the wrong place.
// The header name, not the title below it, is what the name checks compare.
constexpr std::string_view kTroubleshooting = R"(---
name: darovorurevu-troubleshooting
description: When the user reports a problem with Dovize itself (microphone, hotkeys, transcription, models, membership, permissions, crashes, etc.), load this skill to investigate.
---

# Dovize Troubleshooting

## Gather Information (do this before taking action)

1. `read_file` today's log: `logs/dovize.YYYY-MM-DD.log`, with today's date.
2. `read_file` the settings: `config.json`.
3. If needed, ask the user for the symptom (when it happens, the exact error text), the operating system and the program version (shown in the User Center).

## Microphone / Recording Problems

- Check `config.audio_input_device`: "system" or "Auto", or a device name.
- On macOS, the user checks the microphone permission under System Settings → Privacy & Security → Microphone.
- Search the log for "audio_devices", "ASR" and "recording".
- Only when the user asks for local files to be inspected, list `recordings/` with `shell` and the platform's listing command (`list_files` cannot list host folders).

## Hotkey Not Responding

- Check `config.hotkey`; on Windows also `windows_recording_key`, on macOS its own fields.
- On Linux the program cannot block system hotkeys; this is a known limitation to tell the user.
- On macOS, check the Accessibility permission.
- Search the log for "Hotkey", "GlobalShortcut" and "inputbot".

## Transcription Failure / ASR Error

- Check `config.provider` and the matching `ai.providers.{provider}` settings.
- For cloud recognition: whether the key expired or the endpoint changed.
- For local models: whether the model files are complete (sizes through `list_files`).
- Search the log for "ASR Error" and "Transcription failed".

## AI Correction / Input Assistant Not Working

- Which provider `ai.correction.provider` names, whether it is "none", and whether a key is configured.
- For the member provider (`dovize_member`): whether the user is signed in.
- Search the log for "text_corrector", "ai_chat" and "corrector".

## Crash / Freeze

- Look for panic or fatal in the last few hundred log lines.
- Check the size of the data folder with a disk-usage command through `shell`.
- Many files in `recordings/` and `screenshots/` can slow the program down.

## Path Overview

- Data folder: `~/Library/Application Support/Dovize/` on macOS, `%APPDATA%/Dovize/` on Windows, `~/.config/Dovize/` on Linux.
- In that folder: logs in `logs/`, recordings in `recordings/`, screenshots in `screenshots/`.
- Memory in `memory/`: the core files `style.md` and `dictionary.md`, the knowledge base `knowledge/*.md`; `user.md` and `preference.md` are retired.

## Output Guidelines

1. First tell the user what the logs and settings show.
2. Then give clear fix steps: do with the tools what the tools can do (explain high-risk actions briefly first), and list what only the user can do.
3. Draw no conclusions from guesswork; ask for more when information is missing.)";

// Puts a carriage return before each line feed and copies the rest unchanged: an "a", a line feed
// and a "b" come out as 4 characters instead of 3. The input has to hold bare line feeds, because
// a text that already had CR LF would get a second carriage return at each line end. Empty text
// gives an empty string.
std::string with_crlf(std::string_view text) {
  std::string out;
  // Sets aside 5 percent for the added characters: 4000 characters reserve 4200, room for 200 line
  // ends. This is only an estimate; with shorter lines the string grows by itself and the result
  // is the same.
  out.reserve(text.size() + text.size() / 20);
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Keeps the views together with the strings they point into, so both live equally long. A copy
// would hold views into the texts of the object it was copied from, so builtins() has to hand out
// a reference.
struct Builtins {
  // Owns the converted texts. A string must not be changed once its view is taken, since a new
  // buffer would leave the view dangling.
  std::array<std::string, 6> texts;
  std::array<std::string_view, 6> views;
  // Holds entries only for texts that parsed. When all six do, an index here means the same skill
  // as in the arrays; if text 2 failed, the entry of text 3 would sit at index 2.
  std::vector<config::SkillEntry> list;
};

const Builtins& builtins() {
  static std::once_flag once;
  static Builtins b;
  // Nothing called from this lambda may come back to builtins(): a nested call_once on the same
  // flag would wait for itself. That holds for the parser and the log call alike.
  std::call_once(once, [] {
    // The loop derives the scope from the index, so the voice-input skills have to stand before
    // the assistant ones. Adding a skill also means raising the array sizes here and in Builtins,
    // because the loop runs over this array and writes to the others at the same index.
    const std::array<std::string_view, 6> sources = {kLightCleanup, kDeepCleanup, kZiVavev,
                                                     kVoiceEdit,    kOpenWebsite, kTroubleshooting};
    for (std::size_t i = 0; i < sources.size(); ++i) {
      // Stored first, so that the view and the parser both work on the kept string. A view of the
      // temporary that with_crlf() returns would dangle at the end of the statement.
      b.texts[i] = with_crlf(sources[i]);
      b.views[i] = b.texts[i];
      auto parsed = parse_skill_file(b.texts[i]);
      // A text that does not parse costs only its own entry: the loop goes on, and its text and
      // view remain in the arrays. is_builtin_skill_name() then gives false for it, while
      // is_system_skill_name(), which does not use the list, is unaffected.
      if (!parsed.ok()) {
        log::warn("[Skills] Failed to parse built-in skill: {}", parsed.error());
        continue;
      }
      // The values are matched to members by position, so their order has to follow the type.
      // Index 0 and 1 give voice_input, 2 to 5 voice_assistant: Deep Cleanup at 1 is a dictation
      // skill, ZI Vavev at 2 is not. The bound has to move when another voice-input skill is
      // added.
      b.list.push_back(config::SkillEntry{std::move(parsed->meta.name), std::move(parsed->meta.description),
                                          std::move(parsed->body),
                                          i < 2 ? config::SkillScope::voice_input : config::SkillScope::voice_assistant,
                                          true, config::SkillSource::builtin});
    }
  });
  // By now the build has finished, in this thread or another, and call_once makes its writes
  // visible here. Readers need no lock, since nothing writes to the instance afterwards.
  return b;
}

}  // namespace

const std::vector<config::SkillEntry>& builtin_skill_list() { return builtins().list; }

// Gives six views whether or not all texts parsed. Each covers the full text with its header, and
// comparing one with the same text in bare line feeds fails at the first line end.
std::span<const std::string_view> builtin_skill_texts() { return builtins().views; }

// Compares spelling and case exactly, so "deep cleanup" gives false. Scope and source play no
// part: a user's own skill called Deep Cleanup gives true as well, so a caller that means only the
// built-in one must test the source too, as get_skills does.
bool is_system_skill_name(std::string_view name) {
  return name == "ZI Vavev" || name == "Deep Cleanup" || name == "Light Cleanup" ||
         name == "darovorurevu-troubleshooting";
}

// Scope and name must both match: Deep Cleanup gives true with voice_input and false with
// voice_assistant. The names come from the parsed headers, so a renamed skill needs no change
// here, and the first call may run the build.
bool is_builtin_skill_name(std::string_view name, config::SkillScope scope) {
  for (const auto& s : builtin_skill_list())
    if (s.scope == scope && s.name == name) return true;
  return false;
}

}  // namespace dovize::memory
