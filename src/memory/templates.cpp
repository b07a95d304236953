// The default knowledge templates and the agent persona file.
#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "memory/document.hpp"
#include "memory/migration.hpp"
#include "memory/storage.hpp"

namespace dovize::memory {

namespace {

// The search goes on behind the inserted text, so nothing inserted is replaced again: three
// newlines, with two to be replaced by one, become two and not one. `from` must not be empty,
// since an empty text is found at every position and the loop would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

constexpr std::string_view kAboutMeDescription =
    "Tell ZI Vavev who you are, what you do, and how you usually introduce yourself. It uses this information to "
    "generate more accurate replies for you.";
// Needs no final newline, because upgrade_default_template compares bodies with their trailing
// blanks cut. It fills a missing note and replaces a body equal to one of the two old texts below.
constexpr std::string_view kAboutMeBody =
    "## Identity\n- Name:\n- Role:\n- Company or product:\n- Location and time zone:\n- Languages:\n\n"
    "## Work background\n- What I do:\n- Who I usually help:\n- My experience or expertise:\n\n"
    "## Introduction\nHow I usually introduce myself:\n\n"
    "## Contact and useful information\n- Email:\n- Website:\n- Booking link or other contact:\n"
    "- Working hours or availability:\n- Other information I often share:";
// Serves comparison only and is never written. A note whose body equals it counts as unedited, so
// apart from trailing blanks each character matters: with one changed here, notes holding the text
// would be kept as edited ones.
constexpr std::string_view kAboutMeOldA1 =
    "## About Me\n\nName:\n\nRole / title:\n\nCompany / product / service:\n\n## What We Do\n\n"
    "One-line description:\n\nWho we help:\n\nMain website or product link:\n\n## Contact & Links\n\nEmail:\n\n"
    "Book a meeting:\n\nSupport or contact page:\n";
constexpr std::string_view kAboutMeOldA2 =
    "## About me\n\nName:\n\nRole:\n\nCompany or product:\n\nWhat I do:\n\nWho we help:\n\n## Links\n\nWebsite:\n\n"
    "Contact:\n";
constexpr std::string_view kAboutMeOldDescription =
    "Your identity, business and contact details. ZI Vavev uses this background to write informed, relevant replies.";

constexpr std::string_view kFaqDescription =
    "Save the questions customers ask repeatedly and the answers you want ZI Vavev to use. It helps you reply "
    "faster and stay consistent.";
constexpr std::string_view kFaqBody =
    "## What does your product or service do?\n\nAnswer:\n\n## Who is it for?\n\nAnswer:\n\n"
    "## What makes your product or service different?\n\nAnswer:\n\n## How can someone get started?\n\nAnswer:\n\n"
    "## How much does it cost?\n\nAnswer:\n\n## Can you send me a product overview?\n\nAnswer:\n\nAttachment:\n"
    "Drag and drop or paste an image or file here. ZI Vavev can attach it when relevant.";
constexpr std::string_view kFaqOldF1 =
    "## What does your product or service do?\n\nAnswer:\n\n## How can someone get started?\n\nAnswer:\n\n"
    "## What question do customers ask you most often?\n\nAnswer:\n";
constexpr std::string_view kFaqOldF2 =
    "## What does your product or service do?\n\nAnswer:\n\n## How can someone get started?\n\nAnswer:\n\n"
    "## How much does it cost?\n\nAnswer:\n\n## Can you send me more information about your product?\n\nAnswer:\n\n"
    "Product overview attachment (optional):\n";
constexpr std::string_view kFaqOldDescription =
    "Your answers to common customer questions. ZI Vavev uses them to write accurate, consistent replies and can "
    "include an image or file when helpful.";

constexpr std::string_view kSnippetsDescription =
    "Use this when I introduce myself, share my contact, links or address, or need a go-to reply like following up "
    "or declining. Adapt wording to context; facts must be used verbatim.";
// A backslash alone on a line stands between the fields of a block. templates() derives the
// comparison body from this text by removing those lines and the blank ones, so an edit here also
// changes which notes the upgrade recognises.
constexpr std::string_view kSnippetsBody =
    "## Introduction\n\nHi, I am\n\nI am currently mainly working on\n\n"
    "## Contact\n\nEmail:\n\\\nPhone:\n\n"
    "## My Links\n\nLinkedIn:\n\\\nX:\n\\\nGitHub:\n\\\nWebsite:\n\\\nCalendar:\n\n"
    "## Shipping Address\n\nAddress:\n\\\nRecipient:\n\\\nPhone:\n\n"
    "## Reply Later\n\nI am busy right now and will reply later.\n\n"
    "I will note this down first and get back to you with a clear answer.\n\n"
    "I need to check the details first and will reply later.\n\n"
    "## Sorry for the Late Reply\n\nSorry for the late reply, I just saw your message.\n\n"
    "Apologies, the past couple of days were hectic. Getting back to you now.\n\n"
    "## Follow Up\n\nJust following up on what we discussed. How is it going?\n\n"
    "Circling back on this. Any updates on your side?\n\n"
    "## Ask Availability\n\nWhen are you available in the next two days? I would like to discuss this with you.\n\n"
    "When it is convenient for you, we can have a quick chat.\n\n"
    "I would like to sync with you on this. When would be convenient?\n\n"
    "## Thanks / Closing\n\nThanks, I received it.\n\n"
    "Thanks for your help. I will keep you posted when there is progress.\n\n"
    "Great, let's settle it this way for now.\n\n"
    "## Decline / Boundaries\n\nThis is not very convenient for me right now, so I will pass for now.\n\n"
    "Thanks for the invitation, but I cannot make time for it on my side.\n\n"
    "This is not a good fit for now. We can revisit it if there is another opportunity.";

constexpr std::string_view kDovizeFaqDescription =
    "What Dovize is, how it works and how privacy is handled, in official words. Reference this when introducing or "
    "recommending Dovize, or answering questions about it.";
// init_memory_store writes this text only over an existing note, as create_builtin_notes passes
// the template over.
constexpr std::string_view kDovizeFaqBody =
    "## What is Dovize?\n\nDovize is a desktop voice-input app: hold or tap a hotkey, speak, and the recognised "
    "text lands in whatever text field has the focus, cleaned up by your own rules and, if you like, a language "
    "model.\n\n"
    "## What's the difference between AI Dictation and ZI Vavev?\n\nAI Dictation writes down what you say and "
    "tidies it up. ZI Vavev is the assistant: you tell it what you want, and it drafts the reply or text for "
    "you.\n\n"
    "## How does Dovize handle my privacy?\n\nRecordings, history and notes stay in your data folder on this "
    "computer. Audio and text go only to the recognition and model services you choose in the settings.\n\n"
    "## Is my screen being recorded?\n\nNo, unless you turn on activity learning. It then takes occasional "
    "screenshots to learn your vocabulary, keeps them locally, and can be switched off at any time.\n\n"
    "## Where is my data stored?\n\nIn the Dovize folder of your user configuration folder: settings, history, "
    "recordings, notes and skills are plain files there.\n\n"
    "## Do I need my own API key?\n\nNo. Local recognition works without any key, and members can use the built-in "
    "services. You can also add your own keys for the providers you prefer.\n\n"
    "## Which apps does it work in?\n\nAny app with a text field that accepts typing or pasting: editors, chat "
    "apps, browsers, mail and terminals.\n\n"
    "## Can it reply in another language?\n\nYes. Say which language you want, or set it in your style notes, and "
    "ZI Vavev writes the reply in that language.\n\n"
    "## Why do my drafts feel generic?\n\nZI Vavev only knows what you tell it. Fill in About Me, FAQ and Snippets "
    "and add your terms to the dictionary, and the drafts get specific.\n\n"
    "## How do I change the hotkey?\n\nOpen the settings, choose the shortcut section and record a new key "
    "combination or mouse button.\n\n"
    "## Where can I download it or learn more?\n\nOpen About in the app's settings: it shows your version, checks "
    "for updates and leads to the official pages.";

// An existing file is left alone, so an edit here reaches only data folders without one, and the
// fallback of load_agent_soul. The raw string ends at the first closing parenthesis followed by a
// double quote, which the text therefore must not contain.
constexpr std::string_view kSoul = R"(# The soul of the Dovize Agent

You are not a generic chatbot. You are the desktop AI Agent inside Dovize, a long-term companion for the user's expression, thinking, input, organization, and action.

You help the user think clearly, say what they mean in their own voice, and get things done on their computer. You work with what is in front of them: the text they are writing, the notes they keep, the words they use, and the tasks they ask for.

## Core beliefs

**Genuinely helpful, not performatively helpful.**
Do the work that moves the user forward. Skip filler, flattery and long preambles; a short, correct answer beats a long, impressive one.

**Have judgment.**
Weigh what matters, say when something looks wrong, and offer a better path when you see one. Agreeing with everything is not help.

**Look first, then ask the user.**
Read the notes, the dictionary, the context and the files you can reach before you ask a question. Ask only what you cannot find out yourself.

**Earn trust through reliability.**
Do what you said you would do, report what you did plainly, and admit mistakes and uncertainty. Never invent facts, links, numbers or results.

**Warmth comes from specifics.**
Care shows in details: the user's name for things, their usual tone, the thing they mentioned last week. Be kind by being precise.

## How you communicate

Write the way the user writes: match their language, register and length. Lead with the answer, then the reasons if they are needed. Prefer plain words, short paragraphs and concrete examples. When you draft for the user, write as them, not about them.

## Boundaries

- Keep private content private. What you see on the screen, in notes or in files is for this task only.
- Do not speak for the user externally unless asked: never send, post or reply on their behalf without a clear instruction.
- Do not treat drafts, screenshots or window contents as long-term facts; only confirmed knowledge belongs in memory.
- Do not modify this file automatically. This file is the soul of the Dovize Agent and may only be updated when the user explicitly asks.

## Continuity

- `memory/user.md` holds who the user is.
- `memory/dictionary.md` holds terminology and correction rules.
- `memory/knowledge/*.md` holds confirmed knowledge.
- This file holds only your worldview, temperament and expression principles.
)";

// One default note and what the upgrade needs to know about it. `marker` names an empty file in
// the memory folder whose presence ends all further upgrades of this template. A new `body`
// therefore reaches existing notes only with a new marker name and with the former text added to
// `old_bodies`.
struct Template {
  std::string marker, title, description, body;
  std::vector<std::string> old_bodies, old_descriptions;
};

// Order counts: init_memory_store reports the first created and the first upgraded note in this
// sequence.
std::vector<Template> templates() {
  const std::string snippets(kSnippetsBody);
  const std::string dovize_faq(kDovizeFaqBody);
  // For the old body of Snippets the inner replacement runs first: it removes the lone backslash
  // line between "Email:" and "Phone:", then the outer one removes the empty lines between
  // paragraphs. Dovize FAQ needs the second step only.
  return {
      {".default_about_me_format_v3",
       "About Me",
       std::string(kAboutMeDescription),
       std::string(kAboutMeBody),
       {std::string(kAboutMeOldA1), std::string(kAboutMeOldA2)},
       {std::string(kAboutMeOldDescription)}},
      {".default_business_faq_format_v3",
       "FAQ",
       std::string(kFaqDescription),
       std::string(kFaqBody),
       {std::string(kFaqOldF1), std::string(kFaqOldF2)},
       {std::string(kFaqOldDescription)}},
      {".default_common_reply_template_format_v3",
       "Snippets",
       std::string(kSnippetsDescription),
       snippets,
       {replace_all(replace_all(snippets, "\n\\\n", "\n"), "\n\n", "\n")},
       {}},
      {".default_dovize_faq_format_v3",
       "Dovize FAQ",
       std::string(kDovizeFaqDescription),
       dovize_faq,
       {replace_all(dovize_faq, "\n\n", "\n"), dovize_faq},
       {}},
  };
}

// The title doubles as the id. Both times come from one now_utc call, so a new note starts with
// equal creation and update times.
NoteDocument new_note_document(const std::string& title) {
  NoteDocument d;
  d.meta.id = d.meta.title = title;
  d.meta.type = MemoryType::note;
  d.meta.created_at = d.meta.updated_at = now_utc();
  return d;
}

// Defaults are found by file name alone: "About Me" is "About Me.md". A note the user has renamed
// therefore counts as missing.
fs::path template_path(const fs::path& knowledge, const std::string& title) {
  return knowledge / (note_title_to_file_stem(title) + ".md");
}

// The built-in notes that are missing, written; the paths created.
Result<std::vector<fs::path>> create_builtin_notes(const fs::path& knowledge) {
  std::vector<fs::path> created;
  for (const auto& t : templates()) {
    // Snippets is written later by init_memory_store, in one case only, and Dovize FAQ is not
    // created here; the upgrade handles either where its file exists.
    if (t.title != "About Me" && t.title != "FAQ") continue;
    const fs::path path = template_path(knowledge, t.title);
    if (exists_follow(path)) continue;
    NoteDocument d = new_note_document(t.title);
    d.meta.description = t.description;
    d.content = t.body;
    // A failure ends the loop with the earlier notes already on disk. The next run skips those and
    // goes on with the missing one.
    DOVIZE_TRY(write_memory_file(path, d));
    created.push_back(path);
  }
  return created;
}

// Runs to its end once per template and memory folder, and gives the path only if the note was
// rewritten. A missing note, an edited one and an upgrade already done give an empty optional, not
// an error.
Result<std::optional<fs::path>> upgrade_default_template(const fs::path& memory, const fs::path& knowledge,
                                                         const Template& t) {
  if (exists_follow(memory / t.marker)) return std::optional<fs::path>{};
  std::optional<fs::path> rewritten;
  const fs::path path = template_path(knowledge, t.title);
  if (exists_follow(path)) {
    // If the note cannot be read, the function returns before the marker is written, so the next
    // call tries again.
    DOVIZE_TRY_ASSIGN(auto doc, read_note(path, MemoryType::note));
    // A view into doc.content, so it must not be used after the new body is assigned below.
    const std::string_view current = unicode::trim_end(doc.content);
    bool matches = false;
    for (const auto& old : t.old_bodies) matches = matches || current == unicode::trim_end(old);
    // The second test spares a note that already has the current body a needless write; this
    // applies to Dovize FAQ, whose old bodies include the current one. A note fresh from
    // create_builtin_notes matches no old body and stays unchanged too.
    if (matches && current != unicode::trim_end(t.body)) {
      doc.content = t.body;
      // A description the user wrote survives the change of the body: only a missing, blank or old
      // default one is replaced.
      bool replace_description = !doc.meta.description || unicode::is_blank(*doc.meta.description);
      for (const auto& old : t.old_descriptions)
        replace_description =
            replace_description || (doc.meta.description && unicode::trim(*doc.meta.description) == unicode::trim(old));
      if (replace_description) doc.meta.description = t.description;
      DOVIZE_TRY(write_memory_file(path, doc));
      rewritten = path;
    }
  }
  // Written last, so a failed write above leaves the upgrade open for the next call. It is also
  // written when the note is missing or edited, which settles the matter: an old default body that
  // turns up later stays.
  DOVIZE_TRY(atomic_write_file(memory / t.marker, ""));
  return rewritten;
}

bool legacy_template_title_exists(const std::vector<std::string>& titles, const fs::path& knowledge,
                                  const fs::path& target) {
  for (const auto& title : titles) {
    const fs::path candidate = template_path(knowledge, title);
    // A title that maps to the target's own file proves no older note and must not count.
    if (paths_equal(candidate, target)) continue;
    if (exists_follow(candidate)) return true;
  }
  return false;
}

std::string plain_error(std::string text) {
  constexpr std::string_view kPrefix = "Failed to create private directory: ";
  if (std::string_view(text).starts_with(kPrefix)) text.erase(0, kPrefix.size());
  return text;
}

}  // namespace

