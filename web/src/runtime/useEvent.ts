import { useEffect, useRef } from "react";
import { listen, type EventHandler, type Unlisten } from "./ipc";

// Subscribes for the lifetime of the component. The subscription resolves
// asynchronously; an unmount that comes first still unsubscribes it.
export function useEvent<T = unknown>(event: string, handler: EventHandler<T>): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    let unlisten: Unlisten | null = null;
    let unmounted = false;
    void listen<T>(event, (message) => latest.current(message)).then((off) => {
      if (unmounted) off();
      else unlisten = off;
    });
    return () => {
      unmounted = true;
      unlisten?.();
    };
  }, [event]);
}
