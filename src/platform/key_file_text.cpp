#include "platform/key_file_text.h"

namespace tw {
namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string unescaped(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (value[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:  // an unknown escape stays as it stands
        out += '\\';
        out += value[i];
    }
  }
  return out;
}

std::string escaped(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    switch (value[i]) {
      case ' ':
        // Only a leading space would be lost to the trimming of the reader.
        out += i == 0 ? "\\s" : " ";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += value[i];
    }
  }
  return out;
}

}  // namespace

bool parseKeyFileText(std::string_view text, std::vector<KeyFileGroup>& groups,
                      std::string& error) {
  groups.clear();
  size_t number = 0;
  KeyFileGroup* current = nullptr;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view content = trimmed(line);
    if (content.empty() || content.front() == '#') continue;
    if (content.front() == '[') {
      if (content.back() != ']' || content.size() < 3) {
        error = "line " + std::to_string(number) + ": malformed group name";
        return false;
      }
      // A group named again goes on where it was, as one group.
      std::string name(content.substr(1, content.size() - 2));
      current = nullptr;
      for (KeyFileGroup& group : groups)
        if (group.name == name) current = &group;
      if (current == nullptr) current = &groups.emplace_back(KeyFileGroup{std::move(name), {}});
      continue;
    }
    size_t equals = content.find('=');
    if (equals == std::string_view::npos || trimmed(content.substr(0, equals)).empty()) {
      error = "line " + std::to_string(number) + ": neither a group nor a key";
      return false;
    }
    if (current == nullptr) {
      error = "line " + std::to_string(number) + ": a key before the first group";
      return false;
    }
    // A key given twice keeps its last value, in the place of its first.
    std::string key(trimmed(content.substr(0, equals)));
    std::string value = unescaped(trimmed(content.substr(equals + 1)));
    auto& values = current->values;
    bool replaced = false;
    for (auto& [have, was] : values) {
      if (have == key) {
        was = value;
        replaced = true;
      }
    }
    if (!replaced) values.emplace_back(std::move(key), std::move(value));
  }
  return true;
}

std::string formatKeyFileText(const std::vector<KeyFileGroup>& groups) {
  std::string out;
  for (const KeyFileGroup& group : groups) {
    if (!out.empty()) out += '\n';
    out += "[" + group.name + "]\n";
    for (const auto& [key, value] : group.values) out += key + "=" + escaped(value) + "\n";
  }
  return out;
}

}  // namespace tw
