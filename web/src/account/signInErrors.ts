// How a failed sign-in is shown: the failure texts of the account commands
// fall into four kinds, each with its own text on the page. A request that
// never reached the service (its text asks to check the network) says so,
// in both flows, instead of the general failure.
export type SignInErrorKind = "expired" | "verifyFailed" | "network" | "failed";

export function signInErrorKind(text: string): SignInErrorKind {
  if (text === "AUTH_EXPIRED" || text === "NOT_LOGGED_IN" || text.includes("过期")) return "expired";
  if (text.includes("状态校验") || text.includes("无效的登录回调")) return "verifyFailed";
  if (/check your network/i.test(text) || text.includes("检查网络")) return "network";
  return "failed";
}

export function rejectionText(reason: unknown): string | null {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  return null;
}

export interface PollResult {
  status: string;
  code: string | null;
  user: { id: string } | null;
  error: string | null;
}

export interface LoginResult {
  user: { id: string; displayName: string; avatarUrl: string | null };
}

export const POLL_INTERVAL_MS = 1000;
export const POLL_WINDOW_MS = 300_000;
