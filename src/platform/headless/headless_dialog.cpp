#include "platform/headless/headless_dialog.h"

#include "platform/debug_log.h"

namespace tw {

const HeadlessDialog::Control* HeadlessDialog::find(int id) const {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : &it->second;
}

void HeadlessDialog::setText(int id, std::string_view text) {
  control(id).text = text;
}

std::string HeadlessDialog::text(int id) const {
  const Control* c = find(id);
  return c ? c->text : std::string();
}

void HeadlessDialog::setEnabled(int id, bool enabled) {
  control(id).enabled = enabled;
}

bool HeadlessDialog::isEnabled(int id) const {
  const Control* c = find(id);
  return c ? c->enabled : true;
}

void HeadlessDialog::setChecked(int id, bool checked) {
  control(id).checked = checked;
}

bool HeadlessDialog::isChecked(int id) const {
  const Control* c = find(id);
  return c && c->checked;
}

void HeadlessDialog::listReset(int id) {
  control(id).lines.clear();
  control(id).selection = -1;
}

void HeadlessDialog::listAdd(int id, std::string_view line) {
  control(id).lines.emplace_back(line);
}

int HeadlessDialog::listCount(int id) const {
  const Control* c = find(id);
  return c ? static_cast<int>(c->lines.size()) : 0;
}

std::string HeadlessDialog::listText(int id, int index) const {
  const Control* c = find(id);
  if (!c || index < 0 || index >= static_cast<int>(c->lines.size())) return {};
  return c->lines[static_cast<size_t>(index)];
}

void HeadlessDialog::listSetSelection(int id, int index) {
  Control& c = control(id);
  c.selection = (index >= 0 && index < static_cast<int>(c.lines.size())) ? index : -1;
}

int HeadlessDialog::listSelection(int id) const {
  const Control* c = find(id);
  return c ? c->selection : -1;
}

void HeadlessDialog::messageBox(std::string_view text, std::string_view caption) {
  // Some messages carry their own line end; the box shows one line either way.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string line(caption.empty() ? kAppName : caption);
  line += ": ";
  line += text;
  debugOutput(line);
  std::lock_guard<std::mutex> hold(messagesLock_);
  messages_.push_back(std::move(line));
}

void HeadlessDialog::appendAboutMenuItem(std::string_view) {}

std::vector<std::string> HeadlessDialog::messages() const {
  std::lock_guard<std::mutex> hold(messagesLock_);
  return messages_;
}

}  // namespace tw
