#include "veziz_avovaz/learning/dictionary_rules.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "core/unicode.hpp"
#include "core/code_points.hpp"
#include "memory/learning_writes.hpp"

namespace dovize::veziz_avovaz {

namespace {

constexpr std::array<std::u32string_view, 23> kEdgePunctuation = {
    U"：", U":", U"，", U",",  U"。", U"；", U";",  U"、", U"（", U"）", U"(", U")",
    U"[",  U"]", U"【", U"】", U"<",  U">",  U"《", U"》", U"\"", U"'",  U"`"};
constexpr std::u32string_view kKeyPunctuation = U"，。；、,.;:：";

constexpr std::array<std::string_view, 16> kPronounPrefixes = {
    "我", "我的", "我们", "你", "你的", "你们", "他", "他的", "他们", "她", "她的", "她们", "这个", "那个", "这", "那"};
constexpr std::array<std::string_view, 10> kParticleSuffixes = {"的", "了", "呢", "吗", "吧",
                                                                "啊", "呀", "哇", "呗", "啦"};
constexpr std::array<std::string_view, 16> kVerbPhrases = {"去了", "取的", "说的", "做的", "看的", "发的",
                                                           "改的", "要",   "想",   "觉得", "不用", "可以",
                                                           "应该", "不是", "就是", "然后"};
constexpr std::array<std::string_view, 9> kSentencePhrases = {"帮我",     "请你",     "总结",     "写到",    "改成这样",
                                                              "这个问题", "这个功能", "这段时间", "已经完成"};
constexpr std::array<std::string_view, 36> kCategoryWords = {
    "人名",       "昵称",         "组织名",           "公司名",      "品牌名", "产品名",   "项目名",     "功能名",
    "团队名",     "群名",         "地点名",           "地名",        "专名",   "专有名词", "术语",       "领域术语",
    "行业词",     "技术词",       "提示词",           "缩写",        "英文词", "中英混写", "特殊大小写", "固定写法",
    "固定显示",   "标准写法",     "新造词",           "罕见词",      "别名",   "内部代号", "目标词",     "核心目标词",
    "高频目标词", "可复用目标词", "语音输入词典目标", "语音词典目标"};
constexpr std::array<std::string_view, 2> kExtraRuleCategoryWords = {"商品名", "品类词"};
constexpr std::array<std::string_view, 3> kRuleSeparators = {"→", "->", "=>"};
constexpr std::array<std::string_view, 7> kRuleConnectives = {"修正为", "改成",   "纠正为", "替换为",
                                                              "应写作", "识别成", "识别为"};
constexpr std::array<std::string_view, 3> kSubjectPrefixes = {"用户把", "把", "将"};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return contains(text, w); });
}

std::string to_utf8(std::u32string_view cps) {
  std::string out;
  for (char32_t c : cps) out += unicode::from_code_point(c);
  return out;
}

bool is_edge_punctuation(char32_t c) {
  return std::any_of(kEdgePunctuation.begin(), kEdgePunctuation.end(),
                     [&](std::u32string_view p) { return p[0] == c; });
}

