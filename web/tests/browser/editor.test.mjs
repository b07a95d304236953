// The note editor on its harness page: loading on demand, the document it
// hands back, attachments by paste and drop, image states and notices.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { calls, openPage, screenshot, settle, useBrowser } from "./support.mjs";

const browser = useBrowser({ build: { config: "harness/vite.config.ts", prefix: "dovize-editor-harness-" } });

// Answers the upload commands like the note store: ids per begin, chunks
// counted, commits of images as "![name](./assets/name)"; files whose name
// starts with "bad" fail at their first chunk (or commit when empty).
const STORE = `(() => {
  const channel = window.webkit.messageHandlers.dovize;
  const plain = channel.postMessage.bind(channel);
  const uploads = new Map();
  let next = 0;
  window.__present = window.__present ?? new Set();
  channel.postMessage = (text) => {
    const m = JSON.parse(text);
    const a = m.args || {};
    const ok = (value) => { window.__stubCalls.push(m); return Promise.resolve(JSON.stringify({ ok: true, value })); };
    const fail = (error) => { window.__stubCalls.push(m); return Promise.resolve(JSON.stringify({ ok: false, error })); };
    switch (m.cmd) {
      case "begin_knowledge_asset_upload": { const id = "up" + (++next); uploads.set(id, { name: a.fileName, type: a.mediaType, bytes: 0 }); return ok({ uploadId: id }); }
      case "append_knowledge_asset_upload_chunk": { const u = uploads.get(a.uploadId); if (u.name.startsWith("bad")) return fail("disk full"); u.bytes += atob(a.chunkBase64).length; return ok(null); }
      case "commit_knowledge_asset_upload": {
        const u = uploads.get(a.uploadId);
        if (u.name.startsWith("bad")) return fail("commit refused");
        const path = "./assets/" + encodeURIComponent(u.name);
        const image = u.type.startsWith("image/");
        return ok({ relativePath: path, markdown: (image ? "![" : "[") + u.name + "](" + path + ")", displayName: u.name, sizeBytes: u.bytes, kind: image ? "image" : "file", mimeType: u.type });
      }
      case "abort_knowledge_asset_upload": return ok(null);
      case "get_knowledge_asset_preview_data_url": return window.__present.has(a.assetPath) ? ok("data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==") : fail("no preview");
      case "knowledge_asset_exists": return a.assetPath.includes("broken") ? fail("io error") : ok(window.__present.has(a.assetPath) || a.assetPath.includes("kept"));
      default: return plain(text);
    }
  };
})();`;

async function openEditor({ mode = "knowledge", md = "", show = true } = {}) {
  const query = new URLSearchParams({ mode, md, show: show ? "1" : "0" });
  const requests = [];
  const opened = await openPage(browser.context, `/editor.html?${query}`, {
    replies: {},
    beforeLoad: async (page) => {
      page.on("request", (r) => requests.push(r.url()));
      await page.addInitScript(STORE);
    },
  });
  if (show) await opened.page.locator('[data-testid="markdown-editor"][data-ready="true"]').waitFor();
  await settle(opened.page);
  return { ...opened, requests };
}

const PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// Drops (or pastes) real Files on the editing area.
async function deliver(page, kind, files) {
  await page.locator(".dvz-editor-area").evaluate((el, [kind, files, png]) => {
    const data = new DataTransfer();
    for (const f of files) {
      const bytes = f.png ? Uint8Array.from(atob(png), (c) => c.charCodeAt(0)) : new Uint8Array(f.size ?? 0).fill(65);
      data.items.add(new File([bytes], f.name, { type: f.type }));
    }
    const box = el.getBoundingClientRect();
    if (kind === "drop") {
      el.dispatchEvent(new DragEvent("drop", { dataTransfer: data, bubbles: true, cancelable: true, clientX: box.left + 4, clientY: box.top + 4 }));
    } else {
      el.focus();
      el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    }
  }, [kind, files, PNG]);
}

