// The words and simple commands of a script, as a shell of one dialect
// reads them.
#include "core/command_line.hpp"

#include <algorithm>
#include <array>

#include "core/unicode.hpp"

namespace dovize::command_line {
namespace {

// Turns shell text into commands and marked words in one forward pass. Reader::read() calls step()
// until the text runs out; step() grows the current word, and blanks and operators close it into
// the current command, which end_command() files into the script. find_program() picks the program
// word with the help of case state carried over from earlier commands. Quotes and expansions mark
// their bytes in `literal`, which Word::is(), is_pattern() and is_assignment() test so that quoted
// text is not taken for syntax. Unclosed input is no error: reading ends normally with `closed`
// false.
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that is_hex() accepts. Setting bit 0x20 folds upper case to lower: 'F' becomes
// 'f', 5 + 10 = 15.
int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// Words that lead a command and are followed by one.
constexpr std::array<std::string_view, 9> kLeading = {"if", "then", "else", "elif", "do", "while", "until", "!", "{"};
// Words after which the command runs no program of its own words.
constexpr std::array<std::string_view, 10> kNoProgram = {"for",  "select", "[[", "function", "fi",
                                                         "done", "}",      "]]", "in",       "esac"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, const Word& w) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view s) { return w.is(s); });
}

// What a reader cuts the text into: commands, or words alone.
enum class Split { commands, words };
// Between double quotes $' and $" open no quote of their own, so dollar() has to know where it
// stands.
enum class Quoting { bare, double_quoted };

// Good for one read(), which moves the result out. It holds a view, so the text must outlive it.
class Reader {
 public:
  Reader(std::string_view text, const Dialect& dialect, Split split)
      : s_(text), dialect_(dialect), words_only_(split == Split::words) {}

  Script read() {
    while (i_ < s_.size()) step();
    end_command(Ending::end);
    // A here-document still queued here had no new line after its command, so its body never
    // began.
    if (!heredocs_.empty()) out_.closed = false;
    return std::move(out_);
  }

 private:
  std::string_view s_;
  Dialect dialect_;
  bool words_only_;
  // May stand one past the end after an unclosed quote, so loops test `<` and not equality.
  std::size_t i_ = 0;
  Script out_;
  Command cur_;
  Word word_;
  bool in_word_ = false;
  bool redirect_next_ = false;
  bool heredoc_next_ = false;  // the word after << or <<- is a delimiter
  bool heredoc_tabs_ = false;
  struct Heredoc {
    std::string delimiter;
    bool strip_tabs;
  };
  // Queued in the order written, since the bodies follow the line in that same order.
  std::vector<Heredoc> heredocs_;
  int case_depth_ = 0;
  // The next command read is expected to be a case label, or the esac that closes the case.
  bool label_next_ = false;

  char at(std::size_t k) const { return k < s_.size() ? s_[k] : '\0'; }

  // The one place where a word grows: `text` and `literal` gain an entry together, so an index
  // into one is valid in the other.
  void put(char c, bool literal) {
    in_word_ = true;
    word_.text += c;
    word_.literal.push_back(literal);
  }
  // Text from quotes, a backslash or an expansion; text written bare.
  void add_literal(std::string_view text) {
    for (char c : text) put(c, true);
  }
  void add_bare(char c) { put(c, false); }

  void end_word() {
    if (!in_word_) return;
    // With equals_path, =ls as the first word becomes ls. A quoted "=" or a redirection target
    // stays as it is, and both arrays lose their first entry to remain the same length.
    if (dialect_.equals_path && cur_.words.empty() && !redirect_next_ && word_.text.size() > 1 &&
        word_.text[0] == '=' && !word_.literal[0] && is_name_start(word_.text[1])) {
      word_.text.erase(0, 1);
      word_.literal.erase(word_.literal.begin());
    }
    // The delimiter is copied before the word is moved into `redirected` below.
    if (heredoc_next_) {
      heredocs_.push_back({word_.text, heredoc_tabs_});
      heredoc_next_ = false;
    }
    if (redirect_next_) {
      cur_.redirected.push_back(std::move(word_));
      redirect_next_ = false;
    } else {
      cur_.words.push_back(std::move(word_));
    }
    word_ = Word{};
    in_word_ = false;
  }

