// A manual proxy address: http, https, socks5 or socks5h with a host name;
// the SOCKS schemes also need a port.
const SCHEMES = new Set(["http:", "https:", "socks5:", "socks5h:"]);

export function isValidProxyUrl(text: string): boolean {
  const trimmed = text.trim();
  if (!trimmed) return false;
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    return false;
  }
  if (!SCHEMES.has(url.protocol)) return false;
  if (!url.hostname) return false;
  if ((url.protocol === "socks5:" || url.protocol === "socks5h:") && !url.port) return false;
  return true;
}
