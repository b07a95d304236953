import { describe, expect, it, vi } from "vitest";
import { submitStoredRole, type RoleSyncDeps } from "../../src/pages/main/onboarding/roleSync";

type Reply = { ok: unknown } | { err: string };

function deps(stored: Record<string, string>, replies: Record<string, Reply>, locale: string | null = "en-GB") {
  const store = new Map(Object.entries(stored));
  const calls: { cmd: string; args?: Record<string, unknown> }[] = [];
  const d: RoleSyncDeps = {
    invoke: <T,>(cmd: string, args?: Record<string, unknown>) => {
      calls.push(args === undefined ? { cmd } : { cmd, args });
      const reply = replies[cmd];
      if (!reply) return Promise.reject(`Command ${cmd} not found`);
      return ("err" in reply ? Promise.reject(reply.err) : Promise.resolve(reply.ok)) as Promise<T>;
    },
    get: (key) => store.get(key) ?? null,
    set: (key, value) => void store.set(key, value),
    locale: () => locale,
  };
  return { d, calls, store };
}

const sync = (id: string, role: string, detail: string) => JSON.stringify({ anonymousUserId: id, role, roleDetail: detail, flowVersion: 3 });
const ok = { get_user_id: { ok: "anon-1" }, submit_onboarding_role: { ok: null } };

describe("re-sending the stored role answer", () => {
  vi.spyOn(console, "error").mockImplementation(() => undefined);

  it.each([
    { name: "no stored role", stored: {}, replies: ok, outcome: "no-role", cmds: [] },
    { name: "an unknown role key", stored: { dvz_user_role: "astronaut" }, replies: ok, outcome: "no-role", cmds: [] },
    { name: "other with a blank detail", stored: { dvz_user_role: "other", dvz_user_role_detail: "   " }, replies: ok, outcome: "no-detail", cmds: [] },
    { name: "no anonymous id", stored: { dvz_user_role: "sales" }, replies: { ...ok, get_user_id: { ok: null } }, outcome: "no-user", cmds: ["get_user_id"] },
    { name: "the id cannot be read", stored: { dvz_user_role: "sales" }, replies: { ...ok, get_user_id: { err: "boom" } }, outcome: "failed", cmds: ["get_user_id"] },
    { name: "the answer was accepted before", stored: { dvz_user_role: "sales", dvz_user_role_sync_v1: sync("anon-1", "sales", "") }, replies: ok, outcome: "unchanged", cmds: ["get_user_id"] },
    { name: "another user accepted it before", stored: { dvz_user_role: "sales", dvz_user_role_sync_v1: sync("anon-0", "sales", "") }, replies: ok, outcome: "sent", cmds: ["get_user_id", "submit_onboarding_role"] },
    { name: "a changed role", stored: { dvz_user_role: "developer", dvz_user_role_sync_v1: sync("anon-1", "sales", "") }, replies: ok, outcome: "sent", cmds: ["get_user_id", "submit_onboarding_role"] },
    { name: "the service refuses", stored: { dvz_user_role: "sales" }, replies: { ...ok, submit_onboarding_role: { err: "offline" } }, outcome: "failed", cmds: ["get_user_id", "submit_onboarding_role"] },
  ])("$name", async ({ stored, replies, outcome, cmds }) => {
    const { d, calls, store } = deps(stored as Record<string, string>, replies as Record<string, Reply>);
    const before = store.get("dvz_user_role_sync_v1") ?? null;
    expect(await submitStoredRole(d)).toBe(outcome);
    expect(calls.map((c) => c.cmd)).toEqual(cmds);
    if (outcome !== "sent") expect(store.get("dvz_user_role_sync_v1") ?? null).toBe(before);
  });

  it("sends the trimmed, cut detail of other and stores what was accepted", async () => {
    const long = `  ${"x".repeat(170)}  `;
    const { d, calls, store } = deps({ dvz_user_role: "other", dvz_user_role_detail: long }, ok, null);
    expect(await submitStoredRole(d)).toBe("sent");
    const detail = "x".repeat(160);
    expect(calls[1]).toEqual({ cmd: "submit_onboarding_role", args: { roleKey: "other", roleDetail: detail, onboardingFlowVersion: 3, systemLocale: null } });
    expect(store.get("dvz_user_role_sync_v1")).toBe(`{"anonymousUserId":"anon-1","role":"other","roleDetail":"${detail}","flowVersion":3}`);
    // A second run finds the same answer stored and sends nothing.
    expect(await submitStoredRole(d)).toBe("unchanged");
    expect(calls.filter((c) => c.cmd === "submit_onboarding_role")).toHaveLength(1);
  });

  it("ignores a stored detail for a listed role and passes the locale", async () => {
    const { d, calls } = deps({ dvz_user_role: "founder", dvz_user_role_detail: "left over" }, ok, "zh-CN");
    expect(await submitStoredRole(d)).toBe("sent");
    expect(calls[1]?.args).toEqual({ roleKey: "founder", roleDetail: "", onboardingFlowVersion: 3, systemLocale: "zh-CN" });
  });
});
