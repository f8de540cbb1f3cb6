// `tavelin help [COMMAND]` and `tavelin completion bash|zsh`: both are built from the commands
// and options the program registers, so they never drift from what it accepts.
#include <iostream>
#include <map>
#include <sstream>

#include "cli.hpp"

namespace tavelin_cli {

namespace {

// The commands a user runs, in the order of the help text.
std::vector<CLI::App*> commands(CLI::App& app) {
  // The filter accepts every subcommand, so help and completion themselves are listed too.
  return app.get_subcommands([](CLI::App*) { return true; });
}

// "--from --to ..." of a command; `values` gets the option names that take a value.
std::vector<std::string> long_options(CLI::App& cmd, std::vector<std::string>* values = nullptr) {
  // Positional arguments are skipped. Only options with an expected value count above zero go into
  // values, so flags are never followed by a word completion.
  std::vector<std::string> out;
  for (const CLI::Option* opt : cmd.get_options()) {
    if (!opt->nonpositional()) continue;
    for (const auto& name : opt->get_lnames()) {
      out.push_back("--" + name);
      if (values && opt->get_expected_max() > 0) values->push_back("--" + name);
    }
  }
  return out;
}

// The fixed words some options take: completed in place of file names.
const std::map<std::string, std::string>& option_words() {
  // Keys must match long option names exactly. In zsh, an option that takes a value but is missing
  // here completes file names. In bash, such an option falls through to the command's option list
  // or to file names.
  static const std::map<std::string, std::string> words{
      {"--from", "csv mat hdf5 parquet raw"},
      {"--to", "mat hdf5 parquet"},
      {"--has-header", "auto true false"},
      {"--dtype", "int float"},
      {"--layout", "table nested"},
      {"--mat-version", "5 7.3 auto"},
      {"--delimiter", "auto comma semicolon tab pipe space whitespace"},
      {"--compression", "none gzip snappy zstd lz4 brotli"},
      {"--decimal", ". ,"},
      {"--comment", "none"},
      {"--na-values", "none"},
  };
  return words;
}

std::string joined(const std::vector<std::string>& items) {
  std::string s;
  // Items are joined with single spaces and no trailing space. An empty list gives an empty
  // string.
  for (const auto& i : items) s += (s.empty() ? "" : " ") + i;
  return s;
}

void print_bash(CLI::App& app, std::ostream& out) {
  std::vector<std::string> names;
  for (CLI::App* cmd : commands(app)) names.push_back(cmd->get_name());
  out << "# bash completion for tavelin: source it, or put it in ~/.local/share/bash-completion/completions/tavelin\n"
      << "_tavelin() {\n"
      << "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
      << "  if [[ $COMP_CWORD -eq 1 ]]; then\n"
      << "    COMPREPLY=($(compgen -W \"" << joined(names) << " --help --version\" -- \"$cur\"))\n"
      << "    return\n"
      << "  fi\n"
      << "  case $prev in\n";
  // This case runs before the per-command lists, so after an option with fixed words only those
  // words are offered, and the function returns.
  for (const auto& [option, words] : option_words())
    out << "    " << option << ") COMPREPLY=($(compgen -W \"" << words << "\" -- \"$cur\")); return ;;\n";
  out << "  esac\n"
      << "  local opts\n"
      << "  case ${COMP_WORDS[1]} in\n";
  for (CLI::App* cmd : commands(app)) {
    std::vector<std::string> opts = long_options(*cmd);
    // help and completion take positional words rather than options: help offers the command
    // names, and completion offers the two shells.
    if (cmd->get_name() == "help" || cmd->get_name() == "completion") {
      opts.clear();
      if (cmd->get_name() == "help")
        for (const auto& n : names) opts.push_back(n);
      else
        opts = {"bash", "zsh"};
    }
    out << "    " << cmd->get_name() << ") opts=\"" << joined(opts) << "\" ;;\n";
  }
  // Options are offered when the current word starts with "-", or always for help and completion.
  // Otherwise file names are completed.
  out << "  esac\n"
      << "  if [[ $cur == -* || ${COMP_WORDS[1]} == help || ${COMP_WORDS[1]} == completion ]]; then\n"
      << "    COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n"
      << "  else\n"
      << "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
      << "  fi\n"
      << "}\n"
      << "complete -o filenames -F _tavelin tavelin\n";
}

// zsh's _arguments takes "--name[description]": brackets, colons and quotes in the text go.
std::string zsh_text(const std::string& text) {
  // For example, "a [b]: c's" becomes "a (b)  c s". Each description is wrapped in single quotes
  // in the script, so a quote would end it early.
  std::string s;
  for (char c : text) {
    if (c == '[' || c == ']')
      s += c == '[' ? '(' : ')';
    else if (c == ':' || c == '\'')
      s += ' ';
    else if (c == '\\' || c == '`' || c == '$')
      continue;
    else
      s += c;
  }
  return s;
}

void print_zsh(CLI::App& app, std::ostream& out) {
  out << "#compdef tavelin\n"
      << "# zsh completion for tavelin: put it on $fpath as _tavelin, or source it after compinit\n"
      << "_tavelin() {\n"
      << "  local -a commands\n"
      << "  commands=(\n";
  for (CLI::App* cmd : commands(app))
    out << "    '" << cmd->get_name() << ":" << zsh_text(cmd->get_description()) << "'\n";
  out << "  )\n"
      << "  if (( CURRENT == 2 )); then\n"
      << "    _describe command commands\n"
      << "    return\n"
      << "  fi\n"
      << "  case $words[2] in\n";
  for (CLI::App* cmd : commands(app)) {
    out << "    " << cmd->get_name() << ")\n      _arguments";
    if (cmd->get_name() == "help") {
      out << " '1:command:(";
      for (CLI::App* c : commands(app)) out << c->get_name() << " ";
      out << ")'";
    } else if (cmd->get_name() == "completion") {
      out << " '1:shell:(bash zsh)'";
    } else {
      for (const CLI::Option* opt : cmd->get_options()) {
        if (!opt->nonpositional()) continue;
        for (const auto& name : opt->get_lnames()) {
          out << " \\\n        '--" << name << "[" << zsh_text(opt->get_description()) << "]";
          // An option that takes a value gets its fixed words from option_words, or file
          // completion when it has none.
          if (opt->get_expected_max() > 0) {
            auto w = option_words().find("--" + name);
            out << ":" << name << ":" << (w != option_words().end() ? "(" + w->second + ")" : "_files");
          }
          out << "'";
        }
      }
      // Positional arguments of every other command complete as file names.
      out << " \\\n        '*:file:_files'";
    }
    out << "\n      ;;\n";
  }
  out << "  esac\n"
      << "}\n"
      << "if [[ $zsh_eval_context[-1] == loadautofunc ]]; then _tavelin \"$@\"; else compdef _tavelin tavelin; fi\n";
}

}  // namespace

void add_help_commands(CLI::App& app, int& exit_code) {
  // The topic sits in a shared_ptr for the same reason as the convert arguments: the callback runs
  // after this function returns.
  auto topic = std::make_shared<std::string>();
  auto* help = app.add_subcommand("help", "Show the help of tavelin, or of one command");
  help->add_option("COMMAND", *topic, "The command to explain");
  help->callback([&app, topic, &exit_code] {
    // App::help() would show the help of the selected command, which is this one.
    if (topic->empty()) {
      // With no COMMAND, the formatter prints the whole program's help, then the callback returns
      // without touching exit_code.
      std::cout << app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
      return;
    }
    CLI::App* cmd = nullptr;
    for (CLI::App* c : commands(app))
      if (c->get_name() == *topic) cmd = c;
    if (!cmd) {
      std::vector<std::string> names;
      for (CLI::App* c : commands(app)) names.push_back(c->get_name());
      // An unknown topic fails like a bad argument and lists every registered command name.
      throw CLI::ValidationError("COMMAND", "no command '" + *topic + "'; the commands are: " + joined(names));
    }
    std::cout << cmd->help(app.get_name());
    exit_code = 0;
  });

  auto shell = std::make_shared<std::string>();
  auto* completion = app.add_subcommand("completion", "Print the shell completion script (bash or zsh)");
  // The IsMember check rejects any shell other than bash or zsh, so the callback's else branch
  // only ever prints the zsh script.
  completion->add_option("SHELL", *shell, "bash or zsh")->required()->check(CLI::IsMember({"bash", "zsh"}));
  completion->footer(
      "bash: tavelin completion bash > ~/.local/share/bash-completion/completions/tavelin\n"
      "zsh:  tavelin completion zsh > ~/.zfunc/_tavelin  (with ~/.zfunc on $fpath before compinit)");
  completion->callback([&app, shell] {
    if (*shell == "bash")
      print_bash(app, std::cout);
    else
      print_zsh(app, std::cout);
  });
}

}  // namespace tavelin_cli
