/*
 * Builds the main window (header, navigation rail, a stack of four pages, inspector panel and
 * status bar) and runs background jobs on a `Worker` thread. Pages never touch the thread: they
 * get a `JobRunner` whose start callable goes to `_start_worker`, which allows one job at a time.
 * The worker's progress, per-file, success, failure and cancellation signals are queued back to
 * the interface thread, where they update the status bar, the page's log and the busy state.
 * Cancel and closing the window ask the running worker to stop; `_set_busy` switches the status
 * widgets between the two states.
 */
#include "main_window.hpp"

#include "about_dialog.hpp"
#include "batch_page.hpp"
#include "config_dialog.hpp"
#include "convert_page.hpp"
#include "help_dialog.hpp"
#include "merge_page.hpp"
#include "read_page.hpp"
#include "sponsors_dialog.hpp"
#include "theme.hpp"
#include "ui_hooks.hpp"

#include <Tavelin_Halvern/errors.hpp>

#include <QButtonGroup>
#include <QCloseEvent>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QStackedWidget>
#include <QTextEdit>
#include <QVBoxLayout>

#include <exception>
#include <vector>

namespace Tavelin_Halvern::gui {

namespace {
// Used for the window title, the brand label and the title of every message box.
const QString kTitle = QStringLiteral("Tavelin Halvern");
}

// ---- Worker ---------------------------------------------------------------------------------

Worker::Worker(Job job, QObject* parent) : QThread(parent), job_(std::move(job)) {}

// Builds a traceback-style text from an exception and the chain of exceptions nested inside it.
// With A wrapping B wrapping C, `chain` becomes [A, B, C] and the report lists C, then B
// (indented), then A last and unindented.
QString Worker::failure_report(std::exception_ptr error) {
  // Walk the chain of nested exceptions (outermost first).
  std::vector<std::string> chain;
  std::exception_ptr current = error;
  // The depth cap bounds the walk at 64 levels even for a chain that never ends.
  for (int depth = 0; current && depth < 64; ++depth) {
    std::exception_ptr next;
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      chain.push_back(failure_line(e));
      try {
        // Rethrows only when `e` carries a nested exception; otherwise `next` stays null and the
        // walk stops after this level.
        std::rethrow_if_nested(e);
      } catch (...) {
        next = std::current_exception();
      }
    } catch (...) {
      // An exception not derived from `std::exception` cannot be looked into, so the chain ends
      // here with a generic line.
      chain.push_back("RuntimeError: unknown failure");
    }
    current = next;
  }
  // Innermost cause first, the failure the job ended with last.
  QString report = QStringLiteral("Traceback (background job, most recent failure last):\n");
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    // Skips the last element of the reversed walk, which is `chain.front()` (the outermost
    // failure); it is written unindented below.
    if (std::next(it) == chain.rend()) break;
    report += "  " + QString::fromStdString(*it) + "\n";
  }
  // `chain` is empty only when `error` was null.
  report += QString::fromStdString(chain.empty() ? "RuntimeError: unknown failure" : chain.front());
  return report;
}

namespace {

// Turns the library's folder events into `file_event` signals (queued to the interface thread
// by the connections the window makes).
class EventForwarder : public FolderObserver {
 public:
  // Holds a raw pointer to the worker; it lives on `Worker::run`'s stack, so it never outlasts the
  // worker.
  explicit EventForwarder(Worker* worker) : worker_(worker) {}
  void on_event(const FolderEvent& e) override {
    // Detail is the output path for a finished file, the failure line for a failed one, and empty
    // otherwise.
    QString detail;
    if (e.kind == FolderEvent::Kind::Done) detail = from_fs_path(e.output);
    if (e.kind == FolderEvent::Kind::Failed && e.error) {
      try {
        std::rethrow_exception(e.error);
      } catch (const std::exception& error) {
        detail = QString::fromStdString(failure_line(error));
      } catch (...) {
        detail = QStringLiteral("RuntimeError: unknown failure");
      }
    }
    // Emitted from whatever thread the library reports on; only the source's file name is sent,
    // not its full path.
    emit worker_->file_event(int(e.kind), int(e.index), int(e.total), from_fs_path(e.source.filename()), detail);
  }