const changed = (page) => page.getByTestId("changed").textContent();

describe("building", () => {
  it("loads the editor chunk only when a field shows", async () => {
    const { page, requests, problems } = await openEditor({ show: false });
    assert.deepEqual(requests.filter((u) => /KnowledgeMarkdownEditor/.test(u)), []);
    await page.getByTestId("show").click();
    await page.locator('[data-testid="markdown-editor"][data-ready="true"]').waitFor();
    assert.equal(requests.filter((u) => /KnowledgeMarkdownEditor.*\.js$/.test(u)).length, 1);
    const area = page.locator(".dvz-editor-area");
    for (const [name, value] of [["spellcheck", "false"], ["autocorrect", "off"], ["data-1p-ignore", "true"], ["data-form-type", "other"], ["aria-label", "Write here, or paste or drop an image or file"]]) {
      assert.equal(await area.getAttribute(name), value, name);
    }
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("hands back GFM Markdown and keeps its document when only the initial value changes", async () => {
    const md = "# Title\n\n| a | b |\n| - | - |\n| 1 | 2 |\n\n- [ ] task\n\n~~gone~~ text";
    const { page } = await openEditor({ mode: "disabled", md });
    await page.locator(".dvz-editor-area p").last().click();
    await page.keyboard.press("End");
    await page.keyboard.type("!");
    await settle(page);
    const out = await changed(page);
    assert.match(out, /^# Title/);
    assert.match(out, /\| a\s*\| b\s*\|/);
    assert.match(out, /[-*] \[ \] task/);
    assert.match(out, /~~gone~~ text!/);
    await page.getByTestId("set-value").click();
    await settle(page);
    assert.equal(await page.locator(".dvz-editor-area h1").textContent(), "Title");
    await page.getByTestId("set-key").click();
    await page.locator('[data-testid="markdown-editor"][data-ready="true"]').waitFor();
    await settle(page);
    assert.equal(await page.locator(".dvz-editor-area h1").textContent(), "New key");
    await page.close();
  });
});

describe("bullets", () => {
  it("writes the lists back with the bullet character the document uses", async () => {
    for (const [md, bullet] of [["- Name: Ada\n- Role: Founder\n\nLast line", "-"], ["* one\n* two\n\nLast line", "*"], ["Only a line", "-"]]) {
      const { page } = await openEditor({ mode: "disabled", md });
      await page.locator(".dvz-editor-area p").last().click();
      await page.keyboard.press("End");
      await page.keyboard.type("!");
      await settle(page);
      const out = await changed(page);
      assert.match(out, /Last line!|Only a line!/, md);
      const markers = [...out.matchAll(/^([-*+]) /gm)].map((m) => m[1]);
      assert.deepEqual([...new Set(markers)], md.includes("\n") ? [bullet] : [], `${md} -> ${out}`);
      await page.close();
    }
  });
});

describe("the source as written", () => {
  const end = async (page, which) => {
    await page.locator(`.dvz-editor-area > :${which}-child`).click();
    await page.keyboard.press("End");
  };
  const typeAt = (which, text) => async (page) => {
    await end(page, which);
    await page.keyboard.type(text);
  };
  // [what the document holds, what the user does, the Markdown handed back]
  const ROWS = [
    // Entities, escapes, a reference link, its definition and a footnote, with CRLF line ends.
    ["Intro &amp; more\r\n\r\nStars \\*kept\\*\r\n\r\nSee [x][r].[^1]\r\n\r\n[r]: https://example.com\r\n\r\n[^1]: A note.\r\n\r\nLast", typeAt("last", "!"),
      "Intro &amp; more\r\n\r\nStars \\*kept\\*\r\n\r\nSee [x][r].[^1]\r\n\r\n[r]: https://example.com\r\n\r\n[^1]: A note.\r\n\r\nLast!"],
    ["First\n\n---\n\nSetext\n------\n\nLast", async (page) => { await end(page, "first"); await page.keyboard.press("Enter"); await page.keyboard.type("New"); },
      "First\n\nNew\n\n---\n\nSetext\n------\n\nLast"],
    ["First\n\n---\n\nSetext\n------\n\nLast", async (page) => { await typeAt("first", "!")(page); await typeAt("last", "?")(page); },
      "First!\n\n---\n\nSetext\n------\n\nLast?"],
    ["Intro &amp; more\n\n* a\n*   b\n-\n\nLast", async (page) => { await typeAt("last", "!")(page); await page.keyboard.press("Control+z"); },
      "Intro &amp; more\n\n* a\n*   b\n-\n\nLast"],
    // The empty line the editor keeps after a last rule is written only once typed into.
    ["Top\n\n---", typeAt("first", "!"), "Top!\n\n---"],
    ["", typeAt("last", "Notes"), "Notes"],
  ];
  it("hands back the lines an edit did not touch byte for byte", async () => {
    for (const [md, act, expected] of ROWS) {
      const { page, problems } = await openEditor({ mode: "disabled", md });
      await act(page);
      await settle(page);
      assert.equal(await changed(page), expected, JSON.stringify(md));
      assert.deepEqual(problems, []);
      await page.close();
    }
  });
});

describe("typed text", () => {
  const typeAfterLast = (...steps) => async (page) => {
    await page.locator(".dvz-editor-area > :last-child").click();
    await page.keyboard.press("End");
    for (const step of steps) {
      if (step === "Enter") await page.keyboard.press("Enter");
      else await page.keyboard.type(step);
    }
  };
  // [what the document holds, what the user types, the Markdown handed back,
  // the addresses drawn as links while typed]
  const ROWS = [
    ["First\n\nLast", typeAfterLast("Enter", "See https://example.org/x_y?a=1&b=2 and www.example.com.", "Enter", "Enter", "After"),
      "First\n\nLast\n\nSee https://example.org/x_y?a=1&b=2 and www.example.com.\n\n\nAfter", ["https://example.org/x_y?a=1&b=2", "www.example.com"]],
    ["", typeAfterLast("One", "Enter", "Enter", "Enter", "Two mail ada@example.org"), "One\n\n\n\nTwo mail ada@example.org", ["ada@example.org"]],
    // What would mean something at its spot stays escaped: a tag, a note
    // the document defines.
    ["See [x][t].\n\n[t]: https://example.com\n\nLast", typeAfterLast(" Not <b>bold</b>, [t] and [u] a * b"),
      "See [x][t].\n\n[t]: https://example.com\n\nLast Not \\<b>bold\\</b>, \\[t] and [u] a * b", []],
    // In a list item too; an address the text after it would run into stays escaped.
    ["- one\n- two\n\nLast", async (page) => {
      await page.locator(".dvz-editor-area li p").first().click();
      await page.keyboard.press("End");
      await page.keyboard.type(" see https://example.org/a and https://example.org/b");
      await page.keyboard.press("Control+b");
      await page.keyboard.type("c");
    }, "- one see https://example.org/a and https\\://example.org/b**c**\n- two\n\nLast", ["https://example.org/a", "https://example.org/b"]],
    // In a table cell, with the columns padded to the text as written.
    ["| a | b |\n| - | - |\n| 1 | 2 |\n\nLast", async (page) => {
      await page.locator(".dvz-editor-area td").last().click();
      await page.keyboard.press("End");
      await page.keyboard.type(" https://example.org/a_b");
    }, "| a | b                         |\n| - | ------------------------- |\n| 1 | 2 https://example.org/a_b |\n\nLast", ["https://example.org/a_b"]],
    // A line left empty before stays as it was written.
    ["A\n\n<br />\n\nB", typeAfterLast("!"), "A\n\n<br />\n\nB!", []],
  ];
  it("keeps a typed address and a typed blank line as typed, and they read back as a link and an empty line", async () => {
    for (const [md, act, expected, addresses] of ROWS) {
      const { page, problems } = await openEditor({ mode: "disabled", md });
      await act(page);
      await settle(page);
      const out = await changed(page);
      assert.equal(out, expected, JSON.stringify(md));
      assert.deepEqual(await page.locator(".dvz-editor-area .dvz-address").allTextContents(), addresses, JSON.stringify(md));
      assert.deepEqual(problems, []);
      const typed = await page.locator(".dvz-editor-area").textContent();
      await page.close();
      // Read again, the addresses are links and the text is the text typed.
      const again = await openEditor({ mode: "disabled", md: out });
      assert.deepEqual(await again.page.locator(".dvz-editor-area a:not([href='https://example.com'])").allTextContents(), addresses);
      assert.equal(await again.page.locator(".dvz-editor-area").textContent(), typed);
      await again.page.close();
    }
  });
});

describe("pasting", () => {
  it("cleans pasted HTML before the editor reads it and runs none of it", async () => {
    const { page, problems } = await openEditor({ mode: "disabled", md: "Start" });
    await page.locator(".dvz-editor-area p").click();
    await page.keyboard.press("End");
    await page.locator(".dvz-editor-area").evaluate((el) => {
      const data = new DataTransfer();
      data.setData("text/html", '<p>Kept <b>bold</b><img src="x" onerror="window.__ran = 1"><script>window.__ran = 2</script><a href="javascript:window.__ran = 3">link</a></p>');
      data.setData("text/plain", "Kept bold link");
      el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    });
    await settle(page);
    await page.locator(".dvz-editor-area a").click({ timeout: 2000 }).catch(() => undefined);
    await settle(page);
    assert.equal(await page.evaluate(() => window.__ran ?? null), null);
    assert.equal(await page.locator(".dvz-editor-area script").count(), 0);
    assert.match(await changed(page), /Kept \*\*bold\*\*/);
    assert.doesNotMatch(await changed(page), /javascript:|onerror/);
    // Chromium reports the handler attributes the cleaner's inert parse
    // meets; nothing ran (checked above).
    assert.deepEqual(problems.filter((p) => !/Refused to load the image|Executing inline event handler/.test(p)), []);
    await page.close();
  });
});

describe("attachments", () => {
  it("inserts two images and one link separated by spaces, and names a failed file", async () => {
    const { page } = await openEditor({ md: "Start" });
    await deliver(page, "drop", [{ name: "a.png", type: "image/png", png: true }, { name: "b.png", type: "image/png", png: true }, { name: "doc.pdf", type: "application/pdf", size: 10 }]);
    await page.waitForFunction(() => document.querySelectorAll(".dvz-image").length === 2);
    await settle(page);
    const out = await changed(page);
    assert.match(out, /!\[a\.png\]\(\.\/assets\/a\.png\) !\[b\.png\]\(\.\/assets\/b\.png\) \[doc\.pdf\]\(\.\/assets\/doc\.pdf\)/);
    const chunks = await calls(page, "append_knowledge_asset_upload_chunk");
    assert.deepEqual(chunks.map((c) => c.args.offset), [0, 0, 0]);
    assert.deepEqual((await calls(page, "begin_knowledge_asset_upload")).map((c) => c.args.source), ["drop", "drop", "drop"]);

    await deliver(page, "paste", [{ name: "c.png", type: "image/png", png: true }, { name: "bad.png", type: "image/png", png: true }, { name: "e.txt", type: "", size: 3 }]);
    await page.getByTestId("editor-import-failed").waitFor();
    await settle(page);
    assert.equal(await page.getByTestId("editor-import-failed").textContent(), "Could not import “bad.png”. The note can still be saved; please try again.");
    const aborted = await calls(page, "abort_knowledge_asset_upload");
    assert.deepEqual(aborted.map((c) => c.args.uploadId), ["up5"]);
    const begun = (await calls(page, "begin_knowledge_asset_upload")).slice(3).map((c) => [c.args.fileName, c.args.mediaType, c.args.source]);
    assert.deepEqual(begun, [["c.png", "image/png", "paste"], ["bad.png", "image/png", "paste"], ["e.txt", "application/octet-stream", "paste"]]);
    assert.match(await changed(page), /!\[c\.png\]\(\.\/assets\/c\.png\) \[e\.txt\]\(\.\/assets\/e\.txt\)/);
    await screenshot(page, "editor-attachments");
    await page.close();
  });

  it("begins and commits an empty file without a chunk, and reads large files in 1 MiB chunks", async () => {
    const { page } = await openEditor();
    await deliver(page, "paste", [{ name: "empty.txt", type: "text/plain", size: 0 }]);
    await page.waitForFunction(() => window.__stubCalls.some((m) => m.cmd === "commit_knowledge_asset_upload"));
    await settle(page);
    assert.equal((await calls(page, "append_knowledge_asset_upload_chunk")).length, 0);
    await deliver(page, "paste", [{ name: "big.bin", type: "application/octet-stream", size: 2_500_000 }]);
    await page.waitForFunction(() => window.__stubCalls.filter((m) => m.cmd === "commit_knowledge_asset_upload").length === 2);
    const chunks = await page.evaluate(() => window.__stubCalls.filter((m) => m.cmd === "append_knowledge_asset_upload_chunk").map((m) => [m.args.offset, atob(m.args.chunkBase64).length]));
    assert.deepEqual(chunks, [[0, 1048576], [1048576, 1048576], [2097152, 402848]]);
    await page.close();
  });

  it("aborts an upload when the editor goes and inserts nothing", async () => {
    const { page } = await openEditor();
    await page.evaluate(() => {
      const channel = window.webkit.messageHandlers.dovize;
      const inner = channel.postMessage;
      channel.postMessage = (text) => (JSON.parse(text).cmd === "append_knowledge_asset_upload_chunk" ? (window.__stubCalls.push(JSON.parse(text)), new Promise(() => {})) : inner(text));
    });
    await deliver(page, "paste", [{ name: "slow.png", type: "image/png", png: true }]);
    await page.getByText("Importing attachment…").waitFor();
    await page.getByTestId("hide").click();
    await settle(page);
    assert.deepEqual((await calls(page, "abort_knowledge_asset_upload")).map((c) => c.args.uploadId), ["up1"]);
    assert.equal((await calls(page, "commit_knowledge_asset_upload")).length, 0);
    await page.close();
  });
});

describe("image states and notices", () => {
  it("draws managed, missing, kept, data-URL and remote images in their states", async () => {
    const md = "![shown](./assets/shown.png) ![a](./assets/a.png) ![kept](./assets/kept.png) ![pasted shot](data:image/png;base64,AAAA) ![remote](https://example.invalid/r.png)";
    const { page } = await openEditor({ md, show: false });
    await page.evaluate(() => window.__present.add("./assets/shown.png"));
    await page.getByTestId("show").click();
    await page.locator('[data-testid="markdown-editor"][data-ready="true"]').waitFor();
    await page.waitForFunction(() => [...document.querySelectorAll(".dvz-image")].every((n) => n.dataset.state !== "loading") && document.querySelectorAll(".dvz-image").length === 5);
    await page.waitForFunction(() => document.querySelectorAll(".dvz-image")[4].dataset.state === "file");
    const states = await page.locator(".dvz-image").evaluateAll((nodes) => nodes.map((n) => [n.dataset.state, n.textContent]));
    assert.deepEqual(states, [
      ["ready", ""],
      ["missing", "[a.png]Could not find “a.png”."],
      ["file", "[kept.png]"],
      ["file", "[pasted shot]"],
      ["file", "[r.png]"],
    ]);
    assert.equal(await page.getByTestId("editor-unavailable").count(), 1);
    await screenshot(page, "editor-image-states");
    await page.close();
  });

  it("raises the unavailable notice for climbing and drive-letter links but not web or mail links", async () => {
    const cases = [["[x](../x)", true], ["[x](C:/Users/x.txt)", true], ["[x](https://a.b)", false], ["[x](mailto:a@b.c)", false], ["[x](./assets/kept.pdf)", false]];
    for (const [md, unavailable] of cases) {
      const { page } = await openEditor({ md });
      await settle(page);
      assert.equal(await page.getByTestId("editor-unavailable").count(), unavailable ? 1 : 0, md);
      await page.close();
    }
  });

  it("names a missing linked file under its link", async () => {
    const { page } = await openEditor({ md: "See [the plan](./assets/gone.pdf) and [notes](./assets/kept.pdf)." });
    const notice = page.locator('.dvz-editor-area a + [data-testid="editor-missing-link"]');
    await notice.waitFor();
    assert.equal(await page.getByTestId("editor-missing-link").count(), 1);
    assert.equal(await notice.textContent(), "Could not find “gone.pdf”.");
    assert.deepEqual((await calls(page, "knowledge_asset_exists")).map((c) => c.args.assetPath).sort(), ["./assets/gone.pdf", "./assets/kept.pdf"]);
    await page.close();
  });

  it("shows the check-failed notice when an existence check fails", async () => {
    const { page } = await openEditor({ md: "![b](./assets/broken.png)" });
    await page.getByTestId("editor-check-failed").waitFor();
    assert.equal(await page.locator(".dvz-image").getAttribute("data-state"), "file");
    await page.close();
  });
});

describe("link tooltip", () => {
  it("previews a hovered link without opening it, then edits and removes it", async () => {
    const { page, problems, requests } = await openEditor({ mode: "disabled", md: "See [docs](https://example.com/docs) here" });
    const popups = [];
    page.context().on("page", (p) => popups.push(p.url()));
    await page.locator(".dvz-editor-area p").click({ position: { x: 2, y: 2 } });
    await page.locator(".dvz-editor-area a").hover();
    const preview = page.locator('.milkdown-link-preview[data-show="true"]');
    await preview.waitFor();
    assert.equal(await preview.locator(".link-display").textContent(), "https://example.com/docs");
    await screenshot(page, "editor-link-preview");
    // The preview's address is a link like any other inside the editor: it does not open.
    await preview.locator(".link-display").click();
    await preview.locator(".link-display").click({ button: "middle" });
    await settle(page);
    assert.deepEqual(popups, []);
    assert.deepEqual(requests.filter((u) => new URL(u).hostname === "example.com"), []);

    // Edit: the field holds the address; a new one replaces it in the Markdown.
    await page.locator(".dvz-editor-area a").hover();
    await preview.waitFor();
    await preview.locator(".link-edit-button").dispatchEvent("pointerdown");
    const edit = page.locator('.milkdown-link-edit[data-show="true"]');
    await edit.waitFor();
    const input = edit.locator("input");
    assert.equal(await input.inputValue(), "https://example.com/docs");
    assert.equal(await input.getAttribute("placeholder"), "Paste a link...");
    await input.fill("https://example.com/new");
    await input.press("Enter");
    await settle(page);
    assert.match(await changed(page), /\[docs\]\(https:\/\/example\.com\/new\)/);

    // Remove: the text stays, the link goes.
    await page.locator(".dvz-editor-area p").click({ position: { x: 2, y: 2 } });
    await page.locator(".dvz-editor-area a").hover();
    await preview.waitFor();
    await preview.locator(".link-remove-button").dispatchEvent("pointerdown");
    await settle(page);
    assert.equal(await page.locator(".dvz-editor-area a").count(), 0);
    assert.equal((await changed(page)).trim(), "See docs here");
    assert.deepEqual(problems, []);
    await page.close();
  });
});
