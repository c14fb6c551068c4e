// Splitting a rule follows the shell's own word rules closely enough that a
// token means to Codex what it would mean to a shell: quotes and backslashes
// make characters literal, and anything that would make a shell do more than
// run one command with literal arguments (operators, expansions, comments,
// a newline) refuses the rule instead of being guessed at. Wildcards are
// counted only when unquoted, since a quoted "*" is a literal star that a
// Codex token can match.
#include "core/domain/sync/codex_rules.hpp"

#include "core/domain/config/config_lookup.hpp"
#include "core/support/text/trim.hpp"

namespace tallyforge::domain {
namespace {

// A character below U+0020 other than TAB, or U+007F to U+009F. The C1
// controls are two bytes in UTF-8: 0xC2 then 0x80 to 0x9F.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Gathers one word for split_bash_rule and remembers what the finished text no longer shows:
// whether characters were quoted and which wildcards were live. Whether a word has started is kept
// apart from its text, so that `''` still yields an empty word.
class WordBuilder {
 public:
  bool started() const { return m_started; }
  bool quoted() const { return m_quoted; }
  // True only before the first character or quote of a word, the one place where `#` and `~` mean
  // something to a shell.
  bool empty_unquoted() const { return m_word.text.empty() && !m_quoted; }

  void append_literal(char c) {
    m_started = true;
    m_word.text += c;
    m_last_unquoted_star = false;
  }
  void append_quoted(char c) {
    append_literal(c);
    m_quoted = true;
  }
  void mark_quoted() {
    m_started = true;
    m_quoted = true;
  }
  // append_literal clears the star flag, so the flag has to be set after that call. A later
  // literal clears it again, which is how `a*b` is known not to end with a star.
  void append_wildcard(char c) {
    append_literal(c);
    ++m_wildcards;
    m_last_unquoted_star = c == '*';
  }
  void append_assignment() {
    append_literal('=');
    m_word.has_assignment = true;
  }

  // Exactly one live wildcard is required for both star flags: `foo*` ends with a star, but `f*o*`
  // does not and is later refused as an inner wildcard. A quoted "*" has the text of a bare star
  // but a count of zero. The builder is reset here because the splitter uses the same one for the
  // next word.
  RuleWord finish() {
    RuleWord word = std::move(m_word);
    word.has_wildcard = m_wildcards > 0;
    word.bare_star = word.text == "*" && m_wildcards == 1;
    word.ends_with_star = m_last_unquoted_star && m_wildcards == 1;
    *this = WordBuilder();
    return word;
  }

 private:
  RuleWord m_word;
  bool m_started = false;
  bool m_quoted = false;
  bool m_last_unquoted_star = false;
  int m_wildcards = 0;
};

// These characters refuse a rule when unquoted. Inside double quotes only `$` and the backquote
// do, which split_bash_rule checks by itself.
bool is_shell_operator(char c) {
  switch (c) {
    case '$':
    case '&':
    case '(':
    case ')':
    case ';':
    case '<':
    case '>':
    case '|':
    case '`':
      return true;
    default:
      return false;
  }
}

// Writes the source rule as a comment line above its translation. The allowed rule `Bash(git
// status:*)` gives `prefix_rule(pattern=["git", "status"], decision="allow")`. The rule must hold
// no newline, or its rest would spill out of the comment; translate_codex_rule has already refused
// such rules.
void append_rule_block(std::string& text, RuleList list, std::string_view rule,
                       std::span<const std::string> tokens) {
  text += "\n# ";
  text += rule_list_name(list);
  text += ": ";
  text += rule;
  text += "\nprefix_rule(pattern=[";
  const std::vector<std::string> quoted = quote_pattern_tokens(tokens);
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    if (i > 0) text += ", ";
    text += quoted[i];
  }
  text += "], decision=\"";
  text += list == RuleList::allowed_tools ? "allow" : "forbidden";
  text += "\")\n";
}

void render_list(CodexRules& rules, RuleList list, std::span<const std::string> configured) {
  for (const std::string& rule : configured) {
    auto translated = translate_codex_rule(rule);
    // A rule that cannot be translated is reported with its reason and leaves no trace in the
    // text; the rules after it are still rendered.
    if (const auto* reason = std::get_if<std::string_view>(&translated)) {
      rules.unmapped.push_back({list, rule, std::string(*reason)});
      continue;
    }
    append_rule_block(rules.text, list, rule, std::get<std::vector<std::string>>(translated));
  }
}

// The lines are trimmed views into `text`, so they are valid only as long as it is.
std::vector<std::string_view> rule_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = support::trim_white_space(text.substr(0, end));
    if (is_rule_line(line)) lines.push_back(line);
    // The last line may lack a newline. Without this break, npos + 1 would wrap to 0, nothing
    // would be removed and the loop would never end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool contains_line(std::span<const std::string_view> lines, std::string_view line) {
  for (std::string_view other : lines) {
    if (other == line) return true;
  }
  return false;
}

}  // namespace