  // Which word of the command is its program, the case labels told apart.
  void find_program(Command& c) {
    std::vector<Word>& w = c.words;
    // Stands for "no program" on each early return below; only the last line sets a real index.
    c.program = w.size();
    if (label_next_) {
      if (w.empty()) return;  // the "(" before a label, a blank line
      // The esac after a final ;; comes where a label was expected.
      if (w[0].is("esac")) {
        label_next_ = false;
        --case_depth_;
        return;
      }
      if (c.ending == Ending::pipe) return;  // one pattern of a|b)
      label_next_ = false;
      if (c.ending == Ending::close_paren) return;  // the label itself
    }
    std::size_t k = 0;
    while (k < w.size() && listed(kLeading, w[k])) ++k;
    if (k < w.size() && w[k].is("case")) {
      if (k + 3 < w.size() && w[k + 3].is("esac")) return;  // "case x in esac": no label at all
      ++case_depth_;
      // "case x in a)" holds its first label.
      label_next_ = c.ending != Ending::close_paren;
      return;
    }
    // "for x do ...", "function f { ...": a body on the head's line.
    if (k < w.size() && (w[k].is("for") || w[k].is("select") || w[k].is("function"))) {
      const std::string_view opener = w[k].is("function") ? "{" : "do";
      // Starts past the name, so a loop variable or function called like the opener is not
      // mistaken for it. "for x do echo" finds do at 2, and the program is echo at 3.
      std::size_t body = k + 2;
      while (body < w.size() && !w[body].is(opener)) ++body;
      if (body >= w.size()) return;
      k = body;
      while (k < w.size() && listed(kLeading, w[k])) ++k;
    }
    // Reached when the last clause has no ;; before esac, so no label was expected.
    if (k < w.size() && w[k].is("esac")) --case_depth_;
    if (k < w.size() && listed(kNoProgram, w[k])) return;
    while (k < w.size() && is_assignment(w[k])) ++k;
    // "A=1 B=2 ls" gives 2; "A=1" alone gives 1, which is words.size(), so no program.
    c.program = k;
  }

  void end_command(Ending ending) {
    // Must come first: the word still open belongs to this command, and find_program() needs it.
    end_word();
    // A redirection left without a target must not claim the first word of the next command.
    redirect_next_ = false;
    heredoc_next_ = false;
    cur_.ending = ending;
    if (!words_only_) find_program(cur_);
    // Empty commands are dropped, except before a lone &: in "(ls) &" it is the only record that
    // the group runs in the background.
    if (!cur_.words.empty() || !cur_.redirected.empty() || ending == Ending::background)
      out_.commands.push_back(std::move(cur_));
    // Set after find_program(), so that it applies to the command after the ;; and not to the one
    // it ends.
    if (case_depth_ > 0 && ending == Ending::case_break) label_next_ = true;
    cur_ = Command{};
  }

  // The here-documents begun on the line that ends at i_ (a new line):
  // their bodies are skipped up to their delimiter lines.
  void skip_heredocs() {
    std::size_t pos = i_ + 1;
    for (const Heredoc& h : heredocs_) {
      for (;;) {
        if (pos >= s_.size()) {
          out_.closed = false;
          break;
        }
        const std::size_t nl = std::min(s_.find('\n', pos), s_.size());
        std::string_view line = s_.substr(pos, nl - pos);
        pos = nl + 1;
        // find_first_not_of() gives npos for a line of tabs alone; the min then removes the whole
        // line.
        if (h.strip_tabs) line.remove_prefix(std::min(line.find_first_not_of('\t'), line.size()));
        if (line == h.delimiter) break;
      }
    }
    heredocs_.clear();
    // Leaves i_ on the new line that ends the last delimiter line, because step() moves one
    // further. In "cat <<E\nhi\nE\nls", pos ends at 13 and i_ at 12.
    i_ = std::min(pos, s_.size() + 1) - 1;
  }

  // The end of a quoted or nested run that starts at `from`, past its
  // closing `close`; `nest` opens another level. Quotes and backslashes
  // inside are honoured. s_.size() where it does not close.
  std::size_t match(std::size_t from, char nest, char close) {
    int depth = 1;
    for (std::size_t k = from; k < s_.size(); ++k) {
      const char c = s_[k];
      if (c == '\\') {
        // The escaped character is skipped, so it neither opens nor closes a level.
        ++k;
      } else if (c == '\'') {
        k = std::min(s_.find('\'', k + 1), s_.size());
      } else if (c == '"') {
        for (++k; k < s_.size() && s_[k] != '"'; ++k)
          if (s_[k] == '\\') ++k;
      } else if (c == nest && nest != close) {
        ++depth;
      } else if (c == close && --depth == 0) {
        return k + 1;
      }
    }
    out_.closed = false;
    return s_.size();
  }