 private:
  Worker* worker_;
};

}  // namespace

// Runs on the worker thread and ends in exactly one of `cancelled`, `failed` or `finished_ok`.
void Worker::run() {
  const ProgressFn emit_progress = [this](const QString& text) { emit progress(text); };
  EventForwarder forwarder(this);
  QVariant result;
  try {
    // The scope is constructed with the forwarder and the cancel token and lasts only for the job
    // call, so it ends before any closing signal is emitted.
    JobScope scope({&forwarder, &token_});
    result = job_(emit_progress);
  } catch (const Cancelled& stopped) {
    QStringList written;
    for (const auto& path : stopped.written()) written << from_fs_path(path);
    emit cancelled(written);
    return;
  } catch (...) {
    emit failed(failure_report(std::current_exception()));
    return;
  }
  emit finished_ok(result);
}

// Keeps the end of the report, where the failure the job ended with sits: a 250-character report
// with `limit` 100 gives characters 150 to 249.
QString report_tail(const QString& report, qsizetype limit) {
  return report.size() <= limit ? report : report.right(limit);
}

// ---- Main window ----------------------------------------------------------------------------

TavelinMainWindow::TavelinMainWindow(QWidget* parent) : QMainWindow(parent) {
  // The same title is used by dialogs and message boxes through `kTitle`.
  setWindowTitle(kTitle);
  resize(1280, 820);
  setMinimumSize(980, 640);
  const QIcon icon = load_app_icon();
  if (!icon.isNull()) setWindowIcon(icon);

  auto* central = new QWidget(this);
  auto* root = new QVBoxLayout(central);
  root->setContentsMargins(16, 16, 16, 16);
  root->setSpacing(12);

  root->addWidget(_build_header());

  auto* splitter = new QSplitter(Qt::Horizontal, central);
  splitter->addWidget(_build_nav_rail());
  stack = new QStackedWidget(splitter);
  QFrame* inspector_frame = _build_inspector();  // before the Read page, which fills it
  read_page = new ReadPage(job_runner(), inspector());
  convert_page = new ConvertPage(job_runner());
  // Stack order must match the `page` property the nav rail gives its buttons: Read 0, Convert 1,
  // Batch 2, Merge 3.
  stack->addWidget(read_page);
  stack->addWidget(convert_page);
  batch_page = new BatchPage(job_runner());
  merge_page = new MergePage(job_runner());
  stack->addWidget(batch_page);
  stack->addWidget(merge_page);
  splitter->addWidget(stack);
  splitter->addWidget(inspector_frame);
  // Neither side can be dragged shut: the inspector keeps its minimum width and the rail its place.
  splitter->setChildrenCollapsible(false);
  // Only the stack (index 1) takes extra width when the window grows; rail and inspector keep
  // their sizes.
  splitter->setStretchFactor(0, 0);
  splitter->setStretchFactor(1, 1);
  splitter->setStretchFactor(2, 0);
  // The rail is fixed at 190: asking 200 for it left a slot wider than the rail, and the splitter
  // then placed the stack over the inspector by a pixel.
  splitter->setSizes({190, 720, 300});
  root->addWidget(splitter, 1);

  root->addWidget(_build_status_bar());
  setCentralWidget(central);

  connect(nav_group, &QButtonGroup::buttonClicked, this, &TavelinMainWindow::_on_nav);
  // Starts idle: chip and job label read "Ready", progress and Cancel hidden.
  _set_busy(false, QStringLiteral("Ready"));
}

TavelinMainWindow::~TavelinMainWindow() {
  // A QThread destroyed while running aborts the process; the start-up sequence never gets
  // here with a job still running, other owners (tests) wait for it.
  if (_worker && _worker->isRunning()) _worker->wait();
}

// The chip made here is the one `_set_busy` restyles between "Working" and "Ready".
QWidget* TavelinMainWindow::_build_header() {
  auto* header = new QWidget(this);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 0, 0, 0);
  auto* brand_box = new QVBoxLayout();
  brand_box->setSpacing(2);
  auto* brand = new QLabel(kTitle, header);
  brand->setObjectName("Brand");
  auto* sub = new QLabel(QStringLiteral("Scientific Input / Output  ·  University of Corvanne"), header);
  sub->setObjectName("BrandSub");
  brand_box->addWidget(brand);
  brand_box->addWidget(sub);
  row->addLayout(brand_box);
  row->addStretch(1);
  status_chip = new QLabel(QStringLiteral("Ready"), header);
  status_chip->setObjectName("Chip");
  row->addWidget(status_chip, 0, Qt::AlignVCenter);
  return header;
}