std::optional<CodexRules> render_codex_rules(const FileConfig& config, const HarnessSpec& spec,
                                             std::string_view selector) {
  if (!spec.sync || !spec.sync->sync_file.ends_with(".rules")) return std::nullopt;
  const std::span<const std::string> allowed = lookup_allowed_tools(config, selector);
  const std::span<const std::string> denied = lookup_denied_tools(config, selector);
  CodexRules rules;
  rules.text = k_codex_rules_header;
  render_list(rules, RuleList::allowed_tools, allowed);
  render_list(rules, RuleList::denied_tools, denied);
  // This counts configured rules, not translated ones, so it is true even when every rule ended up
  // in `unmapped`.
  rules.any_rules = !allowed.empty() || !denied.empty();
  return rules;
}

// Gives the command's tokens or the reason for refusing the rule. `Bash(git status:*)` loses its
// wrapper and its `:*` and becomes `git`, `status`. The checks run in order and the first that
// fails supplies the reason, so a rule with several obstacles reports just one.
std::variant<std::vector<std::string>, std::string_view> translate_codex_rule(
    std::string_view rule) {
  if (support::trim_white_space(rule) == "Bash") return k_rule_whole_bash;
  if (rule.size() < 6 || !rule.starts_with("Bash(") || !rule.ends_with(")")) {
    return k_rule_not_bash;
  }
  std::string_view inner = rule.substr(5, rule.size() - 6);
  bool prefix = false;
  // The `:*` marker has to go before the split, or its star would be seen as a wildcard glued to
  // the last word.
  if (inner.size() >= 2 && inner.ends_with(":*")) {
    inner.remove_suffix(2);
    prefix = true;
  }
  auto split = split_bash_rule(inner);
  if (const auto* reason = std::get_if<std::string_view>(&split)) return *reason;
  std::vector<RuleWord> words = std::get<std::vector<RuleWord>>(std::move(split));
  // `git *` means the same prefix as `git:*`. With the marker already taken, as in `git *:*`, the
  // star stays and is refused below.
  if (!prefix && !words.empty() && words.back().bare_star) {
    words.pop_back();
    prefix = true;
  }
  // `Bash()`, `Bash(*)` and `Bash(:*)` all end here, as none of them names a command.
  if (words.empty()) return k_rule_no_command;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!words[i].has_wildcard) continue;
    const bool last = i + 1 == words.size();
    // `npm run*` is a glued wildcard, while `npm* run` and `npm ru?` are inner ones.
    return last && words[i].ends_with_star ? k_rule_glued_wildcard : k_rule_inner_wildcard;
  }
  // Only the first word matters: `FOO=1 make:*` is refused, whereas `make CC=gcc:*` keeps its `=`
  // as part of an argument.
  if (words.front().has_assignment) return k_rule_assignment;
  if (!prefix) return k_rule_exact;
  std::vector<std::string> tokens;
  tokens.reserve(words.size());
  for (RuleWord& word : words) tokens.push_back(std::move(word.text));
  return tokens;
}

