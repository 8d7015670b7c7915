// stubtool on the build machine: the arguments are the bytes the shell gave.
#include "stubtool/commands/commands.h"

int main(int argc, char** argv) {
    return stubtool::RunStubtool(argc, argv);
}
