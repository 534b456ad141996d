// One subcommand of the `quorlib` command: its name, its one-line help, the
// arguments it adds to its argparse parser and the function that runs it on
// the parsed namespace (returning the exit status).
#pragma once

#include <pybind11/pybind11.h>

namespace quorlib_py::cli {

struct Subcommand {
  const char* name;
  const char* help;
  void (*add_arguments)(pybind11::handle parser);
  int (*run)(pybind11::handle args);
  // What follows "interrupted" in the line of a run stopped by Ctrl-C.
  const char* interrupted = "";
};

// pipeline_commands.cpp
Subcommand auto_pipeline_command();
Subcommand compress_command();

// view_command.cpp
Subcommand view_command();

// print(text) on sys.stdout.
void print_out(const std::string& text);

}  // namespace quorlib_py::cli
