import { describe, expect, it } from "vitest";
import { clampZoom, doubleClickZoom, wheelZoom } from "../../src/pages/main/home/zoom";

describe("the screenshot preview's scale", () => {
  it.each([
    [1, -100, 1.1], [1, 100, 0.9], [1, 0, 1],
    [4.9, -1, 5], [5, -1, 5], [0.6, 1, 0.5], [0.5, 1, 0.5],
  ])("%d with a wheel delta of %d gives %d", (scale, delta, next) => {
    expect(wheelZoom(scale, delta)).toBe(next);
  });

  it("steps ten times up and back to exactly where it started", () => {
    let s = 1;
    for (let i = 0; i < 10; i += 1) s = wheelZoom(s, -1);
    expect(s).toBe(2);
    expect(doubleClickZoom(s)).toBe(1);
    for (let i = 0; i < 10; i += 1) s = wheelZoom(s, 1);
    expect(s).toBe(1);
  });

  it.each([[1, 2], [2, 1], [0.5, 2], [3.7, 2], [5, 2]])("a double click at %d gives %d", (scale, next) => {
    expect(doubleClickZoom(scale)).toBe(next);
  });

  it.each([[0.1, 0.5], [9, 5], [Number.NaN, 1], [1.04, 1]])("clamps %d to %d", (scale, next) => {
    expect(clampZoom(scale)).toBe(next);
  });
});
