// Recognition languages: code, own-language name, English name.
export interface Language {
  code: string;
  native: string;
  english: string;
}

const TABLE: Array<[string, string, string]> = [
  ["en", "English", "English"],
  ["zh", "简体中文", "Chinese (Simplified)"],
  ["zh-Hant", "繁體中文", "Chinese (Traditional)"],
  ["yue", "粤语", "Cantonese"],
  ["es", "Español", "Spanish"],
  ["fr", "Français", "French"],
  ["de", "Deutsch", "German"],
  ["ja", "日本語", "Japanese"],
  ["ko", "한국어", "Korean"],
  ["pt", "Português", "Portuguese"],
  ["ru", "Русский", "Russian"],
  ["it", "Italiano", "Italian"],
  ["ar", "العربية", "Arabic"],
  ["hi", "हिन्दी", "Hindi"],
  ["id", "Bahasa Indonesia", "Indonesian"],
  ["nl", "Nederlands", "Dutch"],
  ["tr", "Türkçe", "Turkish"],
  ["pl", "Polski", "Polish"],
  ["vi", "Tiếng Việt", "Vietnamese"],
  ["th", "ไทย", "Thai"],
  ["sv", "Svenska", "Swedish"],
  ["uk", "Українська", "Ukrainian"],
  ["el", "Ελληνικά", "Greek"],
  ["he", "עברית", "Hebrew"],
  ["ms", "Bahasa Melayu", "Malay"],
  ["fil", "Filipino", "Filipino"],
  ["cs", "Čeština", "Czech"],
  ["da", "Dansk", "Danish"],
  ["fi", "Suomi", "Finnish"],
  ["nb", "Norsk bokmål", "Norwegian Bokmål"],
  ["ro", "Română", "Romanian"],
  ["af", "Afrikaans", "Afrikaans"],
  ["sq", "Shqip", "Albanian"],
  ["am", "አማርኛ", "Amharic"],
  ["hy", "Հայերեն", "Armenian"],
  ["as", "অসমীয়া", "Assamese"],
  ["az", "Azərbaycan", "Azerbaijani"],
  ["ba", "Башҡорт", "Bashkir"],
  ["eu", "Euskara", "Basque"],
  ["be", "Беларуская", "Belarusian"],
  ["bn", "বাংলা", "Bengali"],
  ["bs", "Bosanski", "Bosnian"],
  ["br", "Brezhoneg", "Breton"],
  ["bg", "Български", "Bulgarian"],
  ["my", "မြန်မာ", "Burmese"],
  ["ca", "Català", "Catalan"],
  ["hr", "Hrvatski", "Croatian"],
  ["et", "Eesti", "Estonian"],
  ["fo", "Føroyskt", "Faroese"],
  ["gl", "Galego", "Galician"],
  ["ka", "ქართული", "Georgian"],
  ["gu", "ગુજરાતી", "Gujarati"],
  ["ht", "Kreyòl ayisyen", "Haitian Creole"],
  ["ha", "Hausa", "Hausa"],
  ["haw", "ʻŌlelo Hawaiʻi", "Hawaiian"],
  ["hu", "Magyar", "Hungarian"],
  ["is", "Íslenska", "Icelandic"],
  ["jv", "Basa Jawa", "Javanese"],
  ["kn", "ಕನ್ನಡ", "Kannada"],
  ["kk", "Қазақ", "Kazakh"],
  ["km", "ខ្មែរ", "Khmer"],
  ["lo", "ລາວ", "Lao"],
  ["la", "Latina", "Latin"],
  ["lv", "Latviešu", "Latvian"],
  ["ln", "Lingála", "Lingala"],
  ["lt", "Lietuvių", "Lithuanian"],
  ["lb", "Lëtzebuergesch", "Luxembourgish"],
  ["mk", "Македонски", "Macedonian"],
  ["mg", "Malagasy", "Malagasy"],
  ["ml", "മലയാളം", "Malayalam"],
  ["mt", "Malti", "Maltese"],
  ["mi", "Māori", "Maori"],
  ["mr", "मराठी", "Marathi"],
  ["mn", "Монгол", "Mongolian"],
  ["ne", "नेपाली", "Nepali"],
  ["oc", "Occitan", "Occitan"],
  ["ps", "پښتو", "Pashto"],
  ["fa", "فارسی", "Persian"],
  ["pa", "ਪੰਜਾਬੀ", "Punjabi"],
  ["sa", "संस्कृतम्", "Sanskrit"],
  ["sr", "Српски", "Serbian"],
  ["sd", "سنڌي", "Sindhi"],
  ["si", "සිංහල", "Sinhala"],
  ["sk", "Slovenčina", "Slovak"],
  ["sl", "Slovenščina", "Slovenian"],
  ["so", "Soomaali", "Somali"],
  ["su", "Basa Sunda", "Sundanese"],
  ["sw", "Kiswahili", "Swahili"],
  ["tg", "Тоҷикӣ", "Tajik"],
  ["ta", "தமிழ்", "Tamil"],
  ["tt", "Татар", "Tatar"],
  ["te", "తెలుగు", "Telugu"],
  ["bo", "བོད་སྐད", "Tibetan"],
  ["tk", "Türkmen", "Turkmen"],
  ["ur", "اردو", "Urdu"],
  ["uz", "Oʻzbek", "Uzbek"],
  ["cy", "Cymraeg", "Welsh"],
  ["yi", "ייִדיש", "Yiddish"],
  ["yo", "Yorùbá", "Yoruba"],
];

export const LANGUAGES: readonly Language[] = TABLE.map(([code, native, english]) => ({ code, native, english }));
export const COMMON_LANGUAGES: readonly string[] = ["en", "zh", "es", "fr", "de", "ja"];

export const SENSEVOICE_LANGUAGES: readonly string[] = ["zh", "zh-Hant", "yue", "ja", "ko", "en"];
export const PARAKEET_LANGUAGES: readonly string[] = [
  "bg", "hr", "cs", "da", "nl", "en", "et", "fi", "fr", "de", "el", "hu", "it", "lv", "lt", "mt", "pl", "pt", "ro",
  "sk", "sl", "es", "sv", "ru", "uk",
];

export function languageByCode(code: string): Language | undefined {
  return LANGUAGES.find((l) => l.code === code);
}

// Whether the recogniser of a provider accepts a language ("auto" always passes).
export function providerAcceptsLanguage(provider: string | undefined, code: string): boolean {
  if (!code || code === "auto") return true;
  if (provider === "local") return SENSEVOICE_LANGUAGES.includes(code);
  if (provider === "local_parakeet") return PARAKEET_LANGUAGES.includes(code);
  return true;
}

export interface LanguageGroups {
  showAuto: boolean;
  common: Language[];
  all: Language[];
}

// The picker's groups for a search text.
export function filterLanguages(search: string, autoLabel: string): LanguageGroups {
  const q = search.trim().toLowerCase();
  const match = (l: Language) => !q || l.code.toLowerCase().includes(q) || l.english.toLowerCase().includes(q) || l.native.toLowerCase().includes(q);
  const showAuto = !q || "auto".includes(q) || autoLabel.toLowerCase().includes(q);
  const common = COMMON_LANGUAGES.map((c) => languageByCode(c)).filter((l): l is Language => !!l && match(l));
  const all = LANGUAGES.filter((l) => !COMMON_LANGUAGES.includes(l.code) && match(l)).sort((a, b) => a.english.localeCompare(b.english, "en"));
  return { showAuto, common, all };
}
