#pragma once
// Shared by the page tests: a recorder for message boxes and file dialogs, file drops on a
// widget, and small file writers.
#include "ui_hooks.hpp"

#include <QApplication>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

namespace page_test {

struct Box {
  QString kind, title, text;
};

// Records every message box instead of showing it; file dialogs answer from `open_answer` and
// `folder_answer` and are recorded too.
struct Recorder {
  QList<Box> boxes;
  QStringList dialogs;
  QString open_answer, folder_answer;

  void install() {
    using namespace Tavelin_Halvern::gui;
    auto& h = ui_hooks();
    h.information = [this](QWidget*, const QString& t, const QString& x) { boxes.append({"information", t, x}); };
    h.warning = [this](QWidget*, const QString& t, const QString& x) { boxes.append({"warning", t, x}); };
    h.critical = [this](QWidget*, const QString& t, const QString& x) { boxes.append({"critical", t, x}); };
    h.ask_yes_no = [this](QWidget*, const QString& t, const QString& x) {
      boxes.append({"question", t, x});
      return false;
    };
    h.open_file = [this](QWidget*, const QString& title, const QString& filter) {
      dialogs << title + "|" + filter;
      return open_answer;
    };
    h.pick_folder = [this](QWidget*, const QString& title) {
      dialogs << title;
      return folder_answer;
    };
  }
  QStringList texts() const {
    QStringList out;
    for (const Box& b : boxes) out << b.kind + "|" + b.title + "|" + b.text;
    return out;
  }
};

// Drags `urls` over `target` and drops them, as a file manager would; returns whether the drag
// was accepted on entering.
inline bool drop_urls(QWidget* target, const QList<QUrl>& urls) {
  QMimeData mime;
  mime.setUrls(urls);
  const QPoint at = target->rect().center();
  QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  if (!enter.isAccepted()) return false;
  QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &drop);
  return true;
}

inline void write_file(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) qFatal("cannot write %s", qPrintable(path));
  f.write(bytes);
}

}  // namespace page_test
