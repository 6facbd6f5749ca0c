/*
 * Turns a device's rights from a bit mask into comma-separated words and back. Both readers split
 * their text with forEachWord and match words exactly, case included. They part ways on a word
 * that matches no right: rightsFromText keeps it, so that rightsText can write it back, while
 * parseAllowed refuses the whole list.
 */
#include "access/device_rights.h"

#include <algorithm>

namespace tw {
namespace {

std::string_view trimmed(std::string_view word) {
  while (!word.empty() && (word.front() == ' ' || word.front() == '\t')) word.remove_prefix(1);
  while (!word.empty() && (word.back() == ' ' || word.back() == '\t')) word.remove_suffix(1);
  return word;
}

std::optional<DeviceRights::Right> rightNamed(std::string_view word) {
  for (DeviceRights::Right right : kEveryRight)
    if (word == rightName(right)) return right;
  return std::nullopt;
}

// Calls `each` with every word between the commas, trimmed; empty words are skipped.
template <typename Each>
void forEachWord(std::string_view text, Each each) {
  for (;;) {
    // For "listen, input" the first comma is at 6; dropping 7 characters leaves " input". That has
    // no comma, so substr takes the rest and the loop ends.
    const size_t comma = text.find(',');
    const std::string_view word = trimmed(text.substr(0, comma));
    if (!word.empty()) each(word);
    if (comma == std::string_view::npos) return;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

const char* rightName(DeviceRights::Right right) {
  switch (right) {
    case DeviceRights::kListen:
      return "listen";
    case DeviceRights::kInput:
      return "input";
    case DeviceRights::kMedia:
      return "media";
    case DeviceRights::kPower:
      return "power";
  }
  return "?";
}

std::string rightsText(const DeviceRights& rights) {
  std::string text;
  auto add = [&](std::string_view word) {
    if (!text.empty()) text += ',';
    text += word;
  };
  for (DeviceRights::Right right : kEveryRight)
    if (rights.has(right)) add(rightName(right));
  // Unknown words go last, so "x,input" is written back as "input,x".
  for (const std::string& word : rights.unknown) add(word);
  return text;
}

DeviceRights rightsFromText(std::string_view text) {
  // A default DeviceRights grants everything, so reading must start from none.
  DeviceRights rights = DeviceRights::only(0);
  forEachWord(text, [&](std::string_view word) {
    if (auto right = rightNamed(word)) {
      rights.granted |= *right;
    } else if (std::find(rights.unknown.begin(), rights.unknown.end(), word) ==
               rights.unknown.end()) {
      rights.unknown.emplace_back(word);
    }
  });
  return rights;
}

std::optional<DeviceRights> parseAllowed(std::string_view text, std::string& error) {
  DeviceRights rights = DeviceRights::only(0);
  std::string unknown;
  forEachWord(text, [&](std::string_view word) {
    if (auto right = rightNamed(word))
      rights.granted |= *right;
    else if (unknown.empty())
      unknown = word;
  });
  // Only the first unknown word is reported, and it takes precedence over the complaint about an
  // empty list.
  if (!unknown.empty()) {
    error = "'" + unknown + "' is not a right; the rights are listen, input, media and power";
    return std::nullopt;
  }
  // Reached for "" and for a list of nothing but commas and blanks.
  if (rights.granted == 0) {
    error = "no right given; the rights are listen, input, media and power";
    return std::nullopt;
  }
  return rights;
}

}  // namespace tw