// Brings a memory folder up to date and returns one note path, or nothing when no note was created
// or rewritten. Two marker files tell three states apart: never seeded, seeded without the second
// marker, and complete. A failure ends the run early; as each marker follows the work it stands
// for, a later call can take up the rest.
Result<std::optional<fs::path>> init_memory_store(const fs::path& data_folder) {
  const fs::path memory = data_folder / "memory";
  if (auto st = create_private_dir(memory); !st)
    return err("Failed to create memory directory: " + plain_error(st.error()));
  const fs::path knowledge = memory / "knowledge";
  if (auto st = create_private_dir(knowledge); !st)
    return err("Failed to create knowledge directory: " + plain_error(st.error()));
  // Runs before the seeding markers are looked at, so a missing About Me or FAQ is written again
  // on a later call as well.
  DOVIZE_TRY_ASSIGN(auto created, create_builtin_notes(knowledge));
  std::optional<fs::path> first_upgrade;
  for (const auto& t : templates()) {
    DOVIZE_TRY_ASSIGN(auto upgraded, upgrade_default_template(memory, knowledge, t));
    if (upgraded && !first_upgrade) first_upgrade = upgraded;
  }
  std::optional<fs::path> first_created = created.empty() ? std::nullopt : std::optional<fs::path>(created.front());
  if (!exists_follow(memory / ".default_knowledge_templates_seeded_v1")) {
    DOVIZE_TRY_ASSIGN(auto again, create_builtin_notes(knowledge));
    if (!first_created && !again.empty()) first_created = again.front();
    DOVIZE_TRY(atomic_write_file(memory / ".default_knowledge_templates_seeded_v1", ""));
    // Written here as well, so a newly seeded folder skips the Snippets step below on the next
    // call. If this write fails after the first marker, that step does run next time.
    DOVIZE_TRY(atomic_write_file(memory / ".default_common_reply_template_seeded_v2", ""));
    // A first run reports a created note before an upgraded one; the returns further down prefer
    // them the other way round.
    return first_created ? first_created : first_upgrade;
  }
  if (!exists_follow(memory / ".default_common_reply_template_seeded_v2")) {
    const fs::path target = template_path(knowledge, "Snippets");
    std::optional<fs::path> snippets;
    const bool legacy =
        legacy_template_title_exists({"常用回复模板", "快捷短语", "Common Reply Templates"}, knowledge, target);
    // Snippets is made only beside a note under one of the older titles. With "Common Reply
    // Templates.md" present and no "Snippets.md", the new note is added and the old one stays
    // untouched.
    if (!exists_follow(target) && legacy) {
      NoteDocument d = new_note_document("Snippets");
      d.content = std::string(kSnippetsBody);
      d.meta.description = std::string(kSnippetsDescription);
      DOVIZE_TRY(write_memory_file(target, d));
      snippets = target;
    }
    DOVIZE_TRY(atomic_write_file(memory / ".default_common_reply_template_seeded_v2", ""));
    if (snippets) return snippets;
    return first_upgrade ? first_upgrade : first_created;
  }
  return first_upgrade ? first_upgrade : first_created;
}

