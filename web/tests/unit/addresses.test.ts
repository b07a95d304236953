import { describe, expect, it } from "vitest";
import { addressesIn } from "../../src/pages/main/editor/addresses";

const found = (text: string) => addressesIn(text).map(([f, t]) => text.slice(f, t));

describe("addressesIn", () => {
  it.each([
    ["See https://example.org/x_y?a=1&b=2 now", ["https://example.org/x_y?a=1&b=2"]],
    ["At www.example.com/a. Then", ["www.example.com/a"]],
    ["(see https://example.org/wiki/A_(b)) and", ["https://example.org/wiki/A_(b)"]],
    ["mail a.b+c@example.org.", ["a.b+c@example.org"]],
    ["*http://a.example.org*", ["http://a.example.org"]],
    ["end https://example.org/?q=a&amp;", ["https://example.org/?q=a"]],
    ["x https://example.org/a<b", ["https://example.org/a"]],
    // Not at a word's start, no domain, no dot: no address.
    ["xhttps://example.org", []],
    ["https:// nothing", []],
    ["www.localhost", []],
    ["me@localhost", []],
  ])("%s", (text, addresses) => {
    expect(found(text)).toEqual(addresses);
  });
});
