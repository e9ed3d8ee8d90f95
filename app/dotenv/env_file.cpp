#include "app/dotenv/env_file.h"

#include <cstdint>

#include "app/text/unicode_text.h"
#include "core/text.h"

namespace lockwell::commands {
namespace {

constexpr std::string_view kExportPrefix = "export ";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A cursor over the whole text: quoted values may span lines, so entries are read from the
// text rather than from lines.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }
  [[nodiscard]] bool at_line_end() const { return at_end() || text_[pos_] == '\n'; }
  [[nodiscard]] char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }
  [[nodiscard]] std::size_t line() const { return line_; }
  [[nodiscard]] std::size_t pos() const { return pos_; }

  void advance(std::size_t n = 1) {
    for (std::size_t i = 0; i < n && pos_ < text_.size(); ++i) {
      if (text_[pos_++] == '\n') ++line_;
    }
  }

  // Skips Unicode white space other than the line feed; true when any was skipped.
  bool skip_blanks() {
    const std::size_t start = pos_;
    while (!at_line_end()) {
      const std::size_t n = blank_length();
      if (n == 0) break;
      pos_ += n;
    }
    return pos_ != start;
  }

  // The length of the white-space character at the cursor (never the line feed), or 0.
  [[nodiscard]] std::size_t blank_length() const {
    if (at_line_end()) return 0;
    std::uint32_t cp = 0;
    const std::size_t n = decode_utf8(text_.substr(pos_), cp);
    return n != 0 && is_white_space(cp) ? n : 0;
  }

  // The rest of the current line, without its line feed; the cursor stays.
  [[nodiscard]] std::string_view rest_of_line() const {
    const std::size_t end = text_.find('\n', pos_);
    return text_.substr(pos_, end == std::string_view::npos ? std::string_view::npos : end - pos_);
  }

  // Moves past the end of the current line (its line feed included).
  void skip_line() {
    while (!at_line_end()) ++pos_;
    advance();
  }

