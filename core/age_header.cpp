/*
 * Parses the text header of an age file in two passes. scan_header walks the bytes line by line:
 * it checks the intro and version line, then each "-> " argument line with its base64 body, then
 * the closing "--- " MAC line. It records each stanza as views into the input, plus the decoded
 * MAC and the byte offsets needed to verify it. parse_header runs scan_header, splits each
 * stanza's arguments into a type and an argument list, and decodes the body lines into bytes. The
 * MAC is decoded here but not checked against the header.
 */
#include <algorithm>

#include "core/age.h"
#include "core/age_format.h"
#include "core/base64.h"

namespace lockwell::core {
namespace age {
namespace {

// VCHAR in the age grammar is printable ASCII from '!' to '~', so space, control characters such
// as '\r' and bytes above 0x7E all fail.
bool is_vchar(char c) { return c >= 0x21 && c <= 0x7E; }

// Only the standard alphabet counts; '=' is left out, so a padded body line is reported as an
// invalid symbol.
bool is_base64_symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Returns the line starting at pos (without its line feed) and moves pos past the line feed.
// Fails when no line feed follows.
bool next_line(std::string_view text, std::size_t& pos, std::string_view& line) {
  const std::size_t end = text.find('\n', pos);
  if (end == std::string_view::npos) return false;
  line = text.substr(pos, end - pos);
  pos = end + 1;
  return true;
}

// Every scan error ends with the offset of the first byte of the line that failed, so callers and
// tests should match on the message prefix.
std::unexpected<std::string> fail(std::string what, std::size_t line_offset) {
  return std::unexpected(std::move(what) + " (line at offset " + std::to_string(line_offset) + ")");
}

// "arg-line = "-> " argument *(SP argument) LF", "argument = 1*VCHAR".
bool valid_args(std::string_view args) {
  // A leading, trailing or doubled space would yield an empty argument, which the grammar forbids.
  if (args.empty() || args.front() == ' ' || args.back() == ' ') return false;
  char previous = 0;
  for (char c : args) {
    if (c == ' ') {
      if (previous == ' ') return false;
    } else if (!is_vchar(c)) {
      return false;
    }
    previous = c;
  }
  return true;
}

// A body's final line: fewer than 64 symbols, canonical unpadded base64 (the full lines
// before it hold whole groups, so the tail decides canonicity).
bool valid_final_line(std::string_view line) {
  // A tail whose length is 1 mod 4 cannot encode whole bytes.
  if (line.size() % 4 == 1) return false;
  // A line shorter than kBodyColumns symbols decodes to fewer than kBodyColumns bytes, so this
  // buffer suffices. Exact decoding rejects nonzero unused bits, e.g. 42 'A' followed by 'B'.
  std::uint8_t scratch[kBodyColumns];
  return base64_decode_unpadded_exact(line, std::span(scratch, base64_decoded_size(line.size())));
}

}  // namespace

// Splits on single spaces and always returns at least one element, even for empty input; for
// scanned headers, valid_args has already ruled out empty pieces.
std::vector<std::string_view> split_args(std::string_view args) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t space = args.find(' ', start);
    out.push_back(args.substr(start, space - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return out;
}

std::expected<RawHeader, std::string> scan_header(std::span<const std::uint8_t> file,
                                                  std::vector<RawStanza>& stanzas) {
  stanzas.clear();
  // Every view produced below, including those stored in stanzas, aliases file and is valid only
  // while it lives.
  const std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
  std::size_t pos = 0;
  std::string_view line;
  if (!text.starts_with(kIntro)) return std::unexpected(std::string("not an age file"));
  // The intro line is read again here as the version line; next_line drops the line feed, so the
  // constant is compared without its last character.
  if (!next_line(text, pos, line) || line != kVersionLine.substr(0, kVersionLine.size() - 1)) {
    return std::unexpected(std::string("unsupported age version"));
  }
  while (true) {
    const std::size_t line_start = pos;
    if (!next_line(text, pos, line)) return fail("header ends before its MAC line", line_start);
    if (line.starts_with(kMacPrefix)) {
      // "end = "--- " 43base64char LF"
      if (stanzas.empty()) return fail("header has no recipient stanza", line_start);
      RawHeader header;
      // The line must be exactly the prefix, one space and 43 unpadded symbols that decode exactly
      // into header.mac.
      if (line.size() != kMacPrefix.size() + 1 + 43 || line[kMacPrefix.size()] != ' ' ||
          !base64_decode_unpadded_exact(line.substr(kMacPrefix.size() + 1), header.mac)) {
        return fail("malformed MAC line", line_start);
      }
      // The MAC covers the header up to and including the "---" prefix, but not the space or the
      // encoded MAC that follow.
      header.mac_input_size = line_start + kMacPrefix.size();
      // One past the MAC line's line feed, where the payload begins.
      header.size = pos;
      return header;
    }
    if (!line.starts_with(kStanzaPrefix)) return fail("malformed header line", line_start);
    // Checked before appending, so kMaxStanzas stanzas are accepted and the next one fails.
    if (stanzas.size() == kMaxStanzas) return fail("too many recipient stanzas", line_start);
    const std::string_view args = line.substr(kStanzaPrefix.size());
    if (!valid_args(args)) return fail("malformed stanza arguments", line_start);
    // "stanza = arg-line *full-line final-line": the first line shorter than 64 columns,
    // possibly empty, ends the body.
    const std::size_t body_start = pos;
    while (true) {
      const std::size_t body_line_start = pos;
      if (!next_line(text, pos, line)) return fail("stanza body ends early", body_line_start);
      if (!std::all_of(line.begin(), line.end(), is_base64_symbol)) {
        return fail("invalid symbol in stanza body", body_line_start);
      }
      if (line.size() > kBodyColumns) return fail("stanza body line too long", body_line_start);
      // A line of exactly kBodyColumns symbols is a full line and the loop goes on, so a body made
      // only of full lines must end with an empty line.
      if (line.size() < kBodyColumns) {
        if (!valid_final_line(line)) return fail("non-canonical stanza body", body_line_start);
        break;
      }
    }
    // The body view keeps the line feeds between its lines but drops the last one; a body that is
    // only an empty final line gives an empty view.
    stanzas.push_back({args, text.substr(body_start, pos - 1 - body_start)});
  }
}

}  // namespace age

// Only stanzas whose type equals kX25519Type count; stanzas of other types stay in the list.
std::size_t AgeHeader::x25519_count() const {
  return static_cast<std::size_t>(std::count_if(
      stanzas.begin(), stanzas.end(), [](const auto& s) { return s.type == age::kX25519Type; }));
}

std::expected<AgeHeader, std::string> parse_header(std::span<const std::uint8_t> file) {
  std::vector<age::RawStanza> raw;
  auto scanned = age::scan_header(file, raw);
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  AgeHeader header;
  header.mac = scanned->mac;
  header.header_size = scanned->size;
  header.stanzas.reserve(raw.size());
  for (const auto& r : raw) {
    AgeStanza stanza;
    const auto args = age::split_args(r.args);
    // front() is safe because split_args never returns an empty vector.
    stanza.type = std::string(args.front());
    for (std::size_t i = 1; i < args.size(); ++i) stanza.args.emplace_back(args[i]);
    // Every body line but the last holds 64 symbols, i.e. whole groups of 48 bytes.
    std::string_view body = r.body;
    std::size_t start = 0;
    while (true) {
      const std::size_t end = body.find('\n', start);
      const std::string_view line = body.substr(start, end - start);
      // Each line decodes on its own, and an empty final line adds nothing: 64 symbols followed by
      // an empty line give 48 bytes.
      auto bytes = base64_decode_unpadded(line);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      stanza.body.insert(stanza.body.end(), bytes->begin(), bytes->end());
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    header.stanzas.push_back(std::move(stanza));
  }
  return header;
}

}  // namespace lockwell::core