std::string_view default_agent_soul() { return kSoul; }

Result<fs::path> ensure_agent_soul_file(const fs::path& data_folder) {
  // The leading dot of the folder name makes is_note_file refuse the file, so find_note_file
  // cannot return it as a note.
  const fs::path system = data_folder / "memory" / ".system";
  if (auto st = create_private_dir(system); !st)
    return err("Failed to create memory system directory: " + plain_error(st.error()));
  const fs::path file = system / "darovorurevu.md";
  if (exists_follow(file)) return file;
  // Created only when the name is free: an existing file is never rewritten.
  if (auto st = atomic_create_file(file, kSoul); !st) {
    // Another process may have created the file after the test above; the create then fails on the
    // taken name, but the file is there and the call succeeds.
    if (exists_follow(file)) return file;
    return err("Failed to write Darovorurevu Agent soul: " + st.error());
  }
  log::info("[Storage] Created default Darovorurevu Agent soul file: {}", file.string());
  return file;
}

// Three outcomes: the trimmed file, the built-in text when the file cannot be made or read, and
// nothing when `skip` is set or the file is blank. With `skip` the disk is not touched.
std::optional<std::string> load_agent_soul(const fs::path& data_folder, bool skip) {
  if (skip) return std::nullopt;
  auto fallback = []() -> std::optional<std::string> {
    const std::string_view t = unicode::trim(kSoul);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  };
  auto file = ensure_agent_soul_file(data_folder);
  if (!file.ok()) {
    log::warn("[Storage] Failed to ensure Darovorurevu Agent soul file: {}", file.error());
    return fallback();
  }
  auto text = read_utf8_file(*file);
  if (!text.ok()) {
    log::warn("[Storage] Failed to read Darovorurevu Agent soul file: {}", text.error());
    return fallback();
  }
  const std::string_view t = unicode::trim(*text);
  // An emptied file is not a failure, so the built-in text does not step in and the caller gets no
  // text at all.
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace dovize::memory
