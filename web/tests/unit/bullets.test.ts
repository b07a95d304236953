import { describe, expect, it } from "vitest";
import { bulletOf } from "../../src/pages/main/editor/bullets";

describe("bulletOf", () => {
  it.each([
    ["- Name:\n- Role:", "-"],
    ["Intro\n\n* one\n* two", "*"],
    ["+ plus", "+"],
    ["  - nested first\n* later", "-"],
    ["> * quoted", "*"],
    // A rule, emphasis and code are no bullets.
    ["***\n\n- after the rule", "-"],
    ["* * *\n+ item", "+"],
    ["*emphasis* only\n", "-"],
    ["```\n* in code\n```\n+ outside", "+"],
    ["~~~md\n* in code\n```\n* still code\n~~~\n- outside", "-"],
    ["1. ordered\n2. list", "-"],
    ["", "-"],
    ["-no space", "-"],
    ["*\tTabbed", "*"],
  ])("%j is written with %s", (text, bullet) => expect(bulletOf(text)).toBe(bullet));
});