QFrame* TavelinMainWindow::_build_nav_rail() {
  auto* rail_frame = new QFrame(this);
  rail_frame->setObjectName("SideRail");
  rail_frame->setFixedWidth(190);
  // The rail's items need more height than a 640-pixel window leaves them: they scroll instead
  // of being drawn over each other.
  auto* frame_lay = new QVBoxLayout(rail_frame);
  frame_lay->setContentsMargins(0, 0, 0, 0);
  auto* rail = new QWidget();
  auto* lay = new QVBoxLayout(rail);
  lay->setContentsMargins(12, 16, 12, 16);
  lay->setSpacing(8);

  auto* mode = new QLabel(QStringLiteral("MODE"), rail);
  mode->setObjectName("SectionTitle");
  lay->addWidget(mode);

  nav_group = new QButtonGroup(this);
  // Exclusive, so exactly one page button stays checked.
  nav_group->setExclusive(true);
  auto nav_button = [&](const QString& text, int page) {
    auto* b = new QPushButton(text, rail);
    b->setObjectName("NavButton");
    b->setCheckable(true);
    // `_on_nav` reads this property to choose the stack index.
    b->setProperty("page", page);
    nav_group->addButton(b);
    lay->addWidget(b);
    return b;
  };
  btn_read = nav_button(QStringLiteral("Read"), 0);
  btn_convert = nav_button(QStringLiteral("Convert"), 1);
  btn_batch = nav_button(QStringLiteral("Batch"), 2);
  btn_merge = nav_button(QStringLiteral("Merge files"), 3);
  // Matches the stack's initial page, index 0.
  btn_read->setChecked(true);

  // Each action button calls a parameterless window method when clicked.
  auto action_button = [&](const QString& text, const char* name, const QString& tip,
                           void (TavelinMainWindow::*slot)()) {
    auto* b = new QPushButton(text, rail);
    b->setObjectName(name);
    b->setToolTip(tip);
    connect(b, &QPushButton::clicked, this, slot);
    lay->addWidget(b);
    return b;
  };
  action_button(QStringLiteral("Configuration"), "ConfigButton",
                QStringLiteral("Customize GUI colors and style; save settings for the next startup"),
                &TavelinMainWindow::_open_configuration);
  // The stretch pushes Exit, the dialog buttons and the hint to the bottom of the rail.
  lay->addStretch(1);
  action_button(QStringLiteral("Exit"), "ExitButton", QStringLiteral("Close Tavelin Halvern"),
                &TavelinMainWindow::_exit_app);
  action_button(QStringLiteral("Project supported by"), "SponsorsButton",
                QStringLiteral("Agencies and institutions supporting Tavelin Halvern"),
                &TavelinMainWindow::_open_sponsors);
  action_button(QStringLiteral("About"), "AboutButton", QStringLiteral("About Tavelin Halvern and the author"),
                &TavelinMainWindow::_open_about);
  action_button(QStringLiteral("Help"), "HelpButton", QStringLiteral("Open the Tavelin Halvern user help"),
                &TavelinMainWindow::_open_help);

  auto* hint = new QLabel(QStringLiteral("Drop a file or choose a path.\n"
                                         "Formats: CSV · MAT · HDF5 · Parquet · Raw .sig\n"
                                         "Merge: MAT · HDF5 · Parquet folders"),
                          rail);
  hint->setObjectName("Muted");
  hint->setWordWrap(true);
  lay->addWidget(hint);
  QScrollArea* scroll = vertical_scroll(rail, rail_frame, QStringLiteral("RailScroll"), /*bar_in_margin=*/true);
  frame_lay->addWidget(scroll);
  // 190 wide holds the rail's buttons in the default family; a wider family (a serif or
  // monospaced face at a large size) widens the rail rather than cutting "Project supported by".
  auto fit_width = [rail_frame, scroll] {
    // `border` is the frame's own border thickness; with a scroll hint of 210 and a border of 2
    // the rail becomes 212 wide, and never narrower than 190.
    const int border = rail_frame->width() - rail_frame->contentsRect().width();
    rail_frame->setFixedWidth(std::max(190, scroll->minimumSizeHint().width() + border));
  };
  fit_width();
  // Refits whenever the rail's layout changes, such as after a font change.
  install_event_hook(rail, QEvent::LayoutRequest, fit_width);
  return rail_frame;
}

