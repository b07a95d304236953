// The knowledge page against a small note store in the page: the
// dictionary, the style view and single notes with their saves.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { card, doc, entries, openKnowledge as openWith, openNote, typeInBody } from "./knowledge-store.mjs";
import { calls, dispatch, screenshot, settle, useBrowser } from "./support.mjs";

const browser = useBrowser({ viewport: { width: 1200, height: 800 } });
const openKnowledge = (config) => openWith(browser.context, config);

describe("no model notice", () => {
  it("is styled on the knowledge page without the Skills page having been opened", async () => {
    const { page } = await openKnowledge();
    await card(page, "dict").click();
    const notice = page.getByTestId("knowledge-model-warning");
    await notice.waitFor();
    const style = await notice.evaluate((el) => {
      const s = getComputedStyle(el);
      return { display: s.display, background: s.backgroundColor, radius: s.borderTopLeftRadius };
    });
    assert.deepEqual(style, { display: "flex", background: "rgb(254, 242, 242)", radius: "12px" });
    await screenshot(page, "knowledge-no-model-notice");
    await page.close();
  });
});

describe("dictionary", () => {
  it("shows each entry once and rewrites the document on an add, keeping unread lines", async () => {
    const { page, problems } = await openKnowledge();
    await card(page, "dict").click();
    await page.getByTestId("dict-view").waitFor();
    await settle(page);
    assert.deepEqual(await page.getByTestId("dict-group").locator("h3").allTextContents(), ["Mar 1", "Undated"]);
    assert.deepEqual(await entries(page), ["foo → bar×", "Dovize×", "A → B×", `${"t".repeat(28)}×`]);
    await screenshot(page, "knowledge-dictionary");

    await page.getByTestId("dict-add-open").click();
    assert.equal(await page.getByTestId("dict-add-submit").isDisabled(), true);
    await page.getByTestId("dict-term").fill("Dovize");
    await page.getByTestId("dict-add-submit").click();
    await page.getByTestId("dict-add").waitFor({ state: "detached" });
    assert.equal((await calls(page, "save_core_memory_content")).length, 0, "re-adding a term writes nothing");

    await page.getByTestId("dict-add-open").click();
    await page.getByRole("switch", { name: "Correct to another word" }).click();
    await page.getByTestId("dict-from").fill("dough vise");
    await page.getByTestId("dict-to").fill("Dovize Pro");
    await screenshot(page, "knowledge-dictionary-add");
    await page.getByTestId("dict-to").press("Enter");
    await page.getByTestId("dict-add").waitFor({ state: "detached" });
    await settle(page);
    assert.equal(await doc(page, "dictionary"),
      "# 2026-03-10\n\ndough vise → Dovize Pro\n\n# 2026-03-01\n\nfoo → bar\nDovize\nmy comment: keep this line\n\n# Undated\n\nA → B\n" + "t".repeat(28) + "\n" + "u".repeat(29) + "\n");
    assert.deepEqual((await page.getByTestId("dict-group").locator("h3").allTextContents())[0], "Today");
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("keeps a term typed while another program holds the data folder in its dialog and says why", async () => {
    const { page, problems } = await openKnowledge();
    await card(page, "dict").click();
    await page.getByTestId("dict-view").waitFor();
    await page.evaluate(() => { window.__memoryReply = "Another program is using the Dovize data folder, so this change was not saved. Try again once that program lets go of the folder."; });
    await page.getByTestId("dict-add-open").click();
    await page.getByTestId("dict-term").fill("Dovize Lab");
    await page.getByTestId("dict-add-submit").click();
    const toast = page.getByTestId("toast");
    await toast.waitFor();
    assert.equal(await toast.textContent(), "Not added yet: another program is using the Dovize data folder. Add it again once that program lets go of the folder.");
    assert.equal(await page.getByTestId("dict-term").inputValue(), "Dovize Lab", "the dialog keeps the term");
    await page.evaluate(() => { window.__memoryReply = null; });
    await page.getByTestId("dict-add-submit").click();
    await page.getByTestId("dict-add").waitFor({ state: "detached" });
    await settle(page);
    assert.match(await doc(page, "dictionary"), /^# 2026-03-10\n\nDovize Lab\n/);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("edits an entry into today's group and deletes one through its dialog", async () => {
    const { page } = await openKnowledge();
    await card(page, "dict").click();
    await page.getByTestId("dict-entry").filter({ hasText: /^Dovize×$/ }).click();
    await page.getByTestId("dict-term").fill("Dovize");
    await page.getByTestId("dict-edit-save").click();
    await page.getByTestId("dict-edit").waitFor({ state: "detached" });
    assert.equal((await calls(page, "save_core_memory_content")).length, 0, "an edit into itself writes nothing");
    await page.getByTestId("dict-entry").filter({ hasText: /^Dovize×$/ }).click();
    await page.getByTestId("dict-term").fill("Dovizer");
    await page.getByTestId("dict-edit-save").click();
    await page.getByTestId("dict-edit").waitFor({ state: "detached" });
    await settle(page);
    assert.match(await doc(page, "dictionary"), /^# 2026-03-10\n\nDovizer\n\n# 2026-03-01\n\nfoo → bar\nmy comment/);
    await page.getByTestId("dict-entry").filter({ hasText: "A → B" }).getByRole("button", { name: "Delete term" }).click();
    assert.equal(await page.getByTestId("dict-delete").locator("h2").textContent(), "Delete rule?");
    await page.getByTestId("dict-delete-confirm").click();
    await settle(page);
    assert.doesNotMatch(await doc(page, "dictionary"), /A → B/);
    await page.close();
  });
});

describe("style", () => {
  it("writes the organize level and the trailing-period switch and saves the custom style on blur", async () => {
    const { page } = await openKnowledge();
    await card(page, "style").click();
    await page.locator('[data-testid="style-view"] [data-testid="markdown-editor"][data-ready="true"]').waitFor();
    assert.equal(await page.getByTestId("organize-light").getAttribute("aria-pressed"), "true");
    await page.getByTestId("organize-strong").click();
    await settle(page);
    assert.equal((await calls(page, "save_config")).at(-1).args.config.voice_input_organize_level, "strong");
    await page.getByRole("switch", { name: "Remove trailing period" }).click();
    await settle(page);
    assert.equal((await calls(page, "save_config")).at(-1).args.config.remove_trailing_period, false);
    await page.locator(".style-editor .dvz-editor-area").click();
    await page.keyboard.press("End");
    await page.keyboard.type(" Use emoji.");
    await page.getByTestId("organize-strong").click();
    await settle(page);
    assert.deepEqual((await calls(page, "save_core_memory_content")).map((c) => c.args), [{ memoryType: "style", content: "Friendly and short. Use emoji." }]);
    await screenshot(page, "knowledge-style");
    await page.close();
  });
});

describe("notes", () => {
  it("shows About Me with its fixed title and explanation and without delete", async () => {
    const { page } = await openKnowledge();
    await openNote(page, "About Me");
    assert.equal(await page.getByTestId("note-title-fixed").textContent(), "About Me");
    assert.equal(await page.getByTestId("note-delete").count(), 0);
    assert.equal(await page.getByTestId("note-usage").count(), 0);
    assert.match(await page.locator(".note-explanation").textContent(), /^Tell ZI Vavev who you are/);
    await screenshot(page, "knowledge-note-about-me");
    await page.close();
  });

  it("keeps a new note's Delete out of the title's way: Tab goes on to the description, typing never confirms", async () => {
    // As a new user meets it: no advanced model, so the page shows its notice.
    const { page, problems } = await openKnowledge();
    await page.getByTestId("library-add").click();
    const title = page.getByTestId("note-title");
    await page.waitForFunction(() => document.activeElement?.getAttribute("data-testid") === "note-title");
    await page.locator('[data-testid="note-detail"] [data-testid="markdown-editor"][data-ready="true"]').waitFor();
    await page.getByTestId("knowledge-model-warning").waitFor();
    // Typed time stands still: every key below follows the one before at once.
    await page.clock.pauseAt(new Date(2026, 2, 10, 12, 5));
    await page.keyboard.type("Trip");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("data-testid")), "note-usage");
    await page.keyboard.press("Shift+Tab");
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("data-testid")), "note-title");
    assert.equal(await title.inputValue(), "Trip");

    // Typing that lands on the button itself: a space arms it, a second one
    // at once, Enter at once and held-down Enter do not confirm; a letter
    // disarms it.
    const del = page.getByTestId("note-delete");
    await del.focus();
    await page.keyboard.press(" ");
    assert.equal(await del.textContent(), "Confirm delete");
    for (const key of [" ", "Enter"]) {
      await page.keyboard.press(key);
      assert.equal(await del.textContent(), "Confirm delete", key);
    }
    await page.keyboard.down("Enter");
    await page.keyboard.down("Enter");
    await page.keyboard.up("Enter");
    await page.keyboard.press("x");
    assert.equal(await del.textContent(), "Delete");
    // Escape and leaving the button disarm it.
    await page.keyboard.press("Enter");
    assert.equal(await del.textContent(), "Confirm delete");
    await page.keyboard.press("Escape");
    assert.equal(await del.textContent(), "Delete");
    await page.keyboard.press("Enter");
    await title.focus();
    assert.equal(await del.textContent(), "Delete");
    await settle(page);
    assert.equal((await calls(page, "delete_note")).length, 0);
    await screenshot(page, "knowledge-note-new");

    // On purpose: pressed, then pressed again after a pause.
    await del.focus();
    await page.keyboard.press("Enter");
    await page.clock.runFor(1000);
    await page.keyboard.press("Enter");
    await page.getByTestId("library-page").waitFor();
    assert.equal((await calls(page, "delete_note")).length, 1);
    // A page closed with its clock paused leaves the next page's lazy chunks unloaded.
    await page.clock.resume();
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("takes a new user from the title to the description and the body, past the notice, and out of the body with Escape then Tab", async () => {
    const { page, problems } = await openKnowledge();
    const active = () => page.evaluate(() => document.activeElement?.getAttribute("data-testid") ?? document.activeElement?.textContent);
    await page.getByTestId("library-add").click();
    await page.locator('[data-testid="note-detail"] [data-testid="markdown-editor"][data-ready="true"]').waitFor();
    await page.getByTestId("knowledge-model-warning").waitFor();
    await page.waitForFunction(() => document.activeElement?.getAttribute("data-testid") === "note-title");
    await page.clock.pauseAt(new Date(2026, 2, 10, 12, 5));
    // The made-up title is the placeholder: typing, even after a click that
    // leaves the caret at its end, never adds to it.
    const title = page.getByTestId("note-title");
    assert.deepEqual([await title.inputValue(), await title.getAttribute("placeholder")], ["", "Untitled document"]);
    await title.click();
    await page.keyboard.type("Try1");
    assert.equal(await title.inputValue(), "Try1");
    // A space typed in the description stays there.
    await page.keyboard.press("Tab");
    assert.equal(await active(), "note-usage");
    await page.keyboard.type("When I travel");
    assert.equal(await page.getByTestId("note-usage").inputValue(), "When I travel");
    assert.equal(await page.getByTestId("note-detail").count(), 1, "still on the note, not the Models page");
    // The body: Tab indents and stays; its hint shows while it has the focus.
    const hint = page.getByTestId("editor-leave-hint");
    assert.equal(await hint.isVisible(), false);
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains("dvz-editor-area")), true);
    assert.equal(await hint.textContent(), "Esc, then Tab: leave the editor");
    assert.equal(await hint.isVisible(), true);
    await page.keyboard.type("Pack");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains("dvz-editor-area")), true, "Tab alone indents");
    await screenshot(page, "knowledge-note-new-user");
    // Escape, then Tab: on to the notice's Configure, after the fields.
    await page.keyboard.press("Escape");
    await page.keyboard.press("Tab");
    assert.equal(await active(), "Configure");
    assert.equal(await hint.isVisible(), false);
    // Escape, then Shift+Tab goes back; a key between them cancels the way out.
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Escape");
    await page.keyboard.press("x");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains("dvz-editor-area")), true);
    await page.keyboard.press("Escape");
    await page.keyboard.press("Shift+Tab");
    assert.equal(await active(), "note-usage");
    await page.clock.runFor(1000);
    await settle(page);
    const saved = await page.evaluate(() => window.__docs["Try1"]);
    assert.deepEqual([saved.meta.title, saved.meta.description], ["Try1", "When I travel"]);
    assert.match(saved.content, /^x\s+Pack$/, "Tab indented and the x went into the body");
    assert.deepEqual(problems, []);
    await page.clock.resume();
    await page.close();
  });

  it("saves a new note left unnamed under its made-up title, without a save for the empty field", async () => {
    const { page } = await openKnowledge();
    await page.getByTestId("library-add").click();
    await page.locator('[data-testid="note-detail"] [data-testid="markdown-editor"][data-ready="true"]').waitFor();
    await page.waitForFunction(() => document.activeElement?.getAttribute("data-testid") === "note-title");
    await page.clock.runFor(1000);
    await settle(page);
    assert.equal((await calls(page, "save_knowledge_note_snapshot")).length, 0, "an untouched new note is not saved again");
    await typeInBody(page, "Notes");
    await page.clock.runFor(1000);
    await settle(page);
    assert.deepEqual((await calls(page, "save_knowledge_note_snapshot")).map((c) => c.args.title), ["Untitled document"]);
    // Named and then cleared: back to the made-up title.
    await page.getByTestId("note-title").fill("Named");
    await page.clock.runFor(1000);
    await settle(page);
    await page.getByTestId("note-title").fill("");
    await page.clock.runFor(1000);
    await settle(page);
    assert.deepEqual((await calls(page, "save_knowledge_note_snapshot")).map((c) => c.args.title), ["Untitled document", "Named", "Untitled document"]);
    assert.equal(await doc(page, "Untitled document"), "Notes");
    await page.close();
  });

  it("keeps the lines an edit did not touch byte for byte: a rule, a setext heading, brackets and blank lines", async () => {
    const content = "Plans\n=====\n\nAsk Ada about [a] first.\n\n---\n\n\n- milk\n-\n- bread\n\nLast line";
    const { page } = await openWith(browser.context, {}, (p) => p.addInitScript((body) => {
      window.__docs["Marks"] = { meta: { id: "Marks", title: "Marks", type: "note", updated_at: "2026-03-07T00:00:00Z", description: null, heading_titles: [] }, content: body, revision: "m1" };
    }, content));
    await openNote(page, "Marks");
    await page.clock.runFor(1000);
    await settle(page);
    assert.equal((await calls(page, "save_knowledge_note_snapshot")).length, 0, "an opened note is not saved");
    await typeInBody(page, ", checked");
    await page.clock.runFor(1000);
    await settle(page);
    assert.equal((await calls(page, "save_knowledge_note_snapshot")).length, 1);
    assert.equal(await doc(page, "Marks"), content.replace(/Last line$/, "Last line, checked"));
    await page.close();
  });

  it("saves before Back and leaves only after the save succeeded", async () => {
    const { page } = await openKnowledge();
    await openNote(page, "Plan");
    await page.evaluate(() => { window.__saveReply = "disk full"; });
    await typeInBody(page, " and more");
    await page.getByTestId("note-back").click();
    await settle(page);
    assert.equal(await page.getByTestId("note-detail").count(), 1, "a failed save keeps the note open");
    await page.evaluate(() => { window.__saveReply = null; });
    await page.getByTestId("note-back").click();
    await page.getByTestId("library-page").waitFor();
    await settle(page);
    assert.equal(await doc(page, "Plan"), "# Plan\n\nFirst and more");
    await page.close();
  });

  it("keeps the text of a save refused while another program holds the data folder and saves it once the folder is free", async () => {
    const { page, problems } = await openKnowledge();
    const dialogs = [];
    page.on("dialog", (d) => {
      dialogs.push(d.message());
      void d.dismiss();
    });
    await openNote(page, "Plan");
    await page.evaluate(() => { window.__saveReply = "Another program is using the Dovize data folder, so this change was not saved. Try again once that program lets go of the folder."; });
    await typeInBody(page, " and more");
    await page.clock.runFor(1000);
    await settle(page);
    const held = page.getByTestId("note-folder-held");
    await held.waitFor();
    assert.equal(await held.textContent(), "Another program is using the Dovize data folder, so this note is not saved yet. Your text stays here and is saved as soon as that program lets go of the folder.");
    // Tried again while the folder stays held; Back keeps the note open.
    const refused = (await calls(page, "save_knowledge_note_snapshot")).length;
    await page.clock.runFor(2500);
    await settle(page);
    assert.ok((await calls(page, "save_knowledge_note_snapshot")).length > refused, "the save was not tried again");
    await page.getByTestId("note-back").click();
    await settle(page);
    assert.equal(await page.getByTestId("note-detail").count(), 1, "a refused save keeps the note open");
    assert.equal(await doc(page, "Plan"), "# Plan\n\nFirst");
    // The folder is free: the next try saves the text as it was typed.
    await page.evaluate(() => { window.__saveReply = null; });
    await page.clock.runFor(2500);
    await settle(page);
    assert.equal(await doc(page, "Plan"), "# Plan\n\nFirst and more");
    assert.equal(await held.count(), 0);
    assert.equal(await page.getByTestId("note-tag").textContent(), "Saved");
    assert.deepEqual(dialogs, [], "the refusal is shown in the note, not in a dialog");
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("refuses a title with a question mark and renames the note with a new id", async () => {
    const { page } = await openKnowledge();
    await openNote(page, "Plan");
    await page.getByTestId("note-title").fill("Plan?");
    await page.clock.runFor(1000);
    await settle(page);
    assert.equal(await page.getByTestId("note-name-error").textContent(), 'Name cannot contain / \\ : * ? " < > | or start with .');
    assert.equal((await calls(page, "save_knowledge_note_snapshot")).length, 0);
    await screenshot(page, "knowledge-note-name-error");
    await page.getByTestId("note-title").fill("Plan B");
    await page.clock.runFor(1000);
    await settle(page);
    const [save] = (await calls(page, "save_knowledge_note_snapshot")).map((c) => c.args);
    assert.deepEqual(save, { id: "Plan", title: "Plan B", content: "# Plan\n\nFirst", description: "The plan", expectedRevision: "p1" });
    assert.deepEqual(await page.evaluate(() => window.__renames), [{ oldId: "Plan", newId: "Plan B" }]);
    assert.equal(await page.getByTestId("note-tag").textContent(), "Saved");
    await page.close();
  });

  it("stops saving after a revision conflict and copies the draft when leaving", async () => {
    const { page } = await openKnowledge();
    await openNote(page, "Plan");
    await page.evaluate(() => { window.__docs.Plan.revision = "p2"; });
    await typeInBody(page, " changed");
    await page.clock.runFor(1000);
    await settle(page);
    assert.equal(await page.getByTestId("note-tag").textContent(), "Knowledge changed. Go back and reopen it.");
    await screenshot(page, "knowledge-note-conflict");
    const before = (await calls(page, "save_knowledge_note_snapshot")).length;
    await typeInBody(page, " again");
    await page.keyboard.press("Control+s");
    await page.clock.runFor(1000);
    await settle(page);
    assert.equal((await calls(page, "save_knowledge_note_snapshot")).length, before, "no save after the conflict");
    await page.getByTestId("note-back").click();
    await page.getByTestId("library-page").waitFor();
    await settle(page);
    assert.equal(await page.evaluate(() => window.__clipboard), "# Plan\n\nFirst changed again");
    // The note is left for the library: the message shows there, not inside the hidden knowledge page.
    const toast = page.getByTestId("toast");
    assert.equal(await toast.count(), 1);
    assert.equal(await toast.textContent(), "Your unsaved text was copied to the clipboard.");
    assert.equal(await toast.isVisible(), true);
    assert.equal(await toast.evaluate((el) => el.closest('[data-testid="page-dictionary"]') === null), true);
    await screenshot(page, "knowledge-note-conflict-left");
    await page.close();
  });

  it("saves the open note before a sidebar switch and stays when that save fails", async () => {
    const { page } = await openKnowledge();
    await page.evaluate(() => localStorage.setItem("dvz_library_pins", JSON.stringify(["Plan", "Other", "style", "dict"])));
    await page.reload();
    await page.clock.runFor(200);
    await page.locator('[data-testid="main-root"][data-state="ready"]').waitFor();
    await page.getByTestId("nav-library").click();
    await openNote(page, "Plan");
    await page.evaluate(() => { window.__saveReply = "disk full"; });
    await typeInBody(page, " one");
    // The editor's own saves (on blur and 800 ms after the typing) fail here
    // and not during the click below, where their alert would swallow it.
    await page.evaluate(() => document.activeElement?.blur());
    await page.clock.runFor(1000);
    await settle(page);
    await page.evaluate(() => { window.__states.length = 0; });
    await page.getByTestId("favorite-row").filter({ hasText: "Other" }).click();
    await page.waitForFunction(() => window.__states.length > 0);
    await settle(page);
    assert.equal(await page.getByTestId("note-title").inputValue(), "Plan", "the first note stays open");
    assert.deepEqual(await page.evaluate(() => window.__states.at(-1)), { view: "topics", itemId: "Plan" });
    await page.evaluate(() => { window.__saveReply = null; });
    await page.getByTestId("favorite-row").filter({ hasText: "Other" }).click();
    await page.waitForFunction(() => document.querySelector('[data-testid="note-title"]')?.value === "Other");
    assert.equal(await doc(page, "Plan"), "# Plan\n\nFirst one");
    await page.close();
  });
});

