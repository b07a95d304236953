// The autostart helpers live in their own chunk, loaded when first needed.
export const loadAutostart = () => import("./autostart");
