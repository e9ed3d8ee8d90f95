#include "app/dotenv/env_file.h"

#include <cstdint>
#include <optional>

#include "app/text/unicode_text.h"
#include "core/text.h"

namespace lockwell::commands {
namespace {

constexpr std::string_view kExportPrefix = "export ";
constexpr std::string_view kHexDigits = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value part $'...' with the escapes append_env_line_exact writes (the subset of the
// shell's ANSI-C quoting: \\ \' \" \n \r \t \xHH). nullopt when the part is not exactly that
// form (an unescaped apostrophe inside, another escape, a missing end): it is then read like
// any other value.
std::optional<core::SecretString> decode_ansi_c(std::string_view part) {
  if (part.size() < 3 || !part.starts_with("$'") || !part.ends_with('\'')) return std::nullopt;
  std::string_view body = part.substr(2, part.size() - 3);
  core::SecretString out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '\'') return std::nullopt;
    if (c != '\\') {
      out.append(body.substr(i, 1));
      continue;
    }
    if (++i == body.size()) return std::nullopt;
    switch (body[i]) {
      case '\\':
        out.append("\\");
        break;
      case '\'':
        out.append("'");
        break;
      case '"':
        out.append("\"");
        break;
      case 'n':
        out.append("\n");
        break;
      case 'r':
        out.append("\r");
        break;
      case 't':
        out.append("\t");
        break;
      case 'x': {
        if (i + 2 >= body.size()) return std::nullopt;
        const int high = hex_value(body[i + 1]);
        const int low = hex_value(body[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        const char byte = static_cast<char>(high * 16 + low);
        out.append(std::string_view(&byte, 1));
        i += 2;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

// Characters that keep a value out of the plain form of append_env_line_exact: anything the
// importer or a shell would treat specially.
bool plain_safe(std::string_view value) {
  while (!value.empty()) {
    std::uint32_t cp = 0;
    const std::size_t n = decode_utf8(value, cp);
    if (n == 0) return false;
    if (cp < 0x20 || cp == 0x7F || is_white_space(cp)) return false;
    if (cp < 0x80 &&
        std::string_view("\"'#$`\\").find(static_cast<char>(cp)) != std::string_view::npos) {
      return false;
    }
    value.remove_prefix(n);
  }
  return true;
}

// Whether "value" between double quotes reads back as value: no quotation mark to end it early,
// no line break to end the line, no other control character, no backslash (other readers of
// .env files treat it as an escape).
bool double_quote_safe(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

void parse_line(std::string_view line, std::vector<EnvEntry>& entries) {
  line = core::trim(line);
  if (line.empty() || line.front() == '#') return;
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;

  std::string_view name = core::trim(line.substr(0, eq));
  while (name.starts_with(kExportPrefix)) name.remove_prefix(kExportPrefix.size());
  name = core::trim(name);

  std::string_view value = core::trim(line.substr(eq + 1));
  if (!is_env_name(name)) return;
  if (auto decoded = decode_ansi_c(value)) {
    entries.push_back({std::string(name), std::move(*decoded)});
    return;
  }
  if (value.size() >= 2 && value.front() == value.back() &&
      (value.front() == '"' || value.front() == '\'')) {
    value = value.substr(1, value.size() - 2);
  }
  entries.push_back({std::string(name), core::SecretString(value)});
}

bool needs_quotes(std::string_view value) {
  while (!value.empty()) {
    std::uint32_t cp = 0;
    const std::size_t n = decode_utf8(value, cp);
    if (n == 0) {  // not text; such bytes are neither white space nor a quote
      value.remove_prefix(1);
      continue;
    }
    if (cp == '"' || cp == '#' || is_white_space(cp)) return true;
    value.remove_prefix(n);
  }
  return false;
}

}  // namespace

std::vector<EnvEntry> parse_env(std::string_view text) {
  std::vector<EnvEntry> entries;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    parse_line(line, entries);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
  }
  return entries;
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

void append_env_line_exact(core::SecretString& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append("=");
  if (plain_safe(value)) {
    out.append(value);
  } else if (double_quote_safe(value)) {
    out.append("\"");
    out.append(value);
    out.append("\"");
  } else {
    out.append("$'");
    for (const char c : value) {
      const auto byte = static_cast<unsigned char>(c);
      switch (c) {
        case '\\':
          out.append("\\\\");
          break;
        case '\'':
          out.append("\\'");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          if (byte < 0x20 || byte == 0x7F) {
            const char escape[] = {'\\', 'x', kHexDigits[byte >> 4], kHexDigits[byte & 0xF]};
            out.append(std::string_view(escape, sizeof escape));
          } else {
            out.append(std::string_view(&c, 1));
          }
      }
    }
    out.append("'");
  }
  out.append("\n");
}

void append_env_line(core::SecretString& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append("=");
  if (!needs_quotes(value)) {
    out.append(value);
  } else {
    out.append("\"");
    for (std::size_t start = 0;;) {
      const std::size_t quote = value.find('"', start);
      out.append(value.substr(start, quote - start));
      if (quote == std::string_view::npos) break;
      out.append("\\\"");
      start = quote + 1;
    }
    out.append("\"");
  }
  out.append("\n");
}

}  // namespace lockwell::commands
