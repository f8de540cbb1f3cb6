// The command runs in a child process that the parent only waits for. A damaged file can crash a
// library we read it with (libhdf5 trusts some sizes a file gives, in structures it decodes before
// we can look at them): the user then gets an error line and exit status 1, as for any other
// damaged file, instead of a core dump.
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli.hpp"

namespace tavelin_cli {

namespace {
volatile pid_t child_pid = -1;

// Every signal is passed on, so that the child sees it whether it was sent to this process alone
// or to the whole group (then the child takes the two copies as one).
void pass_on(int sig, siginfo_t* info, void*) {
  if (child_pid > 0 && (!info || info->si_pid != child_pid)) ::kill(child_pid, sig);
}

bool is_fault(int sig) {
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL || sig == SIGABRT || sig == SIGSYS;
}
}  // namespace

int run_supervised(const std::function<int()>& command) {
  if (const char* off = std::getenv("TAVELIN_SUPERVISOR"); off && std::strcmp(off, "off") == 0) return command();
  std::fflush(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return command();  // no process to spare: run here, unguarded
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the parent
    if (::getppid() != parent) std::_Exit(1);
    return command();
  }
  child_pid = pid;
  struct sigaction sa {};
  sa.sa_sigaction = pass_on;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) ::sigaction(sig, &sa, nullptr);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return 1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  const int sig = WTERMSIG(status);
  if (is_fault(sig)) {
    std::fprintf(stderr,
                 "RuntimeError: stopped by a fault (%s) inside a library reading the input: the file is damaged "
                 "in a way that library does not survive\n",
                 strsignal(sig));
    return 1;
  }
  if (sig == SIGKILL) {
    std::fprintf(stderr, "RuntimeError: stopped by SIGKILL (the system may have run out of memory)\n");
    return 1;
  }
  // Ended by a signal (a second Ctrl-C, a closed pipe): end the same way, as the shell expects.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
  return 128 + sig;
}

}  // namespace tavelin_cli
