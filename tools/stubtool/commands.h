#pragma once
// Each subcommand of stubtool: given the arguments after its name, returns the exit code.
int RunPackCommand(int argc, char** argv);
int RunTagCommand(int argc, char** argv);
int RunInspectCommand(int argc, char** argv);
int RunAlignCommand(int argc, char** argv);