  // Puts the cursor back at the start of line number `line` beginning at offset `offset`.
  void rewind(std::size_t offset, std::size_t line) {
    pos_ = offset;
    line_ = line;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
};

struct ValueResult {
  core::SecretString value;
  std::optional<std::string> problem;  // why the entry is skipped
};

// '...' after its opening apostrophe: literal up to the next apostrophe.
bool read_single_quoted(Reader& in, std::string_view text, core::SecretString& out) {
  const std::size_t end = text.find('\'', in.pos());
  if (end == std::string_view::npos) return false;
  out.append(text.substr(in.pos(), end - in.pos()));
  in.advance(end - in.pos() + 1);
  return true;
}

// "..." after its opening quotation mark, with the escapes people write in .env files and the
// ones a POSIX shell honours between double quotes.
bool read_double_quoted(Reader& in, core::SecretString& out) {
  while (!in.at_end()) {
    const char c = in.peek();
    if (c == '"') {
      in.advance();
      return true;
    }
    if (c == '\\') {
      const char next = in.peek(1);
      const char* decoded = nullptr;
      switch (next) {
        case 'n':
          decoded = "\n";
          break;
        case 'r':
          decoded = "\r";
          break;
        case 't':
          decoded = "\t";
          break;
        case '"':
          decoded = "\"";
          break;
        case '\\':
          decoded = "\\";
          break;
        case '$':
          decoded = "$";
          break;
        case '`':
          decoded = "`";
          break;
        default:
          break;
      }
      if (decoded) {
        out.append(decoded);
        in.advance(2);
        continue;
      }
    }
    out.append(std::string_view(&c, 1));
    in.advance();
  }
  return false;
}

// $'...' after its opening "$'": the shell's ANSI-C quoting, as bash decodes it.
bool read_ansi_c_quoted(Reader& in, core::SecretString& out) {
  while (!in.at_end()) {
    const char c = in.peek();
    if (c == '\'') {
      in.advance();
      return true;
    }
    if (c != '\\') {
      out.append(std::string_view(&c, 1));
      in.advance();
      continue;
    }
    const char next = in.peek(1);
    const char* decoded = nullptr;
    switch (next) {
      case '\\':
        decoded = "\\";
        break;
      case '\'':
        decoded = "'";
        break;
      case '"':
        decoded = "\"";
        break;
      case 'n':
        decoded = "\n";
        break;
      case 'r':
        decoded = "\r";
        break;
      case 't':
        decoded = "\t";
        break;
      case 'a':
        decoded = "\a";
        break;
      case 'b':
        decoded = "\b";
        break;
      case 'e':
      case 'E':
        decoded = "\x1b";
        break;
      case 'f':
        decoded = "\f";
        break;
      case 'v':
        decoded = "\v";
        break;
      case 'x': {
        int byte = -1;
        std::size_t digits = 0;
        for (; digits < 2; ++digits) {
          const int h = hex_value(in.peek(2 + digits));
          if (h < 0) break;
          byte = (byte < 0 ? 0 : byte * 16) + h;
        }
        if (digits == 0) break;  // "\x" without a digit stays as it is, as in bash
        const char b = static_cast<char>(byte);
        out.append(std::string_view(&b, 1));
        in.advance(2 + digits);
        continue;
      }
      default:
        break;
    }
    if (decoded) {
      out.append(decoded);
      in.advance(2);
      continue;
    }
    out.append(std::string_view(&c, 1));
    in.advance();
  }
  return false;
}

// The characters that end an unquoted piece of a shell-style word.
bool ends_plain_piece(char c) { return c == '\'' || c == '"' || c == '\\' || c == '\n'; }

// A value that starts with a quote: pieces up to a blank or the end of the line.
ValueResult read_word(Reader& in, std::string_view text) {
  ValueResult result;
  while (!in.at_line_end() && in.blank_length() == 0) {
    const char c = in.peek();
    bool closed = true;
    if (c == '\'') {
      in.advance();
      closed = read_single_quoted(in, text, result.value);
    } else if (c == '"') {
      in.advance();
      closed = read_double_quoted(in, result.value);
    } else if (c == '$' && in.peek(1) == '\'') {
      in.advance(2);
      closed = read_ansi_c_quoted(in, result.value);
    } else if (c == '\\') {
      if (in.peek(1) == '\n' || in.pos() + 1 >= text.size()) {
        result.problem = "a backslash ends the line";
        return result;
      }
      in.advance();
      result.value.append(text.substr(in.pos(), 1));
      in.advance();
    } else {
      std::size_t n = 0;
      while (in.pos() + n < text.size() && !ends_plain_piece(text[in.pos() + n]) &&
             !(text[in.pos() + n] == '$' && in.pos() + n + 1 < text.size() &&
               text[in.pos() + n + 1] == '\'')) {
        std::uint32_t cp = 0;
        const std::size_t len = decode_utf8(text.substr(in.pos() + n), cp);
        if (len != 0 && is_white_space(cp)) break;
        n += len == 0 ? 1 : len;
      }
      if (n == 0) n = 1;  // a "$" before "'" was handled above; never stall
      result.value.append(text.substr(in.pos(), n));
      in.advance(n);
    }
    if (!closed) {
      result.problem = "its quote is never closed";
      return result;
    }
  }
  in.skip_blanks();
  if (in.peek() == '#' || in.at_line_end()) return result;
  result.problem = "text follows the quoted value";
  return result;
}

// Any other value: the rest of the line up to a comment, trimmed, taken as it stands.
ValueResult read_plain(Reader& in, bool blank_before) {
  ValueResult result;
  std::string_view rest = in.rest_of_line();
  std::size_t cut = rest.size();
  bool previous_blank = blank_before;
  for (std::size_t i = 0; i < rest.size();) {
    std::uint32_t cp = 0;
    const std::size_t n = decode_utf8(rest.substr(i), cp);
    if (n != 0 && cp == '#' && previous_blank) {
      cut = i;
      break;
    }
    previous_blank = n != 0 && is_white_space(cp);
    i += n == 0 ? 1 : n;
  }
  result.value = core::SecretString(core::trim(rest.substr(0, cut)));
  return result;
}

}  // namespace

