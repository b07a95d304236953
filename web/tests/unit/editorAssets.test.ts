import { describe, expect, it } from "vitest";
import { base64Of, commitProblem, displayName, isManagedPath, linkClass, sourceKind, UploadCoordinator, CHUNK_BYTES } from "../../src/pages/main/editor/assets";

describe("managed paths", () => {
  it.each([
    ["./assets/a.png", true],
    ["./.assets/old.png", true],
    ["./assets/%E5%9B%BE.png", true],
    ["./assets/", false],
    ["./assets/a/b.png", false],
    ["./assets/a.png?x", false],
    ["./assets/a#b", false],
    ["./assets/a\\b", false],
    ["./assets/..", false],
    ["./assets/%2e%2e", false],
    ["./assets/a%2Fb", false],
    ["./assets/a%00b", false],
    ["./assets/%252e", false],
    ["./assets/%E0%A4%A", false],
    ["assets/a.png", false],
    ["../assets/a.png", false],
  ])("%s → %s", (path, managed) => expect(isManagedPath(path)).toBe(managed));
});

describe("source kinds and link classes", () => {
  it.each([
    ["blob:http://x/1", "ephemeral"], ["DATA:image/png;base64,AA", "ephemeral"], ["file:///tmp/a", "ephemeral"],
    ["https://h/a.png", "remote"], ["HTTP://h/a.png", "remote"], ["./assets/a.png", "managed"], ["a.png", "unsupported"], ["/abs/a.png", "unsupported"],
  ])("source %s is %s", (target, kind) => expect(sourceKind(target)).toBe(kind));

  it.each([
    ["", "relative"], ["#part", "relative"], ["other.md", "relative"], ["sub/dir.md", "relative"],
    ["./assets/a.pdf", "managed"],
    ["https://a.b", "external"], ["mailto:a@b.c", "external"], ["tel:123", "external"],
    ["javascript:alert(1)", "unsafe"], ["ftp://x", "unsafe"], ["/etc/passwd", "unsafe"], ["\\\\server\\share", "unsafe"],
    ["~/notes", "unsafe"], ["C:/Users/x", "unsafe"], ["c:\\x", "unsafe"], ["../x", "unsafe"], ["a/../../b", "unsafe"], ["a\\..\\b", "unsafe"],
    ["%2e%2e/x", "unsafe"], ["%252e%252e/x", "unsafe"], ["java%73cript:x", "unsafe"], ["%E0%A4%A", "unsafe"], ["a%0Ab", "unsafe"],
  ])("link %s is %s", (target, cls) => expect(linkClass(target)).toBe(cls));

  it("names attachments by their last path segment, else the alternative text", () => {
    expect(displayName("./assets/%E5%9B%BE%20a.png", "alt")).toBe("图 a.png");
    expect(displayName("https://h/x/r.png?q=1", "alt")).toBe("r.png");
    expect(displayName("data:image/png;base64,AA", " shot ")).toBe("shot");
    expect(displayName("data:x", "")).toBe("Attachment");
  });
});

describe("committed attachments", () => {
  const good = { relativePath: "./assets/a.png", markdown: "![a.png](./assets/a.png)", displayName: "a.png", sizeBytes: 12, kind: "image", mimeType: "image/png" };
  it.each([
    [{}, null],
    [{ relativePath: "./.assets/a.png", markdown: "![a.png](./.assets/a.png)" }, "invalid managed path"],
    [{ relativePath: "./assets/../a.png" }, "invalid managed path"],
    [{ markdown: "![a](data:image/png;base64,AA) ![a.png](./assets/a.png)" }, "markdown with an ephemeral target"],
    [{ markdown: "![a.png](C:/x/a.png)" }, "markdown with an ephemeral target"],
    [{ markdown: "![a.png](./assets/b.png)" }, "markdown not matching the path"],
    [{ displayName: "  " }, "empty display name"],
    [{ sizeBytes: -1 }, "invalid byte length"],
    [{ sizeBytes: 1.5 }, "invalid byte length"],
    [{ markdown: "[a.png](./assets/a.png)" }, "markdown kind not matching the media type"],
    [{ kind: "file", mimeType: "application/pdf" }, "markdown kind not matching the media type"],
    [{ kind: "file", mimeType: "image/jpeg" }, null],
  ])("%o → %s", (patch, problem) => expect(commitProblem({ ...good, ...patch })).toBe(problem));
});

describe("uploads", () => {
  it("encodes in slices to the same text as a plain conversion", () => {
    const bytes = Uint8Array.from({ length: 100_000 }, (_, i) => (i * 7) % 256);
    expect(base64Of(bytes)).toBe(Buffer.from(bytes).toString("base64"));
    expect(base64Of(new Uint8Array())).toBe("");
  });

  function recorder(fail?: (cmd: string, args: Record<string, unknown>) => boolean) {
    const log: Array<[string, Record<string, unknown>]> = [];
    const call = async <T,>(cmd: string, args: Record<string, unknown>): Promise<T> => {
      log.push([cmd, args]);
      if (fail?.(cmd, args)) throw new Error("failed");
      if (cmd === "begin_knowledge_asset_upload") return { uploadId: "u1" } as T;
      if (cmd === "commit_knowledge_asset_upload") return { relativePath: "./assets/f.bin", markdown: "[f.bin](./assets/f.bin)", displayName: "f.bin", sizeBytes: 3, kind: "file", mimeType: "application/octet-stream" } as T;
      return null as T;
    };
    return { log, call };
  }
  const file = (size: number) => Object.assign(new Blob([new Uint8Array(size)]), { name: "f.bin" });

  it("sends chunks in order with their offsets and aborts a failed upload once", async () => {
    const ok = recorder();
    await new UploadCoordinator(ok.call).upload(file(CHUNK_BYTES + 5), "drop");
    expect(ok.log.map(([c, a]) => [c, a["offset"] ?? a["totalBytes"] ?? null])).toEqual([
      ["begin_knowledge_asset_upload", CHUNK_BYTES + 5], ["append_knowledge_asset_upload_chunk", 0], ["append_knowledge_asset_upload_chunk", CHUNK_BYTES], ["commit_knowledge_asset_upload", null],
    ]);
    const bad = recorder((cmd, a) => cmd === "append_knowledge_asset_upload_chunk" && a["offset"] === CHUNK_BYTES);
    await expect(new UploadCoordinator(bad.call).upload(file(CHUNK_BYTES + 5), "paste")).rejects.toThrow();
    expect(bad.log.filter(([c]) => c === "abort_knowledge_asset_upload")).toEqual([["abort_knowledge_asset_upload", { uploadId: "u1" }]]);
    const noId = recorder();
    const coordinator = new UploadCoordinator(async <T,>(cmd: string) => (cmd === "begin_knowledge_asset_upload" ? ({} as T) : (null as T)));
    await expect(coordinator.upload(file(1), "paste")).rejects.toThrow("no upload id");
    expect(noId.log).toEqual([]);
  });

  it("refuses to start after the editor closed", async () => {
    const ok = recorder();
    const coordinator = new UploadCoordinator(ok.call);
    coordinator.close();
    await expect(coordinator.upload(file(1), "paste")).rejects.toThrow("The attachment editor was closed");
    expect(ok.log).toEqual([]);
  });
});
