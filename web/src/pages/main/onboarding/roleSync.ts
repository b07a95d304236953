// Sends the role answer stored by the first run to the back end, at most once per
// answer and anonymous id. The shell re-runs it at start-up, after a sign-in and
// whenever the network comes back; the first-run flow runs it when the role is saved.
import { invoke, type CommandName } from "../../../runtime/ipc";
import { storageGet, storageSet } from "../shell/startup";
import { ROLE_DETAIL_LIMIT, ROLE_KEYS } from "./steps";

export interface RoleSyncDeps {
  invoke<T = unknown>(cmd: CommandName, args?: Record<string, unknown>): Promise<T>;
  get(key: string): string | null;
  set(key: string, value: string): void;
  locale(): string | null;
}

const browserDeps: RoleSyncDeps = {
  invoke: (cmd, args) => invoke(cmd, args),
  get: (key) => storageGet(key),
  set: (key, value) => storageSet(key, value),
  locale: () => (typeof navigator !== "undefined" && navigator.language) || null,
};

const errText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : "");

export type RoleSyncOutcome = "no-role" | "no-detail" | "no-user" | "unchanged" | "sent" | "failed";

export async function submitStoredRole(deps: RoleSyncDeps = browserDeps): Promise<RoleSyncOutcome> {
  const role = deps.get("dvz_user_role");
  if (!role || !(ROLE_KEYS as readonly string[]).includes(role)) return "no-role";
  const detail = role === "other" ? (deps.get("dvz_user_role_detail") ?? "").trim().slice(0, ROLE_DETAIL_LIMIT) : "";
  if (role === "other" && !detail) return "no-detail";
  let anonymousUserId: string | null = null;
  try {
    anonymousUserId = await deps.invoke<string | null>("get_user_id");
  } catch (e) {
    console.error("[Onboarding] get_user_id failed:", errText(e));
    return "failed";
  }
  if (typeof anonymousUserId !== "string" || !anonymousUserId) return "no-user";
  const answer = JSON.stringify({ anonymousUserId, role, roleDetail: detail, flowVersion: 3 });
  if (deps.get("dvz_user_role_sync_v1") === answer) return "unchanged";
  try {
    await deps.invoke("submit_onboarding_role", { roleKey: role, roleDetail: detail, onboardingFlowVersion: 3, systemLocale: deps.locale() });
  } catch (e) {
    console.error("[Onboarding] submit_onboarding_role failed:", errText(e));
    return "failed";
  }
  deps.set("dvz_user_role_sync_v1", answer);
  return "sent";
}