ParsedEnv parse_env(std::string_view text) {
  ParsedEnv parsed;
  Reader in(text);
  while (!in.at_end()) {
    const std::size_t start = in.pos();
    const std::size_t line = in.line();
    in.skip_blanks();
    if (in.at_line_end() || in.peek() == '#') {
      in.skip_line();
      continue;
    }
    const std::string_view whole_line = in.rest_of_line();
    const std::size_t eq = whole_line.find('=');
    if (eq == std::string_view::npos) {
      parsed.skipped.push_back({line, "it has no \"=\""});
      in.skip_line();
      continue;
    }
    std::string_view name = core::trim(whole_line.substr(0, eq));
    while (name.starts_with(kExportPrefix)) name = core::trim(name.substr(kExportPrefix.size()));
    in.advance(eq + 1);
    const bool blank_before = in.skip_blanks();
    const char first = in.peek();
    const bool quoted = !in.at_line_end() &&
                        (first == '\'' || first == '"' || (first == '$' && in.peek(1) == '\''));
    ValueResult value = quoted ? read_word(in, text) : read_plain(in, blank_before);
    if (value.problem) {
      parsed.skipped.push_back({line, *value.problem});
      // Whatever an unclosed quote swallowed is read again as lines of its own.
      in.rewind(start, line);
      in.skip_line();
      continue;
    }
    in.skip_line();
    if (name.empty()) {
      parsed.skipped.push_back({line, "the name before \"=\" is empty"});
    } else if (!is_env_name(name)) {
      parsed.skipped.push_back(
          {line, "the name holds characters other than letters, digits and _"});
    } else if (value.value.view().find('\0') != std::string_view::npos) {
      parsed.skipped.push_back({line, "the value holds a NUL character"});
    } else if (!is_valid_utf8(value.value.view())) {
      parsed.skipped.push_back({line, "the value is not UTF-8 text"});
    } else {
      parsed.entries.push_back({std::string(name), std::move(value.value), line});
    }
  }
  return parsed;
}

bool is_env_name(std::string_view name) {
  if (name.empty()) return false;
  while (!name.empty()) {
    std::uint32_t cp = 0;
    const std::size_t n = decode_utf8(name, cp);
    if (n == 0 || (cp != '_' && !is_alphanumeric(cp))) return false;
    name.remove_prefix(n);
  }
  return true;
}

std::optional<std::string> env_line_problem(std::string_view name, std::string_view value) {
  if (!is_env_name(name)) return "the name cannot be written in a .env file";
  if (value.find('\0') != std::string_view::npos) {
    return "the value holds a NUL character, which a .env file cannot carry";
  }
  if (!is_valid_utf8(value)) return "the value is not UTF-8 text";
  return std::nullopt;
}

namespace {

// Whether value may stand unquoted: nothing in it that a shell or a .env reader treats
// specially, so it reads back as itself everywhere.
bool plain_safe(std::string_view value) {
  while (!value.empty()) {
    std::uint32_t cp = 0;
    const std::size_t n = decode_utf8(value, cp);
    if (n == 0) return false;
    if (cp < 0x80) {
      const bool alnum =
          (cp >= '0' && cp <= '9') || (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
      if (!alnum &&
          std::string_view("_-./:@%+,=").find(static_cast<char>(cp)) == std::string_view::npos) {
        return false;
      }
    } else if (is_white_space(cp) || core::breaks_text(cp)) {
      return false;
    }
    value.remove_prefix(n);
  }
  return true;
}

}  // namespace

void append_env_line(core::SecretString& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append("=");
  if (plain_safe(value)) {
    out.append(value);
  } else {
    out.append("'");
    for (std::size_t start = 0;;) {
      const std::size_t quote = value.find('\'', start);
      out.append(value.substr(start, quote - start));
      if (quote == std::string_view::npos) break;
      out.append("'\\''");
      start = quote + 1;
    }
    out.append("'");
  }
  out.append("\n");
}

}  // namespace lockwell::commands