std::string_view strip_leading(std::string_view text, std::string_view prefix) {
  while (!prefix.empty() && text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

}  // namespace

std::string DictionaryItem::line() const { return is_replacement() ? text + " → " + to : text; }

bool is_calendar_date(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (t[i] < '0' || t[i] > '9') return false;
  const int year = std::stoi(std::string(t.substr(0, 4)));
  const int month = std::stoi(std::string(t.substr(5, 2)));
  const int day = std::stoi(std::string(t.substr(8, 2)));
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

std::string normalize_alnum_lower(std::string_view text) {
  std::string out;
  for (char32_t c : unicode::to_code_points(text))
    if (unicode::is_alphanumeric(c)) out += unicode::to_lower(unicode::from_code_point(c));
  return out;
}

bool contains_rule_category_word(std::string_view normalized) {
  for (std::size_t i = 0; i < 30; ++i)
    if (contains(normalized, kCategoryWords[i])) return true;
  return contains_any(normalized, kExtraRuleCategoryWords);
}

bool is_dictionary_term(std::string_view text) {
  const std::string_view t = unicode::trim(text);
  if (t.empty() || unicode::code_point_count(t) > 40) return false;
  if (contains(t, "\n") || contains(t, "://") || contains(t, "，") || contains(t, "。") || contains(t, "；"))
    return false;
  return !memory::contains_sensitive_words(t);
}

std::optional<std::string> clean_dictionary_term(std::string_view text) {
  std::u32string cps = unicode::to_code_points(unicode::trim(text));
  std::size_t b = 0, e = cps.size();
  while (b < e && is_edge_punctuation(cps[b])) ++b;
  while (e > b && is_edge_punctuation(cps[e - 1])) --e;
  const std::string cleaned(unicode::trim(to_utf8(std::u32string_view(cps).substr(b, e - b))));
  if (!is_dictionary_term(cleaned)) return std::nullopt;
  return cleaned;
}

std::optional<CorrectionRule> parse_correction_rule(std::string_view text) {
  for (std::string_view sep : kRuleSeparators) {
    const auto at = text.find(sep);
    if (at == std::string_view::npos) continue;
    auto from = clean_dictionary_term(text.substr(0, at));
    auto to = clean_dictionary_term(text.substr(at + sep.size()));
    if (!from || !to) return std::nullopt;
    return CorrectionRule{std::move(*from), std::move(*to)};
  }
  for (std::string_view connective : kRuleConnectives) {
    const auto at = text.find(connective);
    if (at == std::string_view::npos) continue;
    std::string_view before = unicode::trim(text.substr(0, at));
    for (std::string_view prefix : kSubjectPrefixes) before = strip_leading(before, prefix);
    auto from = clean_dictionary_term(unicode::trim(before));
    auto to = clean_dictionary_term(text.substr(at + connective.size()));
    if (!from || !to) return std::nullopt;
    return CorrectionRule{std::move(*from), std::move(*to)};
  }
  return std::nullopt;
}

ParsedDictionary parse_dictionary_body(std::string_view text, bool strict) {
  ParsedDictionary out;
  std::optional<std::string> date;
  std::set<std::string> seen;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const auto nl = text.find('\n', pos);
    std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    std::string_view line = unicode::trim(raw);
    auto keep = [&] {
      if (!strict) out.unread.push_back({std::string(raw), date});
    };
    if (line.starts_with('#')) {
      const std::string_view heading = unicode::trim(line.substr(
          line.find_first_not_of('#') == std::string_view::npos ? line.size() : line.find_first_not_of('#')));
      if (heading == "Undated" || heading == "未记录日期")
        date.reset();
      else if (is_calendar_date(heading))
        date = std::string(heading);
      else
        keep();
      continue;
    }
    if (line.empty()) continue;
    const std::string_view bulleted = line;
    while (!line.empty()) {
      if (line.starts_with('-') || line.starts_with('*'))
        line.remove_prefix(1);
      else if (line.starts_with("•"))
        line.remove_prefix(std::string_view("•").size());
      else
        break;
    }
    line = unicode::trim(line);
    if (line.empty()) {
      if (bulleted != line) keep();
      continue;
    }
    DictionaryItem item;
    if (auto rule = parse_correction_rule(line)) {
      if (rule->from == rule->to) {
        if (strict) {
          out.rejection = "rejected_not_correction_rule";
          return out;
        }
        keep();
        continue;
      }
      item = DictionaryItem::replacement(std::move(rule->from), std::move(rule->to));
    } else {
      auto term = clean_dictionary_term(line);
      if (!term || looks_like_sentence(*term)) {
        if (strict) {
          out.rejection = "rejected_invalid_dictionary_body";
          return out;
        }
        keep();
        continue;
      }
      item = DictionaryItem::term(std::move(*term));
    }
    if (!seen.insert(dictionary_item_key(item)).second) continue;
    out.items.push_back({std::move(item), date});
  }
  return out;
}

std::string dictionary_item_key(const DictionaryItem& item) {
  std::string kept;
  for (char32_t c : unicode::to_code_points(item.line())) {
    if (unicode::is_white_space(c) || kKeyPunctuation.find(c) != std::u32string_view::npos) continue;
    kept += unicode::from_code_point(c);
  }
  return unicode::to_lower(kept);
}

std::string render_dictionary_document(const std::vector<DictionaryItem>& items,
                                       const std::vector<DatedDictionaryItem>& existing, std::string_view default_date,
                                       const std::vector<KeptDictionaryLine>& unread) {
  if (items.empty() && unread.empty()) return {};
  std::map<std::string, std::optional<std::string>> dates;
  for (const auto& e : existing) dates.emplace(dictionary_item_key(e.item), e.date);
  // Dated groups newest first (descending byte order), the undated one last.
  std::map<std::string, std::vector<std::string>, std::greater<>> dated;
  std::vector<std::string> undated;
  bool has_undated = false;
  auto add = [&](const std::optional<std::string>& date, std::string line) {
    if (date) {
      dated[*date].push_back(std::move(line));
    } else {
      has_undated = true;
      undated.push_back(std::move(line));
    }
  };
  for (const auto& item : items) {
    auto it = dates.find(dictionary_item_key(item));
    add(it != dates.end() ? it->second : std::optional<std::string>(std::string(default_date)), item.line());
  }
  for (const auto& kept : unread) add(kept.date, kept.line);
  auto join = [](const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
  };
  std::vector<std::string> sections;
  for (const auto& [date, lines] : dated) sections.push_back("# " + date + "\n\n" + join(lines));
  if (has_undated) sections.push_back("# Undated\n\n" + join(undated));
  std::string out;
  for (std::size_t i = 0; i < sections.size(); ++i) out += (i ? "\n\n" : "") + sections[i];
  return out + "\n";
}

std::optional<std::string> summarize_dictionary_items(const std::vector<DictionaryItem>& items) {
  if (items.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "、" : "") + items[i].line();
  return out;
}

bool looks_like_correction_text(std::string_view text) {
  if (parse_correction_rule(text)) return true;
  const std::string n = normalize_alnum_lower(text);
  return contains(n, "容易识别错") || contains(n, "正确写法");
}

bool has_term_characters(std::string_view text) {
  for (char c : unicode::trim(text))
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' || c == '-' ||
        c == '.' || c == '/' || c == '_')
      return true;
  return false;
}