// Its three content widgets are empty here; `inspector()` hands them to the Read page, which fills
// them.
QFrame* TavelinMainWindow::_build_inspector() {
  auto* insp = new QFrame(this);
  insp->setObjectName("Inspector");
  insp->setMinimumWidth(260);
  insp->setMaximumWidth(360);
  auto* lay = new QVBoxLayout(insp);
  lay->setContentsMargins(14, 16, 14, 16);
  lay->setSpacing(10);
  auto* title = new QLabel(QStringLiteral("INSPECTOR"), insp);
  title->setObjectName("SectionTitle");
  lay->addWidget(title);
  insp_summary = new QLabel(QStringLiteral("No file loaded"), insp);
  insp_summary->setObjectName("Muted");
  insp_summary->setWordWrap(true);
  lay->addWidget(insp_summary);
  lay->addWidget(new QLabel(QStringLiteral("Variables"), insp));
  var_list = new QListWidget(insp);
  lay->addWidget(var_list, 1);  // the Read page connects its selection
  lay->addWidget(new QLabel(QStringLiteral("Preview"), insp));
  var_preview = new QTextEdit(insp);
  var_preview->setReadOnly(true);
  var_preview->setMaximumHeight(160);
  lay->addWidget(var_preview);
  return insp;
}

QFrame* TavelinMainWindow::_build_status_bar() {
  auto* bar = new QFrame(this);
  bar->setObjectName("StatusBar");
  auto* lay = new QHBoxLayout(bar);
  lay->setContentsMargins(14, 10, 14, 10);
  job_label = new QLabel(QStringLiteral("Idle"), bar);
  job_label->setObjectName("Muted");
  lay->addWidget(job_label, 1);
  progress = new QProgressBar(bar);
  // A 0–0 range draws a moving busy bar; `_on_file_event` sets a real range once a folder job
  // reports its total.
  progress->setRange(0, 0);  // busy indicator, not a percentage
  progress->setVisible(false);
  progress->setMaximumWidth(280);
  progress->setMinimumWidth(200);  // room for "117 / 200" beside the chunk
  lay->addWidget(progress);
  cancel_button = new QPushButton(QStringLiteral("Cancel"), bar);
  cancel_button->setObjectName("CancelButton");
  cancel_button->setToolTip(QStringLiteral("Stop the running job after the current file"));
  // Hidden until `_set_busy(true, …)` shows it.
  cancel_button->setVisible(false);
  connect(cancel_button, &QPushButton::clicked, this, &TavelinMainWindow::_cancel_job);
  lay->addWidget(cancel_button);
  return bar;
}

std::pair<QFrame*, QVBoxLayout*> make_work_card() {
  // Created without a parent; `add_page_card` passes it to `vertical_scroll` along with the page.
  auto* card = new QFrame();
  card->setObjectName("WorkCard");
  auto* lay = new QVBoxLayout(card);
  lay->setContentsMargins(18, 18, 18, 18);
  lay->setSpacing(12);
  return {card, lay};
}

// Installs the outer layout on `page` and returns the card's inner layout, to which the page adds
// its rows.
QVBoxLayout* add_page_card(QWidget* page) {
  auto* outer = new QVBoxLayout(page);
  outer->setContentsMargins(0, 0, 8, 0);
  auto [card, lay] = make_work_card();
  // A short window or a large font scrolls the card rather than squeezing its rows together.
  outer->addWidget(vertical_scroll(card, page, QStringLiteral("PageScroll")));
  return lay;
}

std::pair<QFrame*, QVBoxLayout*> TavelinMainWindow::_card() { return make_work_card(); }

