// The start-up steps of a run: command line, usage text, the log's opening.
#pragma once

// The whole run, from the banner to the exit: what `main` does. Never
// returns; every run ends in finish(). A test may call it in a child process
// of its own to run the program's code with the library's fault hooks armed.
[[noreturn]] void skelvane_main(int argc, char** argv);

// Reads the switches and area tags after the program name.
void parse_switches(int argc, char** argv);
// Prints the usage text and ends the run with exit code 1.
[[noreturn]] void show_usage();
// True if an argument is "--version".
bool version_requested(int argc, char** argv);
// Prints the program's name and version and ends the run with exit code 0.
[[noreturn]] void show_version();
// True if an argument is the switch "-q" (or "/q", either case, rest ignored).
bool quiet_requested(int argc, char** argv);
// Opens the log and writes the separator and begin lines.
void open_log();
// The path of the program file: argv[0] when it holds a '/', otherwise the
// running executable, so that a program started through PATH is found.
const char* program_path(int argc, char** argv);
