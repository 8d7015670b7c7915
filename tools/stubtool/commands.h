#pragma once
// stubtool as the entry points see it: the arguments in UTF-8, the exit code returned.
int RunStubtool(int argc, char** argv);

// Each subcommand of stubtool: given the arguments after its name, returns the exit code.
int RunPackCommand(int argc, char** argv);
int RunTagCommand(int argc, char** argv);
int RunInspectCommand(int argc, char** argv);
int RunAlignCommand(int argc, char** argv);
int RunBuildCommand(int argc, char** argv);
