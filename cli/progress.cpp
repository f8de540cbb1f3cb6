#include "progress.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <csignal>
#include <iostream>
#include <mutex>
#include <ctime>
#include <streambuf>
#include <string>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"
#include "cli.hpp"

namespace th = Tavelin_Halvern;

namespace tavelin_cli {

namespace {

th::CancelToken g_cancel;

extern "C" void on_interrupt(int signal, siginfo_t*, void*) {
  // Under the supervisor a signal sent to the whole process group (a terminal's Ctrl-C, a
  // scheduler stopping a job) arrives twice, directly and passed on: copies that come within
  // 200 ms of the one counted are the same request.
  static volatile std::sig_atomic_t last_ms = -1000;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const auto ms = static_cast<std::sig_atomic_t>((now.tv_sec % 1000000) * 1000 + now.tv_nsec / 1000000);
  if (ms - last_ms >= 0 && ms - last_ms < 200) return;
  last_ms = ms;
  if (g_cancel.cancelled()) {
    // Asked twice: stop now.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    return;
  }
  g_cancel.cancel();
}

// The progress line at the bottom of the terminal. Every report line goes through `write_line`,
// which takes the line away, prints, and puts it back, so the two never run into each other.
class ProgressLine : public th::FolderObserver {
 public:
  ~ProgressLine() override {
    std::lock_guard lock(m_);
    clear();
  }

  void on_event(const th::FolderEvent& e) override {
    std::lock_guard lock(m_);
    using K = th::FolderEvent::Kind;
    switch (e.kind) {
      case K::Total: total_ = e.total; break;
      case K::Started: current_ = e.source.filename().string(); break;
      case K::Done:
      case K::Kept: ++done_; break;
      case K::Failed: ++failed_; break;
    }
    const auto now = std::chrono::steady_clock::now();
    // A redraw per event would flood a slow terminal when files are small.
    if (e.kind != K::Started && now - last_ < std::chrono::milliseconds(50) && done_ + failed_ < total_) return;
    last_ = now;
    draw();
  }

  void write_line(const std::string& line, std::FILE* to = stdout) {
    std::lock_guard lock(m_);
    const bool was = drawn_;
    clear();
    std::fwrite(line.data(), 1, line.size(), to);
    std::fflush(to);
    if (was) draw();
  }

 private:
  void clear() {
    if (!drawn_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
  }
  void draw() {
    std::string text = "[" + std::to_string(done_ + failed_) + "/" + std::to_string(total_) + "]";
    if (failed_) text += " " + std::to_string(failed_) + " failed";
    if (!current_.empty() && done_ + failed_ < total_) text += "  " + current_;
    if (text.size() > 100) text = text.substr(0, 97) + "...";
    std::fputs(("\r\033[K" + text).c_str(), stderr);
    std::fflush(stderr);
    drawn_ = true;
  }

  std::mutex m_;
  std::size_t total_ = 0, done_ = 0, failed_ = 0;
  std::string current_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_{};
};

// Counts the files a job failed on and passes every event on to the progress line, if any.
class SkipCounter : public th::FolderObserver {
 public:
  explicit SkipCounter(th::FolderObserver* next) : next_(next) {}
  void on_event(const th::FolderEvent& e) override {
    if (e.kind == th::FolderEvent::Kind::Failed) ++failed_;
    if (next_) next_->on_event(e);
  }
  std::size_t failed() const { return failed_; }

 private:
  th::FolderObserver* next_;
  std::size_t failed_ = 0;
};

// std::cout's lines handed to the progress line whole.
class LineBuffer : public std::streambuf {
 public:
  explicit LineBuffer(ProgressLine& progress) : progress_(progress) {}
  ~LineBuffer() override { flush_pending(); }

 protected:
  int_type overflow(int_type ch) override {
    if (ch == traits_type::eof()) return traits_type::not_eof(ch);
    pending_.push_back(static_cast<char>(ch));
    if (ch == '\n') flush_pending();
    return ch;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) overflow(traits_type::to_int_type(s[i]));
    return n;
  }
  int sync() override {
    flush_pending();
    return 0;
  }

 private:
  void flush_pending() {
    if (pending_.empty()) return;
    progress_.write_line(pending_);
    pending_.clear();
  }
  ProgressLine& progress_;
  std::string pending_;
};

}  // namespace

std::size_t run_with_job_control(const std::function<void()>& body, bool progress, NotePrinter& notes,
                                 const th::FolderSlice* slice) {
  g_cancel.reset();
  struct sigaction sa {};
  sa.sa_sigaction = on_interrupt;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  // SIGTERM too: a scheduler stops a job (scancel, preemption, its time limit) with it, and the
  // job must then end as cleanly as after Ctrl-C, leaving no temporary file behind.
  struct sigaction previous {
  }, previous_term{};
  ::sigaction(SIGINT, &sa, &previous);
  ::sigaction(SIGTERM, &sa, &previous_term);
  struct Restore {
    struct sigaction previous, previous_term;
    ~Restore() {
      ::sigaction(SIGINT, &previous, nullptr);
      ::sigaction(SIGTERM, &previous_term, nullptr);
    }
  } restore{previous, previous_term};

  // A job that finished although Ctrl-C came (no check point was reached) still answers it.
  auto finish = [] {
    if (g_cancel.cancelled()) throw th::Cancelled();
  };
  if (!progress || !::isatty(STDERR_FILENO)) {
    SkipCounter counter(nullptr);
    th::JobScope scope({&counter, &g_cancel, &notes, slice});
    body();
    finish();
    return counter.failed();
  }
  ProgressLine line;
  LineBuffer buffer(line);
  std::cout.flush();
  std::streambuf* original = std::cout.rdbuf(&buffer);
  struct Reset {
    std::streambuf* original;
    ~Reset() { std::cout.rdbuf(original); }
  } reset{original};
  SkipCounter counter(&line);
  notes.write = [&line](const std::string& text) { line.write_line(text, stderr); };
  struct Unhook {
    NotePrinter& notes;
    ~Unhook() { notes.write = nullptr; }
  } unhook{notes};
  th::JobScope scope({&counter, &g_cancel, &notes, slice});
  body();
  std::cout.flush();
  finish();
  return counter.failed();
}

}  // namespace tavelin_cli