bool looks_like_sentence(std::string_view text) {
  const std::string_view t = unicode::trim(text);
  const std::u32string cps = unicode::to_code_points(t);
  const bool has_space = std::any_of(cps.begin(), cps.end(), [](char32_t c) { return unicode::is_white_space(c); });
  if (cps.size() > 24 && has_space) return true;
  std::size_t words = 0;
  bool in_word = false;
  for (char32_t c : cps) {
    const bool space = unicode::is_white_space(c);
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  if (words > 4) return true;
  return contains_any(normalize_alnum_lower(t), kSentencePhrases);
}

bool is_short_han(std::string_view text) {
  const std::u32string cps = unicode::to_code_points(unicode::trim(text));
  if (cps.empty() || cps.size() > 3) return false;
  return std::all_of(cps.begin(), cps.end(),
                     [](char32_t c) { return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF); });
}

bool accept_dictionary_term(std::string_view term, std::string_view claim, const std::optional<std::string>& reason) {
  if (!is_dictionary_term(term) || looks_like_sentence(term)) return false;
  const std::string n = normalize_alnum_lower(term);
  if (unicode::code_point_count(n) >= 4) {
    const bool pronoun = std::any_of(kPronounPrefixes.begin(), kPronounPrefixes.end(),
                                     [&](std::string_view p) { return n.starts_with(p); });
    const bool particle = std::any_of(kParticleSuffixes.begin(), kParticleSuffixes.end(),
                                      [&](std::string_view p) { return n.ends_with(p); });
    if (pronoun && (particle || contains_any(n, kVerbPhrases))) return false;
  }
  if (has_term_characters(term)) return true;
  const std::string text = normalize_alnum_lower(std::string(claim) + " " + reason.value_or(""));
  if (n.empty()) return false;
  if (contains_any(n, kCategoryWords)) return true;
  return contains(text, n) && contains_any(text, kCategoryWords);
}

}  // namespace dovize::veziz_avovaz
