#include "app/cli/run_environment.h"

#include <map>
#include <set>

#include "app/dotenv/env_file.h"

namespace lockwell::cli {

bool can_be_variable(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string printable_name(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

ChildValues choose_values(const std::vector<commands::FetchedValue>& values) {
  ChildValues chosen;
  std::map<std::string_view, std::size_t> position;  // name -> index in chosen.usable
  for (const commands::FetchedValue& value : values) {
    const std::string shown = "\"" + printable_name(value.name) + "\"";
    if (!can_be_variable(value.name)) {
      chosen.warnings.push_back("Skipped " + shown +
                                ": that name cannot be an environment "
                                "variable.");
    } else if (!value.value) {
      chosen.warnings.push_back("Skipped " + shown + ": it is not encrypted to your key.");
    } else if (value.value->view().find('\0') != std::string_view::npos) {
      chosen.warnings.push_back("Skipped " + shown +
                                ": its value holds a NUL byte, which an "
                                "environment variable cannot.");
    } else if (auto it = position.find(value.name); it != position.end()) {
      chosen.usable[it->second] = &value;
    } else {
      position.emplace(value.name, chosen.usable.size());
      chosen.usable.push_back(&value);
    }
  }
  return chosen;
}

std::vector<core::SecretString> child_environment(const std::vector<std::string_view>& inherited,
                                                  const ChildValues& values,
                                                  bool preserve_inherited) {
  std::set<std::string_view> names;
  for (const commands::FetchedValue* value : values.usable) names.insert(value->name);
  std::set<std::string_view> inherited_names;
  std::vector<core::SecretString> out;
  for (std::string_view entry : inherited) {
    const std::string_view name = entry.substr(0, entry.find('='));
    inherited_names.insert(name);
    if (!preserve_inherited && names.contains(name)) continue;
    out.emplace_back(entry);
  }
  for (const commands::FetchedValue* value : values.usable) {
    if (preserve_inherited && inherited_names.contains(value->name)) continue;
    core::SecretString entry(value->name);
    entry.append("=");
    entry.append(value->value->view());
    out.push_back(std::move(entry));
  }
  return out;
}

core::SecretString env_text(const ChildValues& values) {
  core::SecretString text;
  for (const commands::FetchedValue* value : values.usable) {
    commands::append_env_line(text, value->name, value->value->view());
  }
  return text;
}

}  // namespace lockwell::cli