// Both callables capture `this`, so a runner must not be called after the window is gone; the
// second one only sets the status text.
JobRunner TavelinMainWindow::job_runner() {
  return {[this](Job job, OnOk on_ok, QTextEdit* log) { _start_worker(std::move(job), std::move(on_ok), log); },
          [this](const QString& text) { job_label->setText(text); }};
}

Inspector TavelinMainWindow::inspector() const { return {insp_summary, var_list, var_preview}; }

// A button without a valid integer `page`, or with one outside the stack, is ignored.
void TavelinMainWindow::_on_nav(QAbstractButton* button) {
  bool ok = false;
  const int page = button->property("page").toInt(&ok);
  if (ok && page >= 0 && page < stack->count()) stack->setCurrentIndex(page);
}

// ---- Jobs -----------------------------------------------------------------------------------

bool TavelinMainWindow::job_running() const { return _worker && _worker->isRunning(); }

// Empty `message` leaves the job label as it was.
void TavelinMainWindow::_set_busy(bool busy, const QString& message) {
  progress->setVisible(busy);
  cancel_button->setVisible(busy);
  cancel_button->setEnabled(busy);
  if (busy) {
    // A busy indicator until a folder job tells how many files it has.
    progress->setRange(0, 0);
    progress->setValue(0);
    // Once a total is set this shows, for example, "117 / 200".
    progress->setFormat(QStringLiteral("%v / %m"));
    status_chip->setText(QStringLiteral("Working"));
    status_chip->setStyleSheet(QStringLiteral("background-color: %1; color: %2; border: 1px solid %3; "
                                              "border-radius: 10px; padding: 3px 10px; "
                                              "font-size: 11px; font-weight: 600;")
                                   .arg(COLORS.value("surface"), COLORS.value("brass"), COLORS.value("brass_dim")));
  } else {
    status_chip->setText(QStringLiteral("Ready"));
    // An empty style sheet lets the chip fall back to the application's "Chip" style.
    status_chip->setStyleSheet(QString());
  }
  if (!message.isEmpty()) job_label->setText(message);
}

void TavelinMainWindow::_start_worker(Job job, OnOk on_ok, QTextEdit* log) {
  // Only one job at a time; a second request is refused with a message and its `on_ok` is never
  // called.
  if (job_running()) {
    ui_hooks().information(this, kTitle, QStringLiteral("A job is already running."));
    return;
  }
  // The log may be deleted before the job ends; QPointer keeps the handler safe.
  QPointer<QTextEdit> log_ptr(log);
  // `has_log` tells "no log given" apart from "log deleted since"; in both cases progress still
  // reaches the job label.
  auto on_progress = [this, log_ptr, has_log = log != nullptr](const QString& text) {
    job_label->setText(text);
    if (has_log && log_ptr) log_ptr->append(text);
  };
  auto* worker = new Worker(std::move(job), this);
  // `_worker` is replaced here, so the previous worker, already finished because of the check
  // above, is released first.
  if (_worker && !_worker->isRunning()) _worker->deleteLater();  // the previous, finished one
  _worker = worker;
  // Queued: the signals come from the job's threads and must be handled here, in order.
  connect(worker, &Worker::progress, this, on_progress, Qt::QueuedConnection);
  connect(
      worker, &Worker::file_event, this,
      [this, log_ptr](int kind, int index, int total, const QString& name, const QString& detail) {
        _on_file_event(kind, index, total, name, detail, log_ptr.data());
      },
      Qt::QueuedConnection);
  connect(
      worker, &Worker::finished_ok, this,
      [this, on_ok = std::move(on_ok)](const QVariant& result) { _on_worker_ok(on_ok, result); }, Qt::QueuedConnection);
  connect(worker, &Worker::failed, this, &TavelinMainWindow::_on_worker_fail, Qt::QueuedConnection);
  connect(
      worker, &Worker::cancelled, this,
      [this, log_ptr](const QStringList& written) { _on_worker_cancelled(written, log_ptr.data()); },
      Qt::QueuedConnection);
  _set_busy(true, QStringLiteral("Working…"));
  // Emitted before `start()`, so receivers can connect to the worker before it can emit anything.
  emit job_started(worker);
  worker->start();
}

