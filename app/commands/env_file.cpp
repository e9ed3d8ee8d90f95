/*
 * Reads and writes .env text. parse_env splits the text into lines, and parse_line turns each
 * NAME=value line into an EnvEntry. It drops blank lines, # comments, lines without '=' and names
 * that is_env_name rejects. append_env_line does the reverse for one pair, wrapping the value in
 * double quotes only when needs_quotes finds a quote, '#' or white space in it.
 */
#include "app/commands/env_file.h"

#include <cstdint>

#include "app/commands/unicode_text.h"
#include "core/text.h"

namespace lockwell::commands {
namespace {

constexpr std::string_view kExportPrefix = "export ";

void parse_line(std::string_view line, std::vector<EnvEntry>& entries) {
  line = core::trim(line);
  if (line.empty() || line.front() == '#') return;
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;

  std::string_view name = core::trim(line.substr(0, eq));
  while (name.starts_with(kExportPrefix)) name.remove_prefix(kExportPrefix.size());
  name = core::trim(name);

  std::string_view value = core::trim(line.substr(eq + 1));
  // Quotes come off only when both ends hold the same quote mark, so a value opened with a double
  // quote and closed with a single one stays whole. Nothing inside is unescaped.
  if (value.size() >= 2 && value.front() == value.back() &&
      (value.front() == '"' || value.front() == '\'')) {
    value = value.substr(1, value.size() - 2);
  }

  if (!is_env_name(name)) return;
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
    // The CR of a CRLF ending is dropped only where a LF follows it.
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
    // Only each code point's class is checked, so a name with a leading digit such as "1A" passes.
    if (n == 0 || (cp != '_' && !is_alphanumeric(cp))) return false;
    name.remove_prefix(n);
  }
  return true;
}

void append_env_line(core::SecretString& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append("=");
  if (!needs_quotes(value)) {
    out.append(value);
  } else {
    out.append("\"");
    // A value like say "hi" is written as "say \"hi\"": each double quote gets a backslash, and
    // the text between quotes is copied unchanged.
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