std::variant<std::vector<RuleWord>, std::string_view> split_bash_rule(std::string_view text) {
  // The whole text is checked before any quoting is considered, so even a quoted control character
  // refuses the rule and the loop below never meets a newline.
  if (has_control_character(text)) {
    return text.find('\n') != std::string_view::npos ? k_rule_shell_syntax : k_rule_control;
  }
  std::vector<RuleWord> words;
  WordBuilder word;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t') {
      // Asking whether a word has started, not whether it has text, keeps `''` as an empty
      // argument and lets repeated blanks add nothing.
      if (word.started()) words.push_back(word.finish());
      ++i;
      continue;
    }
    if (c == '\'') {
      // Marked before the contents are read so that an empty pair of quotes still starts a word.
      // The closing quote does not end the word: `a'b'c` is the single word `abc`.
      word.mark_quoted();
      const std::size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) return k_rule_unterminated;
      for (std::size_t j = i + 1; j < close; ++j) word.append_quoted(text[j]);
      i = close + 1;
      continue;
    }
    if (c == '"') {
      word.mark_quoted();
      ++i;
      bool closed = false;
      while (i < text.size()) {
        const char d = text[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '$' || d == '`') return k_rule_shell_syntax;
        if (d == '\\') {
          if (i + 1 >= text.size()) return k_rule_unterminated;
          const char next = text[i + 1];
          // Inside double quotes a backslash is dropped only before these four characters. `"\$x"`
          // gives `$x`, while `"\n"` keeps both the backslash and the `n`.
          if (next != '"' && next != '$' && next != '\\' && next != '`') word.append_quoted('\\');
          word.append_quoted(next);
          i += 2;
          continue;
        }
        word.append_quoted(d);
        ++i;
      }
      if (!closed) return k_rule_unterminated;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= text.size()) return k_rule_unterminated;
      word.append_quoted(text[i + 1]);
      i += 2;
      continue;
    }
    if (is_shell_operator(c)) return k_rule_shell_syntax;
    // Further into a word both characters are plain, as in `a#b` or `file~`.
    if ((c == '#' || c == '~') && word.empty_unquoted()) return k_rule_shell_syntax;
    if (c == '*' || c == '?' || c == '[') {
      word.append_wildcard(c);
    } else if (c == '=') {
      word.append_assignment();
    } else {
      word.append_literal(c);
    }
    ++i;
  }
  if (word.started()) words.push_back(word.finish());
  return words;
}

// Escaping the quote and the backslash is enough for tokens from translate_codex_rule, which hold
// no newline: `a"b` becomes `"a\"b"`.
std::vector<std::string> quote_pattern_tokens(std::span<const std::string> tokens) {
  std::vector<std::string> quoted;
  quoted.reserve(tokens.size());
  for (const std::string& token : tokens) {
    std::string literal = "\"";
    for (const char c : token) {
      if (c == '"' || c == '\\') literal += '\\';
      literal += c;
    }
    literal += '"';
    quoted.push_back(std::move(literal));
  }
  return quoted;
}

// Compares by presence alone, so reordering lines or changing their indentation is no difference.
// A line that is new and occurs twice is listed twice. The results are copies, because the lines
// themselves only view the arguments.
RuleLineDiff diff_rule_lines(std::string_view old_text, std::string_view new_text) {
  const std::vector<std::string_view> old_lines = rule_lines(old_text);
  const std::vector<std::string_view> new_lines = rule_lines(new_text);
  RuleLineDiff diff;
  for (std::string_view line : new_lines) {
    if (!contains_line(old_lines, line)) {
      diff.added.push_back({classify_rule_line(line), std::string(line)});
    }
  }
  for (std::string_view line : old_lines) {
    if (!contains_line(new_lines, line)) {
      diff.removed.push_back({classify_rule_line(line), std::string(line)});
    }
  }
  return diff;
}

bool is_rule_line(std::string_view trimmed_line) noexcept {
  return !trimmed_line.empty() && trimmed_line.front() != '#';
}

// Matches the exact spelling that append_rule_block writes. A token containing the same words
// cannot be mistaken for the decision, since its quotes are written with backslashes. A line with
// neither spelling belongs to no list.
std::optional<RuleList> classify_rule_line(std::string_view trimmed_line) noexcept {
  if (trimmed_line.find("decision=\"allow\"") != std::string_view::npos) {
    return RuleList::allowed_tools;
  }
  if (trimmed_line.find("decision=\"forbidden\"") != std::string_view::npos) {
    return RuleList::denied_tools;
  }
  return std::nullopt;
}

}  // namespace tallyforge::domain
