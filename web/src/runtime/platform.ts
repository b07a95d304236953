// The operating system the application runs on, as the shell tells it in the
// bridge it installs before the page runs (`window.__DOVIZE__.platform`).
// Texts that name keys or places of the system are worded by it. The pages
// are built into the Linux program: a page that is not told (a test stub, a
// development server) is on Linux.
export type HostPlatform = "linux" | "windows";

export function hostPlatform(): HostPlatform {
  const bridge = typeof window !== "undefined" ? (window.__DOVIZE__ as { platform?: unknown } | undefined) : undefined;
  return bridge?.platform === "windows" ? "windows" : "linux";
}

export const onLinux = (): boolean => hostPlatform() === "linux";