void TavelinMainWindow::_on_worker_ok(const OnOk& on_ok, const QVariant& result) {
  // Busy state is cleared before `on_ok` runs, so the callback may start another job.
  _set_busy(false, QStringLiteral("Done"));
  if (on_ok) on_ok(result);
}

void TavelinMainWindow::_on_worker_fail(const QString& report) {
  _set_busy(false, QStringLiteral("Error"));
  // Only the tail of the report is shown, keeping the final failure line visible.
  ui_hooks().critical(this, QStringLiteral("Tavelin Halvern — Error"), report_tail(report));
}

void TavelinMainWindow::_on_file_event(int kind, int index, int total, const QString& name, const QString& detail,
                                       QTextEdit* log) {
  switch (kind) {
    case Worker::Total:
      // At least 1, so a total of zero does not bring back the 0–0 busy indicator; `%m` then shows
      // the real count or 1.
      progress->setRange(0, std::max(total, 1));
      progress->setValue(0);
      break;
    case Worker::Started:
      if (!_worker->cancel_requested())
        job_label->setText(QStringLiteral("File %1 of %2 · %3").arg(index + 1).arg(total).arg(name));
      break;
    case Worker::Done:
    case Worker::Failed:
      // Clamped so that extra events never push the value past the maximum.
      progress->setValue(std::min(progress->value() + 1, progress->maximum()));
      if (kind == Worker::Failed && log) log->append(QStringLiteral("Failed: %1 (%2)").arg(name, detail));
      break;
  }
}

void TavelinMainWindow::_cancel_job() {
  // No job, or a cancel already requested, makes this a no-op; the button is then disabled so the
  // request is sent once.
  if (!job_running() || _worker->cancel_requested()) return;
  _worker->cancel();
  cancel_button->setEnabled(false);
  job_label->setText(QStringLiteral("Cancelling…"));
}

void TavelinMainWindow::_on_worker_cancelled(const QStringList& written, QTextEdit* log) {
  // `written` holds only the files the job completed before it stopped.
  const QString summary = QStringLiteral("Cancelled · %1 file(s) written").arg(written.size());
  _set_busy(false, summary);
  // Without a log (or with one already deleted) only the status bar shows the summary.
  if (!log) return;
  log->append(QString());
  log->append(QStringLiteral("Cancelled. %1 complete file(s) written:").arg(written.size()));
  for (const QString& path : written) log->append(path);
}

void TavelinMainWindow::_exit_app() { close(); }

void TavelinMainWindow::closeEvent(QCloseEvent* event) {
  if (job_running()) {
    // Declining leaves the window open and the job running.
    if (!ui_hooks().ask_yes_no(this, kTitle, QStringLiteral("A job is still running. Exit anyway?"))) {
      event->ignore();
      return;
    }
    // The job stops at its next check (between files, between chunks of a long write) and
    // leaves no partial file; give it a moment here, the start-up sequence waits for the rest.
    _worker->cancel();
    // The cancel request goes through the worker's own `cancel` and also through the thread's
    // interruption flag.
    _worker->requestInterruption();
    cancel_button->setEnabled(false);
    job_label->setText(QStringLiteral("Cancelling…"));
    // Waits at most one second; the window closes whether or not the job has stopped.
    _worker->wait(1000);
  }
  event->accept();
}

// ---- Dialogs --------------------------------------------------------------------------------

void TavelinMainWindow::_open_configuration() {
  // Each dialog is a local object shown modally; it is destroyed when `exec` returns.
  ConfigDialog dialog(this);
  dialog.exec();
}

void TavelinMainWindow::_open_help() {
  // The help file is looked up through `app_file`; `HelpDialog` itself reports a missing file in
  // its own window.
  HelpDialog dialog(app_file(HELP_FILE), this);
  dialog.exec();
}

void TavelinMainWindow::_open_about() {
  AboutDialog dialog(app_file(ABOUT_TEXT_FILE), app_file(ABOUT_IMAGE_FILE), this);
  dialog.exec();
}

void TavelinMainWindow::_open_sponsors() {
  SponsorsDialog dialog(app_file(ACK_IMAGE_FILE), this);
  dialog.exec();
}

}  // namespace Tavelin_Halvern::gui
