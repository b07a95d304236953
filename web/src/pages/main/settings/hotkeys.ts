// Shortcut keys: the settings' key names produced from the keyboard's
// physical key codes, their display names, and the checks a captured
// combination must pass before it becomes a shortcut.

const NAMED_CODES = [
  "CapsLock", "Space", "Enter", "Tab", "Backspace", "Escape", "Delete", "Insert", "NumLock", "ScrollLock",
  "PrintScreen", "Pause", "Home", "End", "PageUp", "PageDown", "Minus", "Equal", "Semicolon", "Quote",
  "Comma", "Period", "Slash", "Backslash",
];

const FIXED_CODES: Record<string, string> = {
  ControlLeft: "LCtrl",
  ControlRight: "RCtrl",
  ShiftLeft: "LShift",
  ShiftRight: "RShift",
  AltLeft: "LAlt",
  AltRight: "RAlt",
  MetaLeft: "LWin",
  OSLeft: "LWin",
  MetaRight: "RWin",
  OSRight: "RWin",
  ArrowUp: "UpArrow",
  ArrowDown: "DownArrow",
  ArrowLeft: "LeftArrow",
  ArrowRight: "RightArrow",
  BracketLeft: "LeftBracket",
  BracketRight: "RightBracket",
  Backquote: "Backtick",
};

// The key name of a physical key code, or null for keys a shortcut cannot use.
export function keyNameFromCode(code: string): string | null {
  if (Object.prototype.hasOwnProperty.call(FIXED_CODES, code)) return FIXED_CODES[code] ?? null;
  if (NAMED_CODES.includes(code)) return code;
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1] ?? null;
  m = /^Digit([0-9])$/.exec(code);
  if (m) return `Num${m[1]}`;
  m = /^F([1-9]|1[0-9]|2[0-4])$/.exec(code);
  if (m) return code;
  return null;
}

const DISPLAY: Record<string, string> = {
  LCtrl: "Left Ctrl",
  RCtrl: "Right Ctrl",
  LShift: "Left Shift",
  RShift: "Right Shift",
  LAlt: "Left Alt",
  RAlt: "Right Alt",
  LWin: "Left Super",
  RWin: "Right Super",
};

export function keyDisplayName(key: string): string {
  return DISPLAY[key] ?? key;
}

export function keysDisplay(keys: readonly string[]): string {
  return keys.map(keyDisplayName).join(" + ");
}

const MODIFIER_GROUP: Record<string, string> = {
  LCtrl: "Ctrl",
  RCtrl: "Ctrl",
  LShift: "Shift",
  RShift: "Shift",
  LAlt: "Alt",
  RAlt: "Alt",
  LWin: "Super",
  RWin: "Super",
};

export function isModifier(key: string): boolean {
  return key in MODIFIER_GROUP;
}

const PUNCTUATION: Record<string, string> = {
  Minus: "-",
  Equal: "=",
  Semicolon: ";",
  Quote: "'",
  Comma: ",",
  Period: ".",
  Slash: "/",
  Backslash: "\\",
  LeftBracket: "[",
  RightBracket: "]",
  Backtick: "`",
  UpArrow: "↑",
  DownArrow: "↓",
  LeftArrow: "←",
  RightArrow: "→",
  Escape: "Esc",
};

// The side-less name used when comparing with the system's own shortcuts.
export function genericKeyName(key: string): string {
  const modifier = MODIFIER_GROUP[key];
  if (modifier) return modifier;
  const digit = /^Num([0-9])$/.exec(key);
  if (digit) return digit[1] ?? key;
  return PUNCTUATION[key] ?? key;
}

// Shortcuts the system keeps for itself.
export const RESERVED_COMBINATIONS: readonly string[] = [
  "Ctrl+C", "Ctrl+V", "Ctrl+X", "Ctrl+Z", "Ctrl+Y", "Ctrl+R", "Ctrl+A", "Ctrl+F", "Ctrl+G", "Ctrl+O",
  "Ctrl+S", "Ctrl+P", "Ctrl+N", "Ctrl+T", "Ctrl+W", "Ctrl+Home", "Ctrl+End", "Ctrl+Backspace", "Ctrl+Delete", "Ctrl+K",
  "Ctrl+=", "Ctrl+-", "Ctrl+Alt+Delete", "Ctrl+Shift+Esc", "Ctrl+Shift+T", "Alt+Tab", "Alt+F4", "Alt+←", "Alt+→", "Alt+PrintScreen",
  "F5", "F11", "Home", "End", "PrintScreen", "Super+E", "Super+R", "Super+L", "Super+D", "Super+Tab",
  "Super+I", "Super+S", "Super+X", "Super+P", "Super+Q", "Super+U", "Super+B", "Super+↑", "Super+↓",
];

function sameSet(a: readonly string[], b: readonly string[]): boolean {
  const left = new Set(a);
  const right = new Set(b);
  return left.size === right.size && [...left].every((x) => right.has(x));
}

export function reservedCombination(keys: readonly string[]): string | null {
  const generic = keys.map(genericKeyName);
  return RESERVED_COMBINATIONS.find((entry) => sameSet(entry.split("+"), generic)) ?? null;
}

export interface HotkeyProblem {
  key: string; // text key under settings.hotkey.errors
  params?: Record<string, string>;
}

// Problems whose general wording names keys or places Linux does not have
// (Cmd, Option, the Windows system): on Linux their texts are the ones under
// settings.hotkey.errors.linux.
const LINUX_WORDED_PROBLEMS = new Set(["needModifier", "leftAndRight", "leftCtrlReserved", "reserved"]);

// The text key of a problem, on Linux or on Windows.
export function problemTextKey(problem: string, linux: boolean): string {
  return `settings.hotkey.errors.${linux && LINUX_WORDED_PROBLEMS.has(problem) ? "linux." : ""}${problem}`;
}

// Checks a captured combination; the first failing rule wins.
export function validateHotkey(keys: readonly string[], otherModeKeys?: readonly string[] | null): HotkeyProblem | null {
  if (keys.length === 0) return { key: "noKey" };
  if (keys.length > 3) return { key: "tooManyKeys" };
  const modifiers = keys.filter(isModifier);
  const plain = keys.filter((k) => !isModifier(k));
  if (modifiers.length === 0 && plain.every((k) => /^[A-Z]$/.test(k) || /^Num[0-9]$/.test(k))) return { key: "needModifier" };
  const groups = modifiers.map((k) => MODIFIER_GROUP[k]);
  if (new Set(groups).size !== groups.length) return { key: "leftAndRight" };
  if (keys.length === 1 && keys[0] === "LCtrl") return { key: "leftCtrlReserved" };
  const reserved = reservedCombination(keys);
  if (reserved) return { key: "reserved", params: { shortcut: reserved } };
  if (otherModeKeys && otherModeKeys.length > 0 && sameSet(keys, otherModeKeys)) return { key: "usedByOtherMode" };
  return null;
}
