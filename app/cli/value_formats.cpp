/*
 * Turns fetched plaintext values into the text `lockwell pull` writes, as env lines, one JSON
 * object or POSIX shell exports, and writes that text to a file. format_values walks the values
 * once and in order. It leaves out any value this key cannot open, or whose name or value the
 * chosen form cannot carry, and records a sentence for each one left out. The JSON and shell
 * helpers append byte by byte into the SecretString, so no separate std::string of a value is
 * built there. write_output_file refuses a symbolic link and otherwise hands the writing to
 * write_atomically.
 */
#include "app/cli/value_formats.h"

#include <sys/stat.h>

#include <cerrno>

#include "app/config/atomic_file.h"
#include "app/dotenv/env_file.h"
#include "core/text.h"

namespace lockwell::cli {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// A JSON string (RFC 8259 section 7) for UTF-8 text, appended straight into the wiping buffer.
void append_json_string(core::SecretString& out, std::string_view text) {
  out.append("\"");
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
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
          const char escape[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
          out.append(std::string_view(escape, sizeof escape));
        } else {
          out.append(std::string_view(&c, 1));
        }
    }
  }
  out.append("\"");
}

// 'text' for a POSIX shell: nothing inside apostrophes is special except the apostrophe itself,
// which ends the quote, is written escaped, and opens a new one.
void append_shell_word(core::SecretString& out, std::string_view text) {
  out.append("'");
  for (const char c : text) {
    if (c == '\'') {
      // For example, it's becomes 'it'\''s': the quote is closed, an escaped apostrophe follows,
      // and the quote reopens.
      out.append("'\\''");
    } else {
      out.append(std::string_view(&c, 1));
    }
  }
  out.append("'");
}

}  // namespace

std::expected<ValueFormat, std::string> parse_format(std::string_view name) {
  if (name == "env") return ValueFormat::kEnv;
  if (name == "json") return ValueFormat::kJson;
  if (name == "shell") return ValueFormat::kShell;
  return std::unexpected("Unknown format " + std::string(name) + "; use env, json or shell.");
}

// Digits count only from the second character on: "_1" and "A9" pass, while "9A", "" and "A-B"
// fail. Only ASCII letters count as letters.
bool is_shell_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

FormattedValues format_values(const std::vector<commands::FetchedValue>& values,
                              ValueFormat format) {
  FormattedValues out;
  if (format == ValueFormat::kJson) out.text.append("{");
  for (const commands::FetchedValue& value : values) {
    const std::string shown = core::escape_for_display(value.name);
    // A value that this key cannot open is left out in every form, with a sentence for stderr, and
    // does not advance written.
    if (!value.value) {
      out.skipped.push_back("skipped " + shown + ": it was not encrypted to your key.");
      continue;
    }
    switch (format) {
      case ValueFormat::kEnv:
        if (auto problem = commands::env_line_problem(value.name, value.value->view())) {
          out.skipped.push_back("skipped " + shown + ": " + *problem + ".");
          continue;
        }
        commands::append_env_line(out.text, value.name, value.value->view());
        break;
      case ValueFormat::kJson:
        // Only the first member written goes without a comma. Left-out values do not count toward
        // written, so the object stays valid after them, and with nothing written the result is
        // "{}\n".
        out.text.append(out.written == 0 ? "\n  " : ",\n  ");
        append_json_string(out.text, value.name);
        out.text.append(": ");
        append_json_string(out.text, value.value->view());
        break;
      case ValueFormat::kShell:
        if (!is_shell_name(value.name)) {
          out.skipped.push_back("skipped " + shown + ": the name cannot be a shell variable.");
          continue;
        }
        if (value.value->view().find('\0') != std::string_view::npos) {
          out.skipped.push_back("skipped " + shown +
                                ": the value holds a NUL character, which a shell variable cannot "
                                "carry.");
          continue;
        }
        out.text.append("export ");
        out.text.append(value.name);
        out.text.append("=");
        append_shell_word(out.text, value.value->view());
        out.text.append("\n");
        break;
    }
    ++out.written;
  }
  if (format == ValueFormat::kJson) out.text.append(out.written == 0 ? "}\n" : "\n}\n");
  return out;
}

std::expected<void, std::string> write_output_file(const std::string& path, std::string_view text) {
  struct stat info {};
  // lstat does not follow a link, so a link at path is seen as one. When path does not exist,
  // lstat fails and a new file is written.
  if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    return std::unexpected("Refusing to write " + path + ": it is a symbolic link.");
  }
  if (auto written = config::write_atomically(path, text); !written) {
    return std::unexpected("Could not write " + path + ": " + written.error());
  }
  return {};
}

}  // namespace lockwell::cli
