// A Qt window with one focused text field. Writes "ready" once the field has the keyboard focus,
// then "text " and the field's text, as UTF-8 with a line break written as \n, whenever it
// changes. Runs until it is ended by a signal.
#include <QApplication>
#include <QLineEdit>
#include <QTimer>
#include <cstdio>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QLineEdit field;
  field.resize(400, 40);
  QObject::connect(&field, &QLineEdit::textChanged, [](const QString& text) {
    QString shown = text;
    shown.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    shown.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    shown.replace(QLatin1Char('\r'), QLatin1String("\\r"));
    std::printf("text %s\n", shown.toUtf8().constData());
    std::fflush(stdout);
  });
  field.show();
  // No window manager: ask for the focus until the field has it.
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (field.hasFocus() && field.isActiveWindow()) {
      std::printf("ready\n");
      std::fflush(stdout);
      poll.stop();
      return;
    }
    field.activateWindow();
    field.setFocus();
  });
  poll.start(20);
  return QApplication::exec();
}
