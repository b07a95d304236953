// The provider choices of an OpenRouter model's route.
export interface OpenRouterEndpoint {
  tag: string;
  provider_name?: string;
  latency_last_30m?: { p50?: number | null } | null;
  throughput_last_30m?: { p50?: number | null } | null;
}

export function endpointDisplayName(e: OpenRouterEndpoint): string {
  if (e.tag.startsWith("google-vertex")) return "Google Vertex";
  if (e.tag.startsWith("google-ai-studio")) return "Google AI Studio";
  if (e.provider_name && e.provider_name.trim()) return e.provider_name.trim();
  return e.tag
    .split(/[/:_-]/)
    .filter(Boolean)
    .map((part) => part.charAt(0).toUpperCase() + part.slice(1))
    .join(" ");
}

// Latency is given in milliseconds; shown as seconds with up to two decimals.
export function endpointOptionText(e: OpenRouterEndpoint): string {
  const parts = [endpointDisplayName(e)];
  const latency = e.latency_last_30m?.p50;
  if (typeof latency === "number" && Number.isFinite(latency)) parts.push(`${Number((latency / 1000).toFixed(2))}s`);
  const throughput = e.throughput_last_30m?.p50;
  if (typeof throughput === "number" && Number.isFinite(throughput)) parts.push(`${Math.round(throughput)} tok/s`);
  return parts.join(" · ");
}