  // A $ at i_: an expansion, a quote of the dialect, or the character itself.
  void dollar(Quoting quoting) {
    const char next = at(i_ + 1);
    std::size_t end = i_ + 1;
    if (next == '(' && at(i_ + 2) == '(') {
      end = match(i_ + 3, '(', ')');
      // match() stops past the first of the two closing parentheses; the extra one takes the
      // second. For "$((1+2))" at 0 it returns 7, and the end is 8.
      end = std::min(end + 1, s_.size());
    } else if (next == '(') {
      end = match(i_ + 2, '(', ')');
      // Where the run never closed there may be no ")" to leave out of the inner script.
      const std::size_t stop = s_[end - 1] == ')' ? end - 1 : end;
      out_.substitutions.emplace_back(s_.substr(i_ + 2, stop - std::min(stop, i_ + 2)));
    } else if (next == '{') {
      end = match(i_ + 2, '{', '}');
    } else if (is_name_start(next)) {
      while (is_name_char(at(end))) ++end;
    } else if (is_digit(next) || (next != '\0' && std::string_view("@*#?$!-").find(next) != std::string_view::npos)) {
      // These parameters are one character long: $10 is $1 followed by a plain 0.
      end = i_ + 2;
    } else if (quoting == Quoting::bare && dialect_.ansi_quotes && next == '\'') {
      i_ += 2;
      ansi_quote();
      return;
    } else if (quoting == Quoting::bare && dialect_.ansi_quotes && next == '"') {
      // Skips the $ alone, as double_quote() expects to start on the quote itself.
      ++i_;
      double_quote();
      return;
    } else {
      put('$', quoting == Quoting::double_quoted);
      ++i_;
      return;
    }
    word_.expansion = true;
    // Kept as written but marked literal, so a * inside ${x*} does not make the word a pattern.
    add_literal(s_.substr(i_, end - i_));
    i_ = end;
  }

  void backtick() {
    std::size_t k = i_ + 1;
    std::string inner;
    for (; k < s_.size() && s_[k] != '`'; ++k) {
      // One level of backslashes comes off, so an inner \` reaches the substitution's own reader
      // as a plain backtick.
      if (s_[k] == '\\' && k + 1 < s_.size() && std::string_view("$`\\").find(s_[k + 1]) != std::string_view::npos) ++k;
      inner += s_[k];
    }
    if (k >= s_.size()) out_.closed = false;
    out_.substitutions.push_back(std::move(inner));
    word_.expansion = true;
    const std::size_t end = std::min(k + 1, s_.size());
    add_literal(s_.substr(i_, end - i_));
    i_ = end;
  }

  // "..." from i_ (at its opening quote).
  void double_quote() {
    // Set even if nothing follows, so "" still yields an empty word.
    in_word_ = true;
    ++i_;
    while (i_ < s_.size() && s_[i_] != '"') {
      const char c = s_[i_];
      // Only before these characters does the backslash vanish; "\d" keeps both. Before a new
      // line, both go.
      if (c == '\\' && i_ + 1 < s_.size() && std::string_view("$`\"\\\n").find(s_[i_ + 1]) != std::string_view::npos) {
        if (s_[i_ + 1] != '\n') add_literal(s_.substr(i_ + 1, 1));
        i_ += 2;
      } else if (c == '$') {
        dollar(Quoting::double_quoted);
      } else if (c == '`') {
        backtick();
      } else {
        put(c, true);
        ++i_;
      }
    }
    if (i_ >= s_.size()) out_.closed = false;
    ++i_;
  }

