#pragma once
/// The main window: header, navigation rail, the four work pages, the inspector, the status
/// bar, and the background jobs that the pages start (one at a time, on a `Worker` thread).
///
/// Each page is a widget class of its own (read_page.hpp, convert_page.hpp, batch_page.hpp,
/// merge_page.hpp) that owns its widgets and state; the window lends them its job runner and
/// its inspector.

#include <Tavelin_Halvern/jobs.hpp>

#include <QMainWindow>
#include <QStringList>
#include <QThread>
#include <QVariant>

#include <functional>
#include <optional>
#include <utility>

class QAbstractButton;
class QButtonGroup;
class QCloseEvent;
class QFrame;
class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTextEdit;
class QVBoxLayout;

namespace Tavelin_Halvern::gui {

class ReadPage;
class ConvertPage;
class BatchPage;
class MergePage;

/// The progress callback a job receives: one text per step.
using ProgressFn = std::function<void(const QString&)>;
/// A background job: runs on the worker thread, reports progress, returns one result or throws.
/// It captures every input when it is made and never touches widgets.
using Job = std::function<QVariant(const ProgressFn&)>;

/// What a page's job hands back on success, on the interface thread.
using OnOk = std::function<void(const QVariant&)>;

/// The window's job runner as a page sees it.
struct JobRunner {
  /// `_start_worker`: runs the job, or refuses it while another one runs.
  std::function<void(Job, OnOk, QTextEdit*)> start;
  /// Shows a page's summary of a finished job in the job label.
  std::function<void(const QString&)> show_status;
};

/// The inspector's widgets, which the Read page fills.
struct Inspector {
  QLabel* insp_summary = nullptr;
  QListWidget* var_list = nullptr;
  QTextEdit* var_preview = nullptr;
};

/// A work card (object name `WorkCard`, margins 18, spacing 12) and its layout.
std::pair<QFrame*, QVBoxLayout*> make_work_card();
/// Gives `page` the page layout (margins 0, 0, 8, 0) holding one work card; returns the card's
/// layout.
QVBoxLayout* add_page_card(QWidget* page);

/// A thread that runs one job and reports through queued signals, in emission order.
///
/// The job runs under a job scope: the library's folder jobs and merges report each file to
/// `file_event`, and every library operation stops at its next check once `cancel` is called.
class Worker : public QThread {
  Q_OBJECT
 public:
  /// `file_event` kinds, as the library's folder events.
  enum FileEventKind { Total = 0, Started = 1, Done = 2, Failed = 3 };

  explicit Worker(Job job, QObject* parent = nullptr);

  /// Asks the job to stop at the library's next check (safe from any thread).
  void cancel() { token_.cancel(); }
  bool cancel_requested() const { return token_.cancelled(); }

  /// The failure report for the exception being handled: the chain of nested causes (the
  /// calls through which it passed), then a last line "{kind}: {message}".
  static QString failure_report(std::exception_ptr error);

 signals:
  void progress(const QString& text);
  /// A folder job's file event: `total` files; file `index` (from 0) named `name`; `detail` is
  /// the output path (Done) or "{kind}: {message}" (Failed). Emitted from the job's threads.
  void file_event(int kind, int index, int total, const QString& name, const QString& detail);
  void finished_ok(const QVariant& result);
  void failed(const QString& report);
  /// The job stopped on request; `written` lists the complete outputs it wrote.
  void cancelled(const QStringList& written);

 protected:
  void run() override;

 private:
  Job job_;
  CancelToken token_;
};

/// The application's only top-level window.
class TavelinMainWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit TavelinMainWindow(QWidget* parent = nullptr);
  ~TavelinMainWindow() override;

  /// Runs `job` in the background; refused with a message while another job runs. Progress
  /// texts go to the job label and, when given, as new lines to `log`; the result goes to
  /// `on_ok` on the interface thread.
  void _start_worker(Job job, OnOk on_ok, QTextEdit* log = nullptr);
  /// Switches the busy indication; a non-empty message goes to the job label.
  void _set_busy(bool busy, const QString& message = {});
  /// A new work card and its layout, for the page builders.
  std::pair<QFrame*, QVBoxLayout*> _card();
  /// Shows the page of a navigation button.
  void _on_nav(QAbstractButton* button);
  /// The Exit button: closes the window (which asks first while a job runs).
  void _exit_app();
  /// The status bar's Cancel button: asks the running job to stop between files.
  void _cancel_job();
  void _open_configuration();
  void _open_help();
  void _open_about();
  void _open_sponsors();

  /// True while the latest job's thread runs.
  bool job_running() const;

  /// The job runner and the inspector, as lent to the pages.
  JobRunner job_runner();
  Inspector inspector() const;

 signals:
  /// A job's worker is about to start (its signals are connected); for tools and tests that
  /// watch a job from its first event.
  void job_started(Worker* worker);

 public:
  // ---- Window state (the loaded file and the raw confirmation belong to their pages) ----
  Worker* _worker = nullptr;

  // ---- Widgets shared by the pages ----
  QLabel* status_chip = nullptr;
  QLabel* job_label = nullptr;
  QProgressBar* progress = nullptr;
  QPushButton* cancel_button = nullptr;
  QButtonGroup* nav_group = nullptr;
  QPushButton* btn_read = nullptr;
  QPushButton* btn_convert = nullptr;
  QPushButton* btn_batch = nullptr;
  QPushButton* btn_merge = nullptr;
  QStackedWidget* stack = nullptr;
  QLabel* insp_summary = nullptr;
  QListWidget* var_list = nullptr;
  QTextEdit* var_preview = nullptr;

  // ---- Pages ----
  ReadPage* read_page = nullptr;
  ConvertPage* convert_page = nullptr;
  BatchPage* batch_page = nullptr;
  MergePage* merge_page = nullptr;

 private:
  QWidget* _build_header();
  QFrame* _build_nav_rail();
  QFrame* _build_inspector();
  QFrame* _build_status_bar();
  void _on_worker_ok(const OnOk& on_ok, const QVariant& result);
  void _on_worker_fail(const QString& report);
  void _on_worker_cancelled(const QStringList& written, QTextEdit* log);
  void _on_file_event(int kind, int index, int total, const QString& name, const QString& detail, QTextEdit* log);

 protected:
  /// Closing while a job runs asks first; on Yes the job is cancelled and given a moment to
  /// stop (the start-up sequence waits for the rest).
  void closeEvent(QCloseEvent* event) override;
};

/// The last `limit` characters of a failure report (all of it when shorter).
QString report_tail(const QString& report, qsizetype limit = 4000);

}  // namespace Tavelin_Halvern::gui
