#pragma once

#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <atomic>
#include <functional>
#include <map>
#include <vector>

#include "platform/dialog.h"

class QButtonGroup;
class QListWidget;

namespace tw {

// Dialog 102, the main window, as Qt widgets: the controls of the template at its places and in
// its Tab order, reached by their identifiers through the dialog interface. The user's actions go
// to the handlers; the window never acts on its own beyond its frame:
//  - Enter clicks "Exit" (the default button) unless the focus is on another push button;
//  - Escape and the close box go to `close`, and the window stays until the front end ends it;
//  - minimising hides the window, so it leaves the screen and the taskbar, while the tray icon
//    is there to bring it back (restore()); without one it is minimised as any window is, and
//    stays reachable from the taskbar;
//  - the About item sits in the window's context menu (right click anywhere on it), with F1.
//
// Message boxes may be raised on any thread: the GUI thread shows them, and only the raising
// thread waits. abandonMessageBoxes() releases threads still waiting once the run has ended.
class MainDialog : public QDialog, public Dialog {
 public:
  struct Handlers {
    std::function<void()> exit, close, startStop, loopbackMode, deviceMode, recordToFile,
        deviceSelectionChanged, browse, about, connectPhone;
  };

  MainDialog();
  ~MainDialog() override;

  void setHandlers(Handlers handlers) { handlers_ = std::move(handlers); }
  // Whether the tray icon is on screen now, asked at each minimise; unset: never.
  void setTrayIconShown(std::function<bool()> shown) { trayIconShown_ = std::move(shown); }

  // The control with identifier `id`, or null.
  QWidget* control(int id) const;

  void showCentred();  // shown for the first time, centred on its screen
  void restore();      // the tray's Restore: shown again in its former size and place
  void abandonMessageBoxes();

  // Dialog.
  void setText(int id, std::string_view text) override;
  std::string text(int id) const override;
  void setEnabled(int id, bool enabled) override;
  bool isEnabled(int id) const override;
  void setChecked(int id, bool checked) override;
  bool isChecked(int id) const override;
  void listReset(int id) override;
  void listAdd(int id, std::string_view line) override;
  int listCount(int id) const override;
  std::string listText(int id, int index) const override;
  void listSetSelection(int id, int index) override;
  int listSelection(int id) const override;
  void messageBox(std::string_view text, std::string_view caption = {}) override;
  void appendAboutMenuItem(std::string_view text) override;

 protected:
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void reject() override;
  void accept() override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void showBox(const QString& text, const QString& caption);
  QListWidget* list(int id) const;
  static void call(const std::function<void()>& handler) {
    if (handler) handler();
  }

  Handlers handlers_;
  std::function<bool()> trayIconShown_;
  std::map<int, QWidget*> controls_;
  QButtonGroup* modeGroup_ = nullptr;
  QAction* aboutAction_ = nullptr;
  std::atomic<bool> abandoned_{false};
  std::vector<QPointer<QMessageBox>>
      workerBoxes_;  // boxes raised on other threads, GUI thread only
};

}  // namespace tw