  // $'...' from i_ (just past its opening quote): C escapes.
  void ansi_quote() {
    in_word_ = true;
    std::string text;
    while (i_ < s_.size() && s_[i_] != '\'') {
      const char c = s_[i_++];
      if (c != '\\' || i_ >= s_.size()) {
        text += c;
        continue;
      }
      const char e = s_[i_++];
      switch (e) {
        case 'a':
          text += '\a';
          break;
        case 'b':
          text += '\b';
          break;
        case 'e':
        case 'E':
          text += '\x1b';
          break;
        case 'f':
          text += '\f';
          break;
        case 'n':
          text += '\n';
          break;
        case 'r':
          text += '\r';
          break;
        case 't':
          text += '\t';
          break;
        case 'v':
          text += '\v';
          break;
        case 'c':
          // Keeps the low five bits: \cA is 0x41 & 0x1F = 1.
          if (i_ < s_.size()) text += static_cast<char>(s_[i_++] & 0x1F);
          break;
        case 'x':
        case 'u':
        case 'U': {
          // \x41 reads two digits, 4 * 16 + 1 = 65. With no digit at all, the backslash and letter
          // stay as written.
          const std::size_t most = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          unsigned long v = 0;
          std::size_t n = 0;
          for (; n < most && is_hex(at(i_)); ++n) v = v * 16 + static_cast<unsigned long>(hex_value(s_[i_++]));
          if (n == 0)
            text += std::string{'\\', e};
          else if (e == 'x')
            text += static_cast<char>(v);
          else
            text += unicode::from_code_point(static_cast<char32_t>(v));
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            // Up to three octal digits, the first already in `e`: \101 goes 1, 8, 65.
            unsigned v = static_cast<unsigned>(e - '0');
            for (int n = 1; n < 3 && at(i_) >= '0' && at(i_) <= '7'; ++n)
              v = v * 8 + static_cast<unsigned>(s_[i_++] - '0');
            text += static_cast<char>(v);
          } else if (e == '\\' || e == '\'' || e == '"' || e == '?') {
            text += e;
          } else {
            text += '\\';
            text += e;
          }
      }
    }
    if (i_ >= s_.size()) out_.closed = false;
    ++i_;
    add_literal(text);
  }

  // A digit run just read that a redirection follows is its descriptor.
  void drop_descriptor() {
    if (!in_word_ || word_.text.empty()) return;
    // In "2>f" the 2 is dropped; in "2 >f" the blank has already ended it, so it stays an
    // argument, as does a quoted "2".
    const bool digits = std::all_of(word_.text.begin(), word_.text.end(), is_digit) &&
                        std::none_of(word_.literal.begin(), word_.literal.end(), [](bool b) { return b; });
    if (!digits) return;
    word_ = Word{};
    in_word_ = false;
  }

  void redirection(std::size_t length, bool heredoc = false, bool tabs = false) {
    drop_descriptor();
    // Ends the word before the flags are set; otherwise the cat of "cat>f" would be filed as the
    // target.
    end_word();
    i_ += length;
    redirect_next_ = true;
    heredoc_next_ = heredoc;
    heredoc_tabs_ = tabs;
  }

  void operation(Ending ending, std::size_t length) {
    end_command(ending);
    i_ += length;
  }

  void step() {
    const char c = s_[i_];
    if (c == ' ' || c == '\t' || (words_only_ && (c == '\n' || c == '\r'))) {
      end_word();
      ++i_;
      return;
    }
    // Only at the start of a word: a#b is one word. The new line is left for the next step, which
    // ends the command.
    if (c == '#' && !in_word_) {
      while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      return;
    }
    if (c == '\\') {
      if (at(i_ + 1) == '\n') {
        // A joined line leaves in_word_ alone, so a word may run on across it.
        i_ += 2;
      } else if (i_ + 1 < s_.size()) {
        add_literal(s_.substr(i_ + 1, 1));
        i_ += 2;
      } else {
        add_bare(c);
        ++i_;
      }
      return;
    }
    if (c == '\'') {
      const std::size_t close = s_.find('\'', i_ + 1);
      if (close == std::string_view::npos) out_.closed = false;
      const std::size_t end = std::min(close, s_.size());
      in_word_ = true;
      add_literal(s_.substr(i_ + 1, end - i_ - 1));
      i_ = end + 1;
      return;
    }
    if (c == '"') return double_quote();
    if (c == '$') return dollar(Quoting::bare);
    if (c == '`') return backtick();
    // With words alone, operators are ordinary characters: a;b is one word.
    if (words_only_) {
      add_bare(c);
      ++i_;
      return;
    }
    const char n1 = at(i_ + 1);
    const char n2 = at(i_ + 2);
    switch (c) {
      case '\n':
        end_command(Ending::newline);
        if (!heredocs_.empty()) skip_heredocs();
        ++i_;
        return;
      case ';':
        // Longer operators are tested before their own beginnings, here and below, or ;; would be
        // read as two semicolons.
        if (n1 == ';') return operation(Ending::case_break, n2 == '&' ? 3 : 2);
        if (n1 == '&') return operation(Ending::case_break, 2);
        return operation(Ending::semicolon, 1);
      case '&':
        if (n1 == '&') return operation(Ending::and_if, 2);
        if (n1 == '>' && dialect_.and_redirect) return redirection(n2 == '>' ? 3 : 2);
        // Set before operation(), which moves cur_ away. The ">" then starts a command of its own.
        cur_.ampersand_of_redirect = n1 == '>';
        return operation(Ending::background, 1);
      case '|':
        if (n1 == '|') return operation(Ending::or_if, 2);
        return operation(Ending::pipe, n1 == '&' ? 2 : 1);
      case '(':
        return operation(Ending::open_paren, 1);
      case ')':
        return operation(Ending::close_paren, 1);
      case '<':
        // A here-string has its text on the same line, so no body is queued.
        if (n1 == '<' && n2 == '<') return redirection(3);
        if (n1 == '<') return redirection(n2 == '-' ? 3 : 2, true, n2 == '-');
        if (n1 == '&' || n1 == '>') return redirection(2);
        return redirection(1);
      case '>':
        if (n1 == '>' || n1 == '&' || n1 == '|') return redirection(2);
        return redirection(1);
      default:
        add_bare(c);
        ++i_;
    }
  }
};

}  // namespace

