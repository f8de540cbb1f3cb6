#pragma once
// Shared by the window and page tests: a recorder for message boxes and file dialogs, file
// drops on a widget, running a page's job, and small file writers.
#include "main_window.hpp"
#include "ui_hooks.hpp"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QtTest>
#include <QUrl>
#include <QWidget>

namespace page_test {

struct Box {
  QString kind, title, text;
};

// Records every message box instead of showing it; questions get `answer`; file dialogs answer
// from `open_answer` and `folder_answer` and are recorded too.
struct Recorder {
  QList<Box> boxes;
  QStringList dialogs;
  QString open_answer, folder_answer;
  bool answer = false;
  int questions = 0;

  void install() {
    using namespace Tavelin_Halvern::gui;
    auto& h = ui_hooks();
    h.information = [this](QWidget*, const QString& t, const QString& x) { boxes.append({"information", t, x}); };
    h.warning = [this](QWidget*, const QString& t, const QString& x) { boxes.append({"warning", t, x}); };
    h.critical = [this](QWidget*, const QString& t, const QString& x) { boxes.append({"critical", t, x}); };
    h.ask_yes_no = [this](QWidget*, const QString& t, const QString& x) {
      boxes.append({"question", t, x});
      ++questions;
      return answer;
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

inline QStringList combo_items(const QComboBox* box) {
  QStringList out;
  for (int i = 0; i < box->count(); ++i) out << box->itemText(i);
  return out;
}

// Raw int16 samples in the machine's byte order, as a .sig file holds them.
inline QByteArray int16_samples(std::initializer_list<std::int16_t> values) {
  QByteArray out;
  for (std::int16_t v : values) out.append(reinterpret_cast<const char*>(&v), sizeof v);
  return out;
}

// Clicks the page's primary button and waits until the job's result or failure was handled.
inline void run_page_job(Tavelin_Halvern::gui::TavelinMainWindow& w, QWidget* page) {
  page->findChild<QPushButton*>("Primary")->click();
  QTRY_COMPARE(w.status_chip->text(), QString("Ready"));
}

inline void write_file(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) qFatal("cannot write %s", qPrintable(path));
  f.write(bytes);
}

}  // namespace page_test