describe("kept hidden", () => {
  it("builds the style's editor when the page is first shown, not while it waits hidden", async () => {
    const { page } = await openKnowledge();
    const field = page.locator('[data-testid="page-dictionary"] [data-testid="style-view"] [data-testid="markdown-editor"]');
    await field.waitFor({ state: "attached" });
    await settle(page);
    assert.equal(await field.getAttribute("data-ready"), "false");
    assert.equal(await page.locator('[data-testid="page-dictionary"] .dvz-editor-area').count(), 0);
    await card(page, "style").click();
    await page.locator('[data-testid="style-view"] [data-testid="markdown-editor"][data-ready="true"]').waitFor();
    assert.match(await page.locator(".style-editor .dvz-editor-area").textContent(), /Friendly and short\./);
    await page.close();
  });

  it("opens a note that the list it last showed did not hold yet", async () => {
    const { page } = await openKnowledge();
    await page.evaluate(() => {
      window.__docs["Fresh"] = { meta: { id: "Fresh", title: "Fresh", type: "note", updated_at: "2026-03-09T00:00:00Z", description: null, heading_titles: [] }, content: "Fresh body", revision: "f1" };
    });
    await dispatch(page, "navigate-to-page", "dictionary");
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("darovorurevu:navigate-memory", { detail: { view: "topics", itemId: "Fresh" } })));
    await page.locator('[data-testid="note-detail"] [data-testid="markdown-editor"][data-ready="true"]').waitFor();
    assert.match(await page.getByTestId("note-detail").textContent(), /Fresh body/);
    assert.equal(await page.getByTestId("library-page").isVisible(), false);
    await page.close();
  });
});

describe("write history in the public build", () => {
  it("shows no history control but still loads the records of the view on a refresh", async () => {
    const { page } = await openKnowledge();
    const asked = async () => (await calls(page, "list_memory_learning_history")).map((c) => c.args);
    await card(page, "style").click();
    await page.getByTestId("style-view").waitFor();
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await settle(page);
    assert.deepEqual((await asked()).at(-1), { target: "me" });
    assert.equal(await page.getByTestId("history-open").count(), 0);
    await page.getByTestId("knowledge-back").click();
    await card(page, "dict").click();
    await page.getByTestId("dict-view").waitFor();
    await dispatch(page, "memory-changed", null);
    await settle(page);
    assert.deepEqual((await asked()).at(-1), { target: "dictionary" });
    assert.equal(await page.getByTestId("history-open").count(), 0);
    await page.getByTestId("knowledge-back").click();
    await openNote(page, "Plan");
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await settle(page);
    assert.deepEqual((await asked()).at(-1), { target: "knowledge", title: "Plan" });
    assert.equal(await page.getByTestId("history-open").count(), 0);
    await page.close();
  });
});