Word Word::bare(std::string text) {
  Word w;
  w.literal.assign(text.size(), false);
  // Quotes are unknown here, so a $ counts wherever a character that can start an expansion
  // follows; a final $ does not.
  for (std::size_t k = 0; k + 1 < text.size(); ++k)
    if (text[k] == '$' &&
        (is_name_char(text[k + 1]) || std::string_view("{(@*#?$!-").find(text[k + 1]) != std::string_view::npos))
      w.expansion = true;
  w.text = std::move(text);
  return w;
}

bool Word::is(std::string_view bare) const {
  return text == bare && std::none_of(literal.begin(), literal.end(), [](bool b) { return b; });
}

bool Word::is_pattern() const {
  const auto bare_at = [&](std::size_t k) { return k < literal.size() && !literal[k]; };
  std::optional<std::size_t> brace;
  bool listed = false;
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (!bare_at(k)) continue;
    const char c = text[k];
    if (c == '*' || c == '?') return true;
    if (c == '[') {
      // A "[" with no bare "]" after it matches as itself, and the scan goes on.
      for (std::size_t e = k + 1; e < text.size(); ++e)
        if (text[e] == ']' && bare_at(e)) return true;
    }
    if (c == '{') {
      brace = k;
      listed = false;
    } else if (brace && (c == ',' || (c == '.' && k + 1 < text.size() && text[k + 1] == '.' && bare_at(k + 1)))) {
      // A brace list needs a bare comma or ".." before its "}": {a,b} and {1..3} count, {a} does
      // not.
      listed = true;
    } else if (brace && c == '}' && listed) {
      return true;
    }
  }
  return false;
}

Script read_script(std::string_view text, const Dialect& dialect) {
  return Reader(text, dialect, Split::commands).read();
}

std::vector<Word> read_words(std::string_view text) {
  // No operator ends a command in this mode, so the words all arrive in one command, or in none
  // for blank text.
  Script script = Reader(text, kPosix, Split::words).read();
  std::vector<Word> words;
  for (Command& c : script.commands)
    for (Word& w : c.words) words.push_back(std::move(w));
  return words;
}

bool is_assignment(const Word& word) {
  const std::string& t = word.text;
  if (t.empty() || !is_name_start(t[0]) || word.literal[0]) return false;
  for (std::size_t k = 1; k < t.size(); ++k) {
    // Quoting matters only up to the "=": A="x y" is an assignment, "A"=1 is not.
    if (word.literal[k]) return false;
    if (t[k] == '=') return true;
    if (t[k] == '+' && k + 1 < t.size() && t[k + 1] == '=' && !word.literal[k + 1]) return true;
    if (!is_name_char(t[k])) return false;
  }
  return false;
}

std::string_view base_name(std::string_view word) {
  // /usr/bin/env gives env, and a trailing slash gives an empty view. The result points into the
  // argument's own text.
  const std::size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

}  // namespace dovize::command_line
